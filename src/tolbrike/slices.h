// SPDX-License-Identifier: MIT
// slices.h: cutting a fixed order of records into slices for threads. The
// run writer and a merge step each write the records of several sorted
// sources (the blocks of a pass, the runs of a step) in one order: by key,
// and among equal keys by source, in a fixed ranking of the sources, and
// within a source by place. A slice is the stretch of that order between
// two splitters; a splitter is one record of one source, so even a pass of
// one key throughout is cut evenly. In each source a splitter cuts after
// the records that come before it in the order: those of smaller key, and
// those of equal key from a source that ranks before the splitter's, and in
// the splitter's own source those before its place. The slices, written
// one after another, are the order itself; each lands at the sum of its
// first cut points, so threads write them side by side.
//
// Example: blocks 0 and 1 hold keys [1 2 2 3] and [2 2 4], lower blocks
// first among equal keys. The splitter "block 1, place 1" (a 2) cuts block
// 0 after its three records up to the last 2 (place 3), and block 1 at its
// place, 1: the slice before it is 1 2 2 2 (block 0's 1 2 2, block 1's 2),
// 4 records, and the slice after it starts at record 4 of the run.
#ifndef SLICES_H
#define SLICES_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "comp/comp.h"

// How a source stands against the splitter's among records of equal key.
enum slice_side {
  SIDE_BEFORE = -1,  // its records come first: all of its equal keys are cut before
  SIDE_OWN = 0,      // the splitter's own source: cut at the splitter's place
  SIDE_AFTER = 1,    // its records come after: none of its equal keys are cut before
};

// The cut point of a splitter in one sorted source of `count` records:
// how many of them come before the splitter. versus(p) orders record p of
// the source against the splitter's record (< 0, 0, > 0); each cut costs
// about log2(count) of them.
template <typename Versus>
int64_t cut_source(int64_t count, slice_side side, int64_t place, Versus versus) {
  if (side == SIDE_OWN)
    return place;
  int64_t low = 0, high = count;
  while (low < high) {
    int64_t middle = low + (high - low) / 2;
    int r = versus(middle);
    if (r < 0 || (r == 0 && side == SIDE_BEFORE))
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}


// ---- The steps of a write in slices ----
// The run writer and a merge step both write in slices: once they have
// chosen a splitter for each slice after the first, every source is cut at
// every splitter (on the workers, a slice's splitter on its own worker),
// each slice is handed its stretch of every source and its place in the
// output, the workers write their slices side by side, and the step ends
// with the failure of the first slice that failed (first_failure), the
// output cut back to the part of it that was written whole and in order.

struct run_sink;
struct merge_output;

// Where every slice begins in every source: cut[s * sources + k] for slice
// s from 0 to count, slice `count` standing for the end of each source.
struct slice_plan {
  int count;                 // slices, 2 or more
  int64_t sources;           // sources, numbered from 0
  std::vector<int64_t> cut;  // (count + 1) * sources cut points
};

// Cuts every source of length(k) records at every splitter: cut_at(s, k),
// for s from 1 to count - 1, runs on worker s.
slice_plan cut_slices(int count, int64_t sources, const std::function<int64_t(int64_t)> &length,
                      const std::function<int64_t(int, int64_t)> &cut_at);
// Writes each slice s on worker s with write(s, sink, begin, end): its
// stretch of source k is records begin[k] to end[k] - 1, and its sink
// writes at the slice's place in `out`, a run file that is made as long as
// the whole first, or a descriptor. Returns 0, or the status of the first
// failure.
int write_slices(const merge_output &out, const slice_plan &plan,
                 const std::function<int(int, run_sink &, const int64_t *, const int64_t *)> &write);
// The run writer's cut of a pass of `blocks` sorted blocks (every block
// but the last holds per_block records, the last in_last) into `count`
// slices of its order, by samples spread evenly over the pass; once
// plan_prefix has been called for cmp (runwrite.cpp).
slice_plan cut_pass_slices(int count, int64_t per_block, int64_t in_last, int64_t blocks, comparator cmp);

#endif
