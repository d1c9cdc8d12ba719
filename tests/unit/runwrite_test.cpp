// SPDX-License-Identifier: MIT
// runwrite_test.cpp: the run writer. write_file merges the sorted blocks of
// a pass into one run file; the tables check the order (lowest block first
// among equal heads), the comparator calls, the run names, how the file is
// created, and that above 50 blocks the selection tree writes exactly the
// run the linear scan writes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "unit.h"

namespace {

using unit::bytes;
using unit::Key;

int calls;

short counting_compare(const unsigned char *a, const unsigned char *b, short len) {
  calls++;
  return compare(a, b, len);
}

short counting_keys(const unsigned char *a, const unsigned char *b, short len) {
  calls++;
  return field_compare(a, b, len);
}

// ---- Run names ----

struct Name {
  const char *id;
  const char *merge_dir;
  int64_t run;
  const char *name;
};

const Name name_rows[] = {
    // Three digits at least, zero-padded.
    {"three_digits", "", 7, "TOLBRIKE.007"},
    // Run 0.
    {"run_zero", "", 0, "TOLBRIKE.000"},
    // Two significant digits.
    {"two_digits", "", 42, "TOLBRIKE.042"},
    // Four digits are written whole, not cut to three.
    {"four_digits", "", 1000, "TOLBRIKE.1000"},
    // Past 16 bits the number is written in full, never wrapped negative.
    {"beyond_16_bits", "", 32768, "TOLBRIKE.32768"},
    // 65536 does not repeat the name of run 0.
    {"beyond_65535", "", 65536, "TOLBRIKE.65536"},
    // The merge directory comes first, with no separator added.
    {"in_directory", "SUB\\", 7, "SUB\\TOLBRIKE.007"},
    // A drive alone.
    {"on_drive", "A:", 0, "A:TOLBRIKE.000"},
    // A drive and a directory.
    {"drive_and_directory", "D:\\TMP\\", 1000, "D:\\TMP\\TOLBRIKE.1000"},
};

class RunName : public unit::SortState, public testing::WithParamInterface<Name> {};

TEST_P(RunName, Format) {
  std::strcpy(Merge_Dir, GetParam().merge_dir);
  std::vector<char> name(MAX_NAME + 1, '\0');
  run_name(name.data(), GetParam().run);
  EXPECT_EQ(std::string(name.data()), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Table, RunName, testing::ValuesIn(name_rows),
                         unit::RowId());

// ---- Order and comparator calls ----

struct Writing {
  const char *id;
  short len;
  std::vector<Key> keys;
  // The records of each block; a block's capacity is what it holds here.
  std::vector<std::string> blocks;
  int64_t per_block, in_last;
  std::string run;
  int calls;
};

const std::vector<Writing> &writing_rows() {
  static const std::vector<Writing> rows = {
      // Two blocks of one-byte records: a comparison for each of the first
      // four records, none for the last, when one block alone is left.
      {"two_blocks_calls", 1, {}, {bytes({1, 4, 4}), bytes({2, 4})}, 3, 2, bytes({1, 2, 4, 4, 4}), 4},
      // One block is written in its order without a comparison.
      {"one_block", 1, {}, {"abc"}, 3, 3, "abc", 0},
      // One block is the last block: only its in_last records are written.
      {"one_block_partly_filled", 1, {}, {"abcde"}, 5, 2, "ab", 0},
      // The last block is used up after its own count.
      {"short_last_block", 1, {}, {bytes({1, 5, 9}), bytes({2, 7, 7})}, 3, 1, bytes({1, 2, 5, 9}), 2},
      // Blocks before the last are read up to per_block records only.
      {"full_blocks_bounded", 1, {}, {bytes({1, 5, 9}), bytes({2, 3})}, 2, 2, bytes({1, 2, 3, 5}), 3},
      // No block: an empty run and no comparison.
      {"no_blocks", 1, {}, {}, 3, 0, "", 0},
      // Equal heads: the lowest block first, and all its equal records
      // before those of the next block.
      {"ties_lowest_block_first",
       2,
       {{'A', 0, 1}},
       {"AaAbBz", "AcBxBy", "AdAe"},
       3,
       2,
       "AaAbAcAdAeBzBxBy",
       -1},
      // A descending key, ties still by block.
      {"descending_ties",
       2,
       {{'D', 0, 1}},
       {"Z1M0A1", "Z2Z3A2", "M1"},
       3,
       1,
       "Z1Z2Z3M0M1A1A2",
       -1},
      // Heads compared as unsigned bytes.
      {"unsigned_heads", 1, {}, {bytes({0x01, 0xFF}), bytes({0x80})}, 2, 1, bytes({0x01, 0x80, 0xFF}), 2},
  };
  return rows;
}

class RunWriter : public unit::ScratchDir, public testing::WithParamInterface<Writing> {
protected:
  void prepare(const Writing &row) {
    Rec_Size = row.len;
    set_keys(row.keys);
    std::vector<int64_t> capacities;
    for (const std::string &b : row.blocks)
      capacities.push_back(static_cast<int64_t>(b.size()) / row.len);
    make_blocks(capacities);
    for (size_t k = 0; k < row.blocks.size(); k++)
      fill_block(k, row.blocks[k]);
    calls = 0;
  }
};

// Through a counting comparator, the generic path.
TEST_P(RunWriter, Counted) {
  const Writing &row = GetParam();
  prepare(row);
  comparator cmp = row.keys.empty() ? counting_compare : counting_keys;
  ASSERT_EQ(write_file(0, row.per_block, row.in_last, static_cast<int64_t>(row.blocks.size()), cmp), 0);
  EXPECT_EQ(unit::read_whole("TOLBRIKE.000"), row.run);
  if (row.calls >= 0) {
    EXPECT_EQ(calls, row.calls);
  }
  for (size_t k = 0; k < row.blocks.size(); k++) {
    EXPECT_EQ(block_text(k, capacity_[k]), row.blocks[k]) << "block " << k << " changed";
  }
  expect_guards_intact();
}

// Through the program's own comparator: the same run.
TEST_P(RunWriter, OwnComparator) {
  const Writing &row = GetParam();
  prepare(row);
  comparator cmp = row.keys.empty() ? compare : field_compare;
  ASSERT_EQ(write_file(0, row.per_block, row.in_last, static_cast<int64_t>(row.blocks.size()), cmp), 0);
  EXPECT_EQ(unit::read_whole("TOLBRIKE.000"), row.run);
  expect_guards_intact();
}

INSTANTIATE_TEST_SUITE_P(Table, RunWriter, testing::ValuesIn(writing_rows()),
                         unit::RowId());

// ---- The run file itself ----

struct Creating {
  const char *id;
  // What stands at the run's name before the writer runs.
  enum { NOTHING, OLD_FILE, LINK_TO_FILE, DANGLING_LINK } before;
};

const Creating creating_rows[] = {
    // A new run is private to its owner whatever the umask.
    {"new_file_mode_0600", Creating::NOTHING},
    // A longer old file is replaced, not overwritten in part, and loses its mode.
    {"old_file_replaced", Creating::OLD_FILE},
    // A symbolic link at the name is not followed: its target stays untouched.
    {"link_not_followed", Creating::LINK_TO_FILE},
    // A dangling link does not create the file it points to.
    {"dangling_link_not_followed", Creating::DANGLING_LINK},
};

class RunFile : public unit::ScratchDir, public testing::WithParamInterface<Creating> {};

TEST_P(RunFile, Created) {
  const Creating &row = GetParam();
  switch (row.before) {
  case Creating::NOTHING:
    break;
  case Creating::OLD_FILE:
    unit::write_whole("TOLBRIKE.003", "old content, longer than the run");
    chmod("TOLBRIKE.003", 0644);
    break;
  case Creating::LINK_TO_FILE:
    unit::write_whole("victim", "precious");
    chmod("victim", 0644);
    ASSERT_EQ(symlink("victim", "TOLBRIKE.003"), 0);
    break;
  case Creating::DANGLING_LINK:
    ASSERT_EQ(symlink("nowhere", "TOLBRIKE.003"), 0);
    break;
  }
  Rec_Size = 2;
  make_blocks({2});
  fill_block(0, "abcd");
  ASSERT_EQ(write_file(3, 2, 2, 1, compare), 0);
  struct stat st;
  ASSERT_EQ(lstat("TOLBRIKE.003", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the run is not a regular file";
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(unit::read_whole("TOLBRIKE.003"), "abcd");
  if (row.before == Creating::LINK_TO_FILE) {
    EXPECT_EQ(unit::read_whole("victim"), "precious");
    EXPECT_EQ(unit::mode_of("victim"), 0644u);
  }
  if (row.before == Creating::DANGLING_LINK) {
    EXPECT_FALSE(unit::exists("nowhere"));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RunFile, testing::ValuesIn(creating_rows),
                         unit::RowId());

class RunFilePlace : public unit::ScratchDir {};

// The merge directory is found regardless of case, and the run created in it.
TEST_F(RunFilePlace, InMergeDirectory) {
  ASSERT_EQ(mkdir("sub", 0755), 0);
  std::strcpy(Merge_Dir, "SUB\\");
  Rec_Size = 1;
  make_blocks({1});
  fill_block(0, "z");
  ASSERT_EQ(write_file(7, 1, 1, 1, compare), 0);
  EXPECT_EQ(unit::read_whole("sub/TOLBRIKE.007"), "z");
  EXPECT_EQ(unit::listing(), std::vector<std::string>{"sub"});
}

// A run that cannot be created ends the process with status 3, the message
// and the system's reason after it silenced by -S.
TEST_F(RunFilePlace, CannotCreate) {
  std::strcpy(Merge_Dir, "NOSUCH\\");
  Rec_Size = 1;
  make_blocks({1});
  fill_block(0, "z");
  EXPECT_EXIT(
      unit::as_program([&] {
        unit::stdout_to_stderr();
        write_file(0, 1, 1, 1, compare);
      }),
      testing::ExitedWithCode(3),
      "^Cannot open temporary file\\.\ntolbrike: NOSUCH/TOLBRIKE\\.000: No such file or directory\n$");
  Suppress = 1;
  EXPECT_EXIT(
      unit::as_program([&] {
        unit::stdout_to_stderr();
        write_file(0, 1, 1, 1, compare);
      }),
      testing::ExitedWithCode(3), "^$");
}

// ---- Selection tree against the linear scan ----

struct Tree {
  const char *id;
  short len;
  std::vector<Key> keys;
  // Key bytes are drawn from the first `symbols` of a few values, so that
  // many heads are equal; other bytes vary freely.
  int symbols;
  // A plain function in place of the program's comparator.
  bool generic;
};

short plain_compare(const unsigned char *a, const unsigned char *b, short len) {
  return compare(a, b, len);
}

short plain_keys(const unsigned char *a, const unsigned char *b, short len) {
  return field_compare(a, b, len);
}

const std::vector<Tree> &tree_rows() {
  static const std::vector<Tree> rows = {
      // One-byte records: the whole record is the prefix.
      {"compare_one_byte", 1, {}, 3, false},
      // Records shorter than a word: the prefix holds all of them.
      {"compare_short", 3, {}, 2, false},
      // Records of one word.
      {"compare_word", 8, {}, 2, false},
      // Records longer than a word: equal prefixes go to the comparator.
      {"compare_long", 20, {}, 2, false},
      // A short ascending key.
      {"key_short_ascending", 10, {{'A', 2, 3}}, 2, false},
      // A short descending key.
      {"key_short_descending", 10, {{'D', 4, 2}}, 3, false},
      // A descending key of exactly one word.
      {"key_word_descending", 12, {{'D', 1, 8}}, 2, false},
      // A key longer than a word.
      {"key_long", 20, {{'A', 3, 12}}, 2, false},
      // A long descending key.
      {"key_long_descending", 20, {{'D', 0, 11}}, 2, false},
      // Several keys, mixed directions, more than a word of key bytes.
      {"keys_several_mixed", 16, {{'A', 0, 2}, {'D', 5, 3}, {'A', 9, 4}}, 2, false},
      // Several keys within one word, the record longer.
      {"keys_several_in_word", 16, {{'D', 10, 1}, {'A', 2, 3}, {'D', 0, 2}}, 3, false},
      // Overlapping keys.
      {"keys_overlapping", 10, {{'D', 0, 4}, {'A', 2, 4}}, 2, false},
      // A comparator the program does not know: no prefix at all.
      {"generic_keys", 6, {{'A', 0, 2}}, 3, true},
      // The same for whole records.
      {"generic_compare", 4, {}, 2, true},
  };
  return rows;
}

class SelectionTree : public unit::ScratchDir, public testing::WithParamInterface<Tree> {};

TEST_P(SelectionTree, SameRunAsScan) {
  const Tree &row = GetParam();
  Rec_Size = row.len;
  set_keys(row.keys);
  comparator own = row.keys.empty() ? compare : field_compare;
  comparator plain = row.keys.empty() ? plain_compare : plain_keys;
  comparator used = row.generic ? plain : own;
  const unsigned char values[] = {0x00, 0xFF, 0x41, 0x80};
  std::mt19937 random(static_cast<unsigned>(std::hash<std::string>()(row.id)));
  auto below = [&](int64_t n) { return static_cast<int64_t>(random() % static_cast<uint64_t>(n)); };
  auto is_key_byte = [&](size_t b) {
    if (row.keys.empty())
      return true;
    for (const Key &k : row.keys)
      if (b >= static_cast<size_t>(k.start) && b < static_cast<size_t>(k.start + k.length))
        return true;
    return false;
  };
  for (int64_t blocks : {51, 52, 63, 64, 65, 100, 128, 129, 200, 255, 256, 257, 300}) {
    int64_t per_block = 1 + below(5);
    int64_t in_last = 1 + below(per_block);
    std::vector<int64_t> capacities(static_cast<size_t>(blocks), per_block);
    capacities.back() = in_last;
    make_blocks(capacities);
    std::vector<std::vector<std::string>> content(static_cast<size_t>(blocks));
    for (int64_t k = 0; k < blocks; k++) {
      auto &records = content[static_cast<size_t>(k)];
      for (int64_t r = 0; r < capacities[static_cast<size_t>(k)]; r++) {
        std::string record(static_cast<size_t>(row.len), '\0');
        for (size_t b = 0; b < record.size(); b++)
          record[b] = static_cast<char>(is_key_byte(b) ? values[below(row.symbols)]
                                                       : static_cast<unsigned char>(random()));
        records.push_back(record);
      }
      std::stable_sort(records.begin(), records.end(), [&](const std::string &a, const std::string &b) {
        return plain(unit::uc(a), unit::uc(b), row.len) < 0;
      });
      std::string joined;
      for (const std::string &r : records)
        joined += r;
      fill_block(static_cast<size_t>(k), joined);
    }
    // The reference: scan the heads, a later block wins only when strictly
    // smaller.
    std::string expected;
    std::vector<size_t> at(static_cast<size_t>(blocks), 0);
    for (;;) {
      int64_t chosen = -1;
      for (int64_t k = 0; k < blocks; k++) {
        const auto &records = content[static_cast<size_t>(k)];
        if (at[static_cast<size_t>(k)] == records.size())
          continue;
        if (chosen < 0 ||
            plain(unit::uc(records[at[static_cast<size_t>(k)]]),
                  unit::uc(content[static_cast<size_t>(chosen)][at[static_cast<size_t>(chosen)]]),
                  row.len) < 0)
          chosen = k;
      }
      if (chosen < 0)
        break;
      expected += content[static_cast<size_t>(chosen)][at[static_cast<size_t>(chosen)]++];
    }
    SCOPED_TRACE(std::to_string(blocks) + " blocks of " + std::to_string(per_block) +
                 ", the last of " + std::to_string(in_last));
    ASSERT_EQ(write_file(blocks, per_block, in_last, blocks, used), 0);
    std::vector<char> name(MAX_NAME + 1);
    run_name(name.data(), blocks);
    std::string written = unit::read_whole(name.data());
    ASSERT_EQ(written.size(), expected.size());
    ASSERT_TRUE(written == expected) << "the tree wrote another run than the scan";
    expect_guards_intact();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SelectionTree, testing::ValuesIn(tree_rows()),
                         unit::RowId());

}  // namespace
