// SPDX-License-Identifier: MIT
// plan_test.cpp: the memory plan. plan_memory takes the free-memory report
// F, holds back one record and 5000 bytes, and from the budget left, the
// record length and the records of the input gives the block size, the
// records in memory, the blocks and the passes, or refuses a plan that
// cannot work. The tables are written in budgets; the report is the budget
// plus Rec_Size plus 5000.
#include <cstdint>
#include <vector>

#include "unit.h"

namespace {

struct Plan {
  const char *id;
  int64_t budget;
  short rec_size;
  int64_t records;
  int64_t recs_blk, num_mem_recs, num_blks, num_files;
  // Block capacities in records; empty when only their sum is checked.
  std::vector<int64_t> capacities;
};

const std::vector<Plan> &plan_rows() {
  static const std::vector<Plan> rows = {
      // From 140000 bytes the blocks are 65000 bytes: three blocks, three passes.
      {"budget_140000_700_records", 140000, 500, 700, 130, 280, 3, 3, {130, 130, 20}},
      // All of an input that fits is held, in two full blocks.
      {"budget_140000_260_records", 140000, 500, 260, 130, 260, 2, 1, {130, 130}},
      // The last block takes the remainder of the input.
      {"budget_140000_200_records", 140000, 500, 200, 130, 200, 2, 1, {130, 70}},
      // One byte below 140000 the blocks are a third of the budget.
      {"budget_139999_700_records", 139999, 500, 700, 93, 279, 3, 3, {93, 93, 93}},
      // A tiny budget still gives three blocks.
      {"budget_900_length_100", 900, 100, 20, 3, 9, 3, 3, {3, 3, 3}},
      // Blocks of a third of 900 bytes hold 42 records of 7; the fourth takes 2.
      {"budget_900_length_7", 900, 7, 500, 42, 128, 4, 4, {42, 42, 42, 2}},
      // The threshold: 139999 bytes give blocks of 46666 bytes.
      {"threshold_below", 139999, 1, 1000000, 46666, 139999, 4, 8, {46666, 46666, 46666, 1}},
      // The threshold: 140000 bytes give blocks of 65000 bytes.
      {"threshold_at", 140000, 1, 1000000, 65000, 140000, 3, 8, {65000, 65000, 10000}},
      // Records in memory a whole multiple of a block: no extra block.
      {"whole_blocks", 195000, 500, 1000, 130, 390, 3, 3, {130, 130, 130}},
      // One record more in memory makes a fourth block of one record.
      {"one_more_record_one_more_block", 195500, 500, 1000, 130, 391, 4, 3, {130, 130, 130, 1}},
      // An input a whole multiple of the records in memory: no extra pass.
      {"whole_passes", 195000, 500, 780, 130, 390, 3, 2, {130, 130, 130}},
      // One record more makes one more pass.
      {"one_more_record_one_more_pass", 195000, 500, 781, 130, 390, 3, 3, {130, 130, 130}},
      // Two blocks and one pass work: the one run needs no merge.
      {"two_blocks_one_pass", 140000, 30000, 4, 2, 4, 2, 1, {2, 2}},
      // Three records of the length fit a third of the budget exactly.
      {"record_just_fits_block", 3000, 1000, 10, 1, 3, 3, 4, {1, 1, 1}},
      // Counts beyond 32 bits: a 3 GB input of one-byte records.
      {"input_beyond_2_gib", 1000000, 1, 3000000000, 65000, 1000000, 16, 3000, {}},
      // An input of more than 2^32 records of 100 bytes.
      {"records_beyond_2_to_32", 1000000, 100, 5000000001, 650, 10000, 16, 500001, {}},
      // A ceiling the floating-point formula would get wrong: 2e9 + 1 records,
      // 2e8 in memory, needs 11 passes, not 10.
      {"ceiling_exact", 200000000, 1, 2000000001, 65000, 200000000, 3077, 11, {}},
      // A huge report is not cut to 32 bits and does not overflow.
      {"huge_report", (int64_t{1} << 40), 100, 3, 650, 3, 1, 1, {3}},
  };
  return rows;
}

class MemoryPlan : public unit::SortState, public testing::WithParamInterface<Plan> {};

TEST_P(MemoryPlan, Values) {
  const Plan &row = GetParam();
  Rec_Size = row.rec_size;
  num_recs = row.records;
  uint64_t report = static_cast<uint64_t>(row.budget + row.rec_size + 5000);
  ASSERT_EQ(plan_memory(report), PLAN_WORKS);
  EXPECT_EQ(mem_free, row.budget);
  EXPECT_EQ(recs_blk, row.recs_blk);
  EXPECT_EQ(num_mem_recs, row.num_mem_recs);
  EXPECT_EQ(num_blks, row.num_blks);
  EXPECT_EQ(num_files, row.num_files);
  // The block capacities add up to the records in memory, every block but
  // the last is full, and the passes cover the input exactly.
  int64_t total = 0;
  for (int64_t k = 0; k < num_blks; k++) {
    int64_t capacity = block_capacity(k);
    total += capacity;
    if (k < num_blks - 1) {
      EXPECT_EQ(capacity, recs_blk) << "block " << k;
    } else {
      EXPECT_TRUE(capacity >= 1 && capacity <= recs_blk) << "last block " << capacity;
    }
    if (!row.capacities.empty() && static_cast<size_t>(k) < row.capacities.size()) {
      EXPECT_EQ(capacity, row.capacities[static_cast<size_t>(k)]) << "block " << k;
    }
  }
  EXPECT_EQ(total, num_mem_recs);
  EXPECT_LE(recs_blk * row.rec_size, 65000);
  EXPECT_LT((num_files - 1) * num_mem_recs, num_recs);
  EXPECT_GE(num_files * num_mem_recs, num_recs);
}

INSTANTIATE_TEST_SUITE_P(Table, MemoryPlan, testing::ValuesIn(plan_rows()),
                         unit::RowId());

struct Refusal {
  const char *id;
  uint64_t report;
  short rec_size;
  int64_t records;
  int refusal;
};

const Refusal refusal_rows[] = {
    // A report of exactly one record and the reserve leaves a budget of 0.
    {"budget_zero", 100 + 5000, 100, 10, PLAN_NO_BUDGET},
    // A report below the reserve gives a negative budget, not a huge one.
    {"budget_negative", 4000, 100, 10, PLAN_NO_BUDGET},
    // A report of nothing at all.
    {"report_zero", 0, 1, 10, PLAN_NO_BUDGET},
    // A third of a 2999-byte budget cannot hold a record of 1000 bytes.
    {"record_too_big_for_block", 2999 + 1000 + 5000, 1000, 10, PLAN_RECORD_TOO_BIG},
    // The longest record against the smallest budget that is positive.
    {"longest_record_tiny_budget", 1 + 32767 + 5000, 32767, 10, PLAN_RECORD_TOO_BIG},
    // Two blocks of two 30000-byte records, five records: two passes, one
    // input buffer, no merge could progress.
    {"two_blocks_two_passes", 140000 + 30000 + 5000, 30000, 5, PLAN_TWO_BLOCKS},
    // Records of 13000 bytes: blocks of 5, ten records in memory, two blocks;
    // eleven records need two passes.
    {"two_blocks_13000", 140000 + 13000 + 5000, 13000, 11, PLAN_TWO_BLOCKS},
};

class MemoryPlanRefused : public unit::SortState, public testing::WithParamInterface<Refusal> {};

TEST_P(MemoryPlanRefused, Refusal) {
  const Refusal &row = GetParam();
  Rec_Size = row.rec_size;
  num_recs = row.records;
  EXPECT_EQ(plan_memory(row.report), row.refusal);
}

INSTANTIATE_TEST_SUITE_P(Table, MemoryPlanRefused, testing::ValuesIn(refusal_rows),
                         unit::RowId());

class MemoryPlanReport : public unit::SortState {};

// The largest report there is still gives a positive budget: it is not
// read as a negative number, nor cut to 32 bits.
TEST_F(MemoryPlanReport, LargestReport) {
  Rec_Size = 100;
  num_recs = 3;
  ASSERT_EQ(plan_memory(UINT64_MAX), PLAN_WORKS);
  EXPECT_GT(mem_free, int64_t{1} << 40);
  EXPECT_EQ(recs_blk, 650);
  EXPECT_EQ(num_mem_recs, 3);
  EXPECT_EQ(num_blks, 1);
  EXPECT_EQ(num_files, 1);
}

// ---- The input's size in records ----

struct Measure {
  const char *id;
  int64_t file_size;
  short rec_size;
  short suppress;
  // The records counted, for an input that goes on to the plan; 0 when it
  // ends the process with status 6.
  int64_t records;
};

const Measure measure_rows[] = {
    // Exactly two records go on to the plan.
    {"two_records", 200, 100, 0, 2},
    // More than 2^31 bytes.
    {"beyond_2_gib", 3000000000, 100, 0, 30000000},
    // More than 2^32 bytes, in records of an odd length.
    {"beyond_4_gib", 5000000005, 7, 0, 714285715},
    // More than 2^32 records.
    {"records_beyond_2_to_32", 4294967298, 1, 0, 4294967298},
    // Two records and a fragment: not a whole number of records.
    {"fragment", 250, 100, 0, 0},
    // A fragment past 2^32 bytes is not lost to a 32-bit size.
    {"fragment_beyond_4_gib", (int64_t{1} << 32) + 1, 2, 0, 0},
    // -S silences the message; the status stays 6.
    {"fragment_suppressed", 250, 100, 1, 0},
};

class InputMeasure : public unit::SortState, public testing::WithParamInterface<Measure> {};

TEST_P(InputMeasure, Records) {
  const Measure &row = GetParam();
  file_size = row.file_size;
  Rec_Size = row.rec_size;
  Suppress = row.suppress;
  if (row.records > 0) {
    measure_input();
    check_whole_records();
    EXPECT_EQ(num_recs, row.records);
  } else {
    std::string message = row.suppress ? "^$"
                                       : "^Data file size indicates that " +
                                             std::to_string(row.rec_size) +
                                             " for a record size is incorrect\\.\n$";
    EXPECT_EXIT(
        unit::as_program([&] {
          unit::stdout_to_stderr();
          measure_input();
          check_whole_records();
        }),
        testing::ExitedWithCode(6), message);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, InputMeasure, testing::ValuesIn(measure_rows), unit::RowId());

}  // namespace
