// SPDX-License-Identifier: MIT
// merge_test.cpp: the run merge. Run files are written by hand in a scratch
// directory, the plan values and blocks set as start-up would, and
// merge_files merges them and places the survivor under the target name.
// Every record carries its run number, so the order of equal keys in the
// result shows which runs each step merged (the newest input first among
// equals), and the directory listing shows which runs are left.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/placement.h"
#include "unit.h"

namespace {

using unit::Key;

std::string run_file(int64_t run) {
  char name[32];
  std::snprintf(name, sizeof name, "TOLBRIKE.%03lld", static_cast<long long>(run));
  return name;
}

class MergeBase : public unit::ScratchDir {
protected:
  void SetUp() override {
    unit::ScratchDir::SetUp();
    std::strcpy(Target_Name, "OUT.DAT");
    // As start-up does, before the first pass.
    ASSERT_EQ(dos_pin_target(Target_Name), DOS_NAME_OK);
  }

  void write_run(int64_t run, const std::string &records) {
    unit::write_whole(run_file(run), records);
  }
};

// ---- The step structure ----

struct Steps {
  const char *id;
  int64_t runs;
  int64_t per_block, in_memory;
  // The runs whose equal-key records the result holds, in result order.
  std::vector<int> order;
};

std::vector<int> descending(int from, int to) {
  std::vector<int> v;
  for (int r = from; r >= to; r--)
    v.push_back(r);
  return v;
}

std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> v;
  for (const auto &p : parts)
    v.insert(v.end(), p.begin(), p.end());
  return v;
}

const std::vector<Steps> &steps_rows() {
  static const std::vector<Steps> rows = {
      // One run: no step, run 0 becomes the target.
      {"single_run", 1, 2, 6, {0}},
      // Two runs, one step: the newer run's equal records first.
      {"two_runs", 2, 2, 6, {1, 0}},
      // Sixteen runs and seventeen blocks: one step of sixteen.
      {"sixteen_runs_one_step", 16, 2, 34, descending(15, 0)},
      // Seventeen runs: sixteen merged first, then the last with their output.
      {"seventeen_runs_two_steps", 17, 2, 34, concat({descending(15, 0), {16}})},
      // Forty runs, fan-in 16: 0-15 into 40, 16-31 into 41, 32-41 into 42.
      {"forty_runs_seventeen_blocks", 40, 2, 34,
       concat({descending(31, 16), descending(15, 0), descending(39, 32)})},
      // More blocks than inputs do not raise the fan-in above 16.
      {"forty_runs_twenty_blocks", 40, 2, 40,
       concat({descending(31, 16), descending(15, 0), descending(39, 32)})},
      // Four blocks, fan-in 3: 0-2 into 5, 3-5 into 6.
      {"five_runs_four_blocks", 5, 2, 8, {2, 1, 0, 4, 3}},
      // Three blocks, fan-in 2: 0,1 into 5; 2,3 into 6; 4,5 into 7; 6,7 into 8.
      {"five_runs_three_blocks", 5, 2, 6, {1, 0, 4, 3, 2}},
      // The same with a short last block as input 2's buffer.
      {"five_runs_short_last_block", 5, 2, 5, {1, 0, 4, 3, 2}},
  };
  return rows;
}

class MergeSteps : public MergeBase, public testing::WithParamInterface<Steps> {};

// Each run holds (A, run, 0), (A, run, 1) and (B, run, 0); the key is the
// first byte alone.
TEST_P(MergeSteps, OrderShowsSteps) {
  const Steps &row = GetParam();
  Rec_Size = 3;
  set_keys({{'A', 0, 1}});
  make_plan_blocks(row.per_block, row.in_memory);
  for (int r = 0; r < row.runs; r++) {
    char tag = static_cast<char>(r);
    write_run(r, std::string{'A', tag, 0} + std::string{'A', tag, 1} + std::string{'B', tag, 0});
  }
  std::string expected;
  for (int r : row.order)
    expected += std::string{'A', static_cast<char>(r), 0} + std::string{'A', static_cast<char>(r), 1};
  for (int r : row.order)
    expected += std::string{'B', static_cast<char>(r), 0};
  ASSERT_EQ(unit::merge_and_place(0, row.runs - 1, field_compare), 0);
  EXPECT_EQ(unit::read_whole("OUT.DAT"), expected);
  // No run is left under its name, merged ones and the result alike.
  EXPECT_EQ(unit::listing(), std::vector<std::string>{"OUT.DAT"});
  expect_guards_intact();
}

INSTANTIATE_TEST_SUITE_P(Table, MergeSteps, testing::ValuesIn(steps_rows()),
                         unit::RowId());

// ---- Buffers and ties ----

struct Merging {
  const char *id;
  short len;
  std::vector<Key> keys;
  std::vector<std::string> runs;
  int64_t per_block, in_memory;
  std::string result;
};

const std::vector<Merging> &merging_rows() {
  static const std::vector<Merging> rows = {
      // Equal records in inputs 1 and 3: input 3's goes first.
      {"tie_inputs_one_and_three", 2, {{'A', 0, 1}}, {"M0", "N1", "M2"}, 2, 8, "M2M0N1"},
      // Equal in all three inputs, with other records between.
      {"tie_all_inputs", 2, {{'A', 0, 1}}, {"A0M0", "M1Z1", "M2"}, 2, 8, "A0M2M1M0Z1"},
      // An output that fills block 0 exactly twice makes no extra write.
      {"output_fills_block_twice", 1, {}, {"ace", "bdf"}, 3, 9, "abcdef"},
      // Runs shorter than their buffers: one refill reads each whole.
      {"runs_shorter_than_buffers", 1, {}, {"ad", "bce"}, 8, 24, "abcde"},
      // The last block, of one record, as input 2's buffer.
      {"short_last_block_input", 1, {}, {"aceg", "bdfh"}, 4, 9, "abcdefgh"},
      // A run longer than its buffer needs several refills.
      {"several_refills", 1, {}, {"acegikmo", "bdfhjlnp"}, 2, 6, "abcdefghijklmnop"},
      // Whole records compare as unsigned bytes.
      {"unsigned_records", 1, {}, {unit::bytes({0x01, 0xFF}), unit::bytes({0x80})}, 2, 6,
       unit::bytes({0x01, 0x80, 0xFF})},
      // A descending key, ties to the newest input.
      {"descending_key", 2, {{'D', 0, 1}}, {"Z0A0", "Z1M1", "A2"}, 1, 4, "Z1Z0M1A2A0"},
      // Runs of unequal length; the output ends with a short write.
      {"unequal_runs", 1, {}, {"a", "bcdefgi", "h"}, 4, 16, "abcdefghi"},
  };
  return rows;
}

class MergeBuffers : public MergeBase, public testing::WithParamInterface<Merging> {};

TEST_P(MergeBuffers, Result) {
  const Merging &row = GetParam();
  Rec_Size = row.len;
  set_keys(row.keys);
  make_plan_blocks(row.per_block, row.in_memory);
  for (size_t r = 0; r < row.runs.size(); r++)
    write_run(static_cast<int64_t>(r), row.runs[r]);
  ASSERT_EQ(unit::merge_and_place(0, static_cast<int64_t>(row.runs.size()) - 1,
                        row.keys.empty() ? compare : field_compare),
            0);
  EXPECT_EQ(unit::read_whole("OUT.DAT"), row.result);
  EXPECT_EQ(unit::listing(), std::vector<std::string>{"OUT.DAT"});
  expect_guards_intact();
}

INSTANTIATE_TEST_SUITE_P(Table, MergeBuffers, testing::ValuesIn(merging_rows()),
                         unit::RowId());

class MergeLarge : public MergeBase {};

// One-byte records fill blocks of 65000: block 0 is written each time it
// holds 65000 records, and the rest at the end.
TEST_F(MergeLarge, OneByteRecordsFullBlocks) {
  Rec_Size = 1;
  make_plan_blocks(65000, 195000);
  ASSERT_EQ(num_blks, 3);
  std::mt19937 random(7);
  std::string runs[2];
  for (std::string &run : runs) {
    run.resize(&run == &runs[0] ? 70000 : 60001);
    for (char &c : run)
      c = static_cast<char>(random());
    std::sort(run.begin(), run.end(), [](char a, char b) {
      return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
    });
  }
  write_run(0, runs[0]);
  write_run(1, runs[1]);
  std::string expected = runs[0] + runs[1];
  std::sort(expected.begin(), expected.end(), [](char a, char b) {
    return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
  });
  ASSERT_EQ(unit::merge_and_place(0, 1, compare), 0);
  std::string result = unit::read_whole("OUT.DAT");
  EXPECT_EQ(result.size(), expected.size());
  EXPECT_TRUE(result == expected);
  expect_guards_intact();
}

// ---- Failures ----

class MergeFailure : public MergeBase {
protected:
  void three_runs() {
    Rec_Size = 1;
    make_plan_blocks(2, 8);
    write_run(0, "ab");
    write_run(1, "cd");
    write_run(2, "ef");
  }
};

// A run that cannot be read (a directory stands at its name): status 5
// with the merge's message and the system's reason, and the runs stay
// where they are.
TEST_F(MergeFailure, ReadError) {
  three_runs();
  ASSERT_EQ(unlink("TOLBRIKE.001"), 0);
  ASSERT_EQ(mkdir("TOLBRIKE.001", 0755), 0);
  EXPECT_EXIT(
      unit::as_program([&] {
        unit::stdout_to_stderr();
        unit::merge_and_place(0, 2, compare);
      }),
      testing::ExitedWithCode(5),
      "^Merge - Cannot read from data file\\.\ntolbrike: TOLBRIKE\\.001: Is a directory\n$");
  EXPECT_TRUE(unit::exists("TOLBRIKE.000"));
  EXPECT_TRUE(unit::exists("TOLBRIKE.002"));
  EXPECT_TRUE(unit::exists("TOLBRIKE.003")) << "the step's output was not created";
  EXPECT_FALSE(unit::exists("OUT.DAT"));
}

// -S silences the read error; the status stays 5.
TEST_F(MergeFailure, ReadErrorSuppressed) {
  three_runs();
  Suppress = 1;
  ASSERT_EQ(unlink("TOLBRIKE.002"), 0);
  ASSERT_EQ(mkdir("TOLBRIKE.002", 0755), 0);
  EXPECT_EXIT(
      unit::as_program([&] {
        unit::stdout_to_stderr();
        unit::merge_and_place(0, 2, compare);
      }),
      testing::ExitedWithCode(5), "^$");
}

// A missing run cannot be opened: status 3, the target untouched.
TEST_F(MergeFailure, MissingRun) {
  three_runs();
  unit::write_whole("OUT.DAT", "old");
  ASSERT_EQ(unlink("TOLBRIKE.001"), 0);
  EXPECT_EXIT(
      unit::as_program([&] {
        unit::stdout_to_stderr();
        unit::merge_and_place(0, 2, compare);
      }),
      testing::ExitedWithCode(3),
      "^Cannot open temporary file\\.\ntolbrike: TOLBRIKE\\.001: No such file or directory\n$");
  EXPECT_EQ(unit::read_whole("OUT.DAT"), "old");
}

// Merges with files limited to `limit` bytes, as ulimit -f does, and ends
// the process with the status of the merge. A write past the limit fails
// instead of raising SIGXFSZ, as in the program.
[[noreturn]] void merge_under_size_limit(rlim_t limit, int64_t first, int64_t last) {
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit r = {limit, limit};
  setrlimit(RLIMIT_FSIZE, &r);
  std::exit(unit::merge_and_place(first, last, compare));
}

// The same forty runs with a write failure in step 2: a file-size
// limit lets step 1's output through and stops step 2's. Its inputs (16-31)
// and the runs it did not take (32-40) are deleted, run 41 stays with what
// was written to it, the target is untouched, and the status is 4.
TEST_F(MergeFailure, WriteFailsInSecondStep) {
  Rec_Size = 4;
  make_plan_blocks(4, 68);
  ASSERT_EQ(num_blks, 17);
  // Records are distinct big-endian numbers, dealt round-robin to the runs
  // of each group so that every step interleaves its inputs.
  auto record = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  std::vector<std::string> runs(40);
  std::vector<std::string> step_two;
  auto deal = [&](int first, int count, int per_run) {
    for (int n = 0; n < count * per_run; n++) {
      std::string r = record(static_cast<uint32_t>(1000 * first + n));
      runs[static_cast<size_t>(first + n % count)] += r;
      if (first == 16)
        step_two.push_back(r);
    }
  };
  deal(0, 16, 10);   // step 1 writes 640 bytes
  deal(16, 16, 30);  // step 2 would write 1920 bytes
  deal(32, 8, 5);
  for (int r = 0; r < 40; r++)
    write_run(r, runs[static_cast<size_t>(r)]);
  unit::write_whole("OUT.DAT", "old target");
  std::sort(step_two.begin(), step_two.end());
  std::string step_two_output;
  for (const std::string &r : step_two)
    step_two_output += r;

  const rlim_t limit = 1000;
  EXPECT_EXIT(merge_under_size_limit(limit, 0, 39), testing::ExitedWithCode(4), "");
  EXPECT_EQ(unit::listing(), (std::vector<std::string>{"OUT.DAT", "TOLBRIKE.041"}));
  EXPECT_EQ(unit::read_whole("OUT.DAT"), "old target");
  std::string written = unit::read_whole("TOLBRIKE.041");
  EXPECT_LE(written.size(), limit);
  EXPECT_EQ(written, step_two_output.substr(0, written.size()))
      << "run 41 does not hold the start of step 2's output";
}

}  // namespace
