// SPDX-License-Identifier: MIT
// slices_test.cpp: cutting a pass into slices for threads. First the cut
// points of one splitter in one sorted source, by how the source ranks
// against the splitter's among equal keys; then whole runs written in
// slices on 2, 3 and 8 threads, which must be byte for byte the run one
// thread writes, for passes where the keys are all equal, where each block
// holds one key, where slices come out empty, and where the last block is
// short.
#include <random>

#include "tolbrike/slices.h"
#include "tolbrike/workers.h"
#include "unit.h"

namespace {

// A sorted source of small numbers, a splitter's value and place, and the
// cut it must give for each side.
struct Cut {
  std::string id;
  std::vector<int> source;
  int splitter;
  int64_t place;  // the splitter's place, when the source is its own
  int64_t before, own, after;
};

std::vector<Cut> cut_rows() {
  return {
      {"EmptySource", {}, 5, 0, 0, 0, 0},
      {"AllEqualTheSplittersKey", {4, 4, 4, 4}, 4, 2, 4, 2, 0},
      {"AllSmaller", {1, 2, 3}, 9, 3, 3, 3, 3},
      {"AllGreater", {5, 6, 7}, 1, 0, 0, 0, 0},
      {"RunOfEqualInTheMiddle", {1, 3, 3, 3, 8}, 3, 2, 4, 2, 1},
      {"KeyMissing", {1, 2, 6, 7}, 4, 2, 2, 2, 2},
      {"OneRecordEqual", {3}, 3, 0, 1, 0, 0},
  };
}

class CutPoint : public testing::TestWithParam<Cut> {};

TEST_P(CutPoint, CountsWhatComesBefore) {
  const Cut &row = GetParam();
  auto versus = [&](int64_t p) {
    int v = row.source[static_cast<size_t>(p)];
    return v < row.splitter ? -1 : v > row.splitter ? 1 : 0;
  };
  int64_t n = static_cast<int64_t>(row.source.size());
  EXPECT_EQ(cut_source(n, SIDE_BEFORE, row.place, versus), row.before);
  EXPECT_EQ(cut_source(n, SIDE_OWN, row.place, versus), row.own);
  EXPECT_EQ(cut_source(n, SIDE_AFTER, row.place, versus), row.after);
}

INSTANTIATE_TEST_SUITE_P(Table, CutPoint, testing::ValuesIn(cut_rows()), unit::RowId());

// A pass of `blocks` blocks of 4-byte records, `per_block` a block and
// `in_last` in the last, whose key (the first byte, or the whole record)
// comes from `key_of(block, place)`; the other bytes tell the records apart.
struct Pass {
  std::string id;
  int64_t per_block, blocks, in_last;
  int keys;  // 0: whole records; 1: -A0,1
  int (*key_of)(int64_t block, int64_t place);
};

int all_equal(int64_t, int64_t) { return 7; }
int one_per_block(int64_t block, int64_t) { return static_cast<int>(200 - block); }
int few_values(int64_t block, int64_t place) { return static_cast<int>((block * 31 + place * 7) % 3); }
int rising(int64_t block, int64_t place) { return static_cast<int>((block + place) % 256); }
// Keys of block 0 all below those of the others, which are all equal: most
// slices hold nothing of block 0, and one holds it all.
int one_low_block(int64_t block, int64_t) { return block == 0 ? 1 : 9; }

std::vector<Pass> pass_rows() {
  return {
      {"AllKeysEqual", 16250, 8, 16250, 1, all_equal},
      {"AllRecordsEqual", 16250, 8, 16250, 0, all_equal},
      {"OneKeyPerBlock", 16250, 6, 16250, 1, one_per_block},
      {"ThreeKeysHeavyTies", 16250, 9, 16250, 1, few_values},
      {"LastBlockOfOneRecord", 16250, 5, 1, 1, few_values},
      {"LastBlockShort", 16250, 7, 999, 0, rising},
      {"EmptySlicesOfABlock", 16250, 6, 16250, 1, one_low_block},
      {"ManyBlocksInGroups", 1000, 200, 500, 1, few_values},
  };
}

class SlicedRun : public unit::ScratchDir, public testing::WithParamInterface<Pass> {};

TEST_P(SlicedRun, SameBytesOnEveryThreadCount) {
  const Pass &row = GetParam();
  Rec_Size = 4;
  if (row.keys == 1)
    set_keys({{'A', 0, 1}});
  comparator cmp = row.keys == 1 ? field_compare : compare;
  use_compare = cmp;
  make_plan_blocks(row.per_block, (row.blocks - 1) * row.per_block + row.in_last);
  // Each block sorted as the pass sorts it, from records in a shuffled order.
  std::mt19937 random(12);
  for (int64_t k = 0; k < row.blocks; k++) {
    int64_t n = k < row.blocks - 1 ? row.per_block : row.in_last;
    std::string records;
    for (int64_t p = 0; p < n; p++) {
      records.push_back(static_cast<char>(row.key_of(k, p)));
      records.push_back(static_cast<char>(random() % 4));
      records.push_back(static_cast<char>(k));
      records.push_back(static_cast<char>(p % 251));
    }
    fill_block(static_cast<size_t>(k), records);
    heap_sort(data[k], n, Rec_Size, cmp);
  }
  std::vector<char> name(MAX_NAME + 1);
  std::string one_thread;
  for (int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    sort_threads = threads;
    start_workers();
    ASSERT_EQ(worker_count, threads) << "the machine has no memory for the workers";
    ASSERT_EQ(write_file(threads, row.per_block, row.in_last, row.blocks, cmp), 0);
    stop_workers();
    run_name(name.data(), threads);
    std::string written = unit::read_whole(name.data());
    ASSERT_EQ(static_cast<int64_t>(written.size()),
              ((row.blocks - 1) * row.per_block + row.in_last) * Rec_Size);
    if (threads == 1)
      one_thread = written;
    else
      ASSERT_TRUE(written == one_thread) << "the slices are not the run of one thread";
  }
  expect_guards_intact();
}

INSTANTIATE_TEST_SUITE_P(Table, SlicedRun, testing::ValuesIn(pass_rows()), unit::RowId());

}  // namespace
