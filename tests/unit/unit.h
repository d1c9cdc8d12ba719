// SPDX-License-Identifier: MIT
// unit.h: what the unit tables share. A fixture puts the globals of the sort
// back to their start-up values before every case, memory blocks with guard
// bytes behind them stand in for the ones start-up allocates, and a scratch
// directory, made fresh for each case that touches files, is the current
// directory while the case runs.
#ifndef UNIT_H
#define UNIT_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tolbrike/sort.h"
#include "tolbrike/tolbrike.h"

namespace unit {

// Bytes after every test block, filled with GUARD_BYTE: a read or a copy
// past a block's capacity shows as a changed guard even without a sanitizer.
constexpr size_t GUARD_BYTES = 64;
constexpr unsigned char GUARD_BYTE = 0xA5;

// One key of the sort key table: direction, start position, length.
struct Key {
  char type;
  short start;
  short length;
};

// Names each row of a table after its stable id.
struct RowId {
  template <typename Row>
  std::string operator()(const testing::TestParamInfo<Row> &info) const {
    return info.param.id;
  }
};

inline std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values)
    s.push_back(static_cast<char>(v));
  return s;
}

inline const unsigned char *uc(const std::string &s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}

// Everything a file touches is read and written whole.
inline std::string read_whole(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_whole(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline unsigned mode_of(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return 0xFFFF;
  return st.st_mode & 07777;
}

// The names in a directory, sorted, without . and ..
inline std::vector<std::string> listing(const std::string &dir = ".") {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Resets every global the concerns under test read or write, and owns the
// memory blocks and scratch record a case hands them.
class SortState : public testing::Test {
protected:
  void SetUp() override {
    reset_sort_state();
    // The result placement holds the stop signals back for good; a case
    // must not leave them blocked for the next.
    sigprocmask(SIG_SETMASK, nullptr, &saved_mask_);
  }

  void TearDown() override {
    sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
    free_sort_tables();
    item = nullptr;
    data = nullptr;
  }

  void set_keys(const std::vector<Key> &keys) {
    Num_Sort_Fields = static_cast<short>(keys.size());
    for (size_t k = 0; k < keys.size(); k++) {
      Sort_Type[k] = keys[k].type;
      Sort_Fields[k][0] = keys[k].start;
      Sort_Fields[k][1] = keys[k].length;
    }
  }

  // Blocks of the given capacities in records of Rec_Size bytes, each with
  // guard bytes behind it; data points at them and item at a scratch record.
  void make_blocks(const std::vector<int64_t> &capacities) {
    blocks_.assign(capacities.size(), {});
    capacity_ = capacities;
    pointers_.assign(std::max<size_t>(capacities.size(), 50), nullptr);
    for (size_t k = 0; k < capacities.size(); k++) {
      size_t size = static_cast<size_t>(capacities[k]) * static_cast<size_t>(Rec_Size);
      blocks_[k].assign(size + GUARD_BYTES, GUARD_BYTE);
      pointers_[k] = blocks_[k].data();
    }
    item_.assign(static_cast<size_t>(Rec_Size) + GUARD_BYTES, GUARD_BYTE);
    data = pointers_.data();
    item = item_.data();
    // The heap sort's tables, as start-up takes them with the blocks.
    int64_t largest = 1;
    for (int64_t capacity : capacities)
      largest = std::max(largest, capacity);
    ASSERT_TRUE(allocate_sort_tables(largest, Rec_Size));
  }

  // The plan values and the blocks start-up would give: num_blks blocks of
  // recs_blk records, the last taking the remainder of num_mem_recs.
  void make_plan_blocks(int64_t per_block, int64_t in_memory) {
    recs_blk = per_block;
    num_mem_recs = in_memory;
    num_blks = (in_memory + per_block - 1) / per_block;
    std::vector<int64_t> capacities;
    for (int64_t k = 0; k < num_blks; k++)
      capacities.push_back(k < num_blks - 1 ? per_block : in_memory - k * per_block);
    make_blocks(capacities);
  }

  // Fills block k with records laid end to end.
  void fill_block(size_t k, const std::string &records) {
    ASSERT_LE(records.size(), blocks_[k].size() - GUARD_BYTES);
    std::memcpy(blocks_[k].data(), records.data(), records.size());
  }

  std::string block_text(size_t k, int64_t records) const {
    return std::string(reinterpret_cast<const char *>(blocks_[k].data()),
                       static_cast<size_t>(records) * static_cast<size_t>(Rec_Size));
  }

  void expect_guards_intact() const {
    for (size_t k = 0; k < blocks_.size(); k++) {
      size_t size = blocks_[k].size() - GUARD_BYTES;
      for (size_t b = size; b < blocks_[k].size(); b++) {
        ASSERT_EQ(blocks_[k][b], GUARD_BYTE) << "block " << k << " written past its capacity";
      }
    }
    for (size_t b = static_cast<size_t>(Rec_Size); b < item_.size(); b++) {
      ASSERT_EQ(item_[b], GUARD_BYTE) << "item written past one record";
    }
  }

  std::vector<std::vector<unsigned char>> blocks_;
  std::vector<int64_t> capacity_;
  std::vector<unsigned char *> pointers_;
  std::vector<unsigned char> item_;

private:
  sigset_t saved_mask_;
};

// SortState in a fresh scratch directory, the current directory for the
// case and removed with everything in it afterwards.
class ScratchDir : public SortState {
protected:
  void SetUp() override {
    SortState::SetUp();
    char pattern[] = "/tmp/tolbrike-unit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    previous_ = here;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }

  void TearDown() override {
    if (!previous_.empty()) {
      EXPECT_EQ(chdir(previous_.c_str()), 0);
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
    SortState::TearDown();
  }

  std::string dir_;
  std::string previous_;
};

// Messages go to standard output. A death test checks only standard error,
// so a statement that ends the process sends its standard output there.
inline void stdout_to_stderr() {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
}

// A death test's statement ends the process as the program's main does: a
// fatal end comes back as a sort_end, and the process ends with its
// status, the message out.
inline void as_program(const std::function<void()> &statement) {
  try {
    statement();
  } catch (const sort_end &end) {
    std::exit(end.status);
  }
}

// Merges runs first to last and places the survivor under the target
// name, as the sort does: the status of the merge, or of the placement.
inline int merge_and_place(int64_t first, int64_t last, comparator cmp) {
  char result[MAX_NAME + 1];
  int status = merge_files(first, last, cmp, result);
  return status == EXIT_SORTED ? place_result(result) : status;
}

}  // namespace unit

#endif
