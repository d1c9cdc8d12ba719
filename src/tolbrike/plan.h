// SPDX-License-Identifier: MIT
// plan.h: the memory plan and the blocks. Their one writer is start-up
// (startup.cpp): it opens and measures the input, makes the plan and
// allocates the blocks, and frees them once the runs are merged; the pass
// loop closes the input. The sort (sort.cpp) chooses the comparator.
#ifndef PLAN_H
#define PLAN_H

#include <cstdint>
#include <cstdio>
#include <vector>

#include "comp/comp.h"
#include "tolbrike/design.h"

// ---- Memory plan, made once at start-up ----

// The input, open for binary reading from start-up to the end of the passes.
inline FILE *sort_file;
// The comparator of the run: field_compare with keys, else compare.
inline comparator use_compare;
// Memory budget in bytes: the free-memory report less one record and the
// reserve; may come out zero or negative, which the plan refuses.
inline int64_t mem_free;
// Size of the input in bytes.
inline int64_t file_size;
// Whole records in the input.
inline int64_t num_recs;
// Records held in memory in one pass, 1 to num_recs.
inline int64_t num_mem_recs;
// Records in a full memory block, 1 to 65000.
inline int64_t recs_blk;
// Memory blocks; every block but the last holds recs_blk records, the last
// the remainder of num_mem_recs.
inline int64_t num_blks;
// Passes over the input, and so runs written by the passes.
inline int64_t num_files;
// The input mapped read-only, from the plan to the end of the passes, where
// the passes sort its records where they lie; nullptr where they are read
// into the blocks.
inline const unsigned char *input_map;
// The run the merge ends with, which becomes the target, so that its bytes
// go to the disk as they are written: 0 for one pass, or the output of the
// last merge step; -1 where the front end writes a result of its own.
inline int64_t result_run = -1;
// Passes whose runs stay in memory, their sorted blocks of entries kept
// in place of the run files they would write: passes 0 to kept_passes - 1,
// 0 to num_files; 0 unless the input is mapped (plan_kept_runs).
inline int64_t kept_passes;
// Whether the merge steps read their runs where they lie, mapped: where
// the passes sorted a mapped input, whose blocks of entries then go before
// the merge; cleared from the step on that finds a run it cannot map.
inline bool merge_maps_runs;
// The scratch record, Rec_Size bytes.
inline unsigned char *item;
// The memory blocks 0 to num_blks - 1, each one allocation of at most
// BLOCK_BYTES; room for at least 50 pointers.
inline unsigned char **data;
// While the blocks are allocated: records of a pass not yet given a block.
// In the pass loop: records read in the current pass.
inline int64_t sort_size;
// While the blocks are allocated: the block being allocated. At the end:
// the block being freed.
inline int64_t i;

// One step of the merge: it merges runs first to first + count - 1, the
// oldest runs not yet merged, into run `output`, the next number; at
// `level`, 1 for a step over runs of the passes alone and one more than its
// deepest input otherwise; over `records` records.
struct schedule_step {
  int64_t first, count, output;
  int level;
  int64_t records;
};
// The merge schedule, made once with the plan (plan_result_run): every
// step the merge takes, in order, until one run is left; none for one
// pass. The merge walks it, and the progress line, the run account and
// the plan's report read it. Levels never fall from one step to the next.
inline std::vector<schedule_step> merge_schedule;
// The steps that merge runs first to last, of `records[k - first]`
// records each (the passes' runs, or a harness's), `fan_in` at most at a
// time.
std::vector<schedule_step> schedule_merge(int64_t first, int64_t last, const std::vector<int64_t> &records,
                                       int64_t fan_in);

// The plan as it is before a sort: nothing measured, nothing allocated.
void reset_plan();

#endif
