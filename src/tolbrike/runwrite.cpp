// SPDX-License-Identifier: MIT
// runwrite.cpp: the run writer. At the end of a pass every block used is in
// order; `write_file` merges them into one run file, records back to back
// in ascending order, with no header. Among heads that compare equal the
// lowest-numbered block's goes first. Up to 50 blocks the smallest head is
// found by scanning the heads, here; above that a selection tree
// (tournament.cpp) finds the very same head, so the run is byte for byte
// the same either way.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <new>
#include <vector>

#include "platform/blocks.h"
#include "platform/dos.h"
#include "tolbrike/order.h"
#include "tolbrike/slices.h"
#include "tolbrike/workers.h"
#include "tuning.h"

// The name of the run being written.
static char temp[MAX_NAME + 1];

// The scan: each live head after the first is compared with the smallest so
// far, held in `item`, and replaces it only when strictly smaller. One
// comparator call for every live block after the first, per record, but
// for heads whose key prefixes (held in `prefix`) already decide; with a
// comparator the program does not know, every prefix is 0 and every
// comparison is the comparator's.
template <typename Order>
static int write_by_scan(FILE *out, int64_t *pos, int64_t per_block, int64_t in_last,
                         int64_t blocks, Order order) {
  uint64_t *prefix = static_cast<uint64_t *>(std::malloc((blocks > 0 ? blocks : 1) * sizeof *prefix));
  if (prefix == nullptr)
    fail(EXIT_NO_MEMORY, "Couldn't allocate memory block.\n");
  auto size_of = [&](int64_t k) { return k < blocks - 1 ? per_block : in_last; };
  for (int64_t k = 0; k < blocks; k++)
    if (size_of(k) > 0)
      prefix[k] = pass_prefix(k, 0);
  int status = EXIT_SORTED;
  for (;;) {
    int64_t chosen = -1;
    uint64_t least = 0;
    for (int64_t k = 0; k < blocks; k++) {
      if (pos[k] >= size_of(k))
        continue;
      const unsigned char *head = pass_record(k, pos[k]);
      if (chosen < 0 || prefix[k] < least ||
          (prefix[k] == least && !prefix_complete && order(head, item, Rec_Size) < 0)) {
        chosen = k;
        least = prefix[k];
        std::memcpy(item, head, Rec_Size);
      }
    }
    if (chosen < 0)
      break;
    if (++pos[chosen] < size_of(chosen))
      prefix[chosen] = pass_prefix(chosen, pos[chosen]);
    if (!put_record(item, out)) {
      status = EXIT_WRITE_FAILED;
      break;
    }
  }
  std::free(prefix);
  return status;
}

// The cut of a pass's order into `count` slices. Samples spread evenly
// over the pass pick count - 1 splitters; each cuts every block by binary
// search (slices.h), on the workers.
template <typename Order>
static slice_plan cut_pass(int64_t per_block, int64_t in_last, int64_t blocks, int count, Order order) {
  auto size_of = [&](int64_t k) { return k < blocks - 1 ? per_block : in_last; };
  int64_t records = (blocks - 1) * per_block + in_last;
  auto record_at = [&](int64_t k, int64_t p) { return pass_record(k, p); };
  auto versus = [&](const unsigned char *a, const unsigned char *b) {
    return order_by_prefix(prefix_of(a), a, prefix_of(b), b, order);
  };

  // The samples in (block, place) order, then by key alone, stably: that is
  // the run's own order among them.
  int64_t samples = std::min<int64_t>(records, SAMPLES_PER_SLICE * count);
  std::vector<int64_t> sample(samples);
  for (int64_t n = 0; n < samples; n++)
    sample[n] = n * records / samples;
  auto sample_record = [&](int64_t g) { return record_at(g / per_block, g % per_block); };
  std::stable_sort(sample.begin(), sample.end(), [&](int64_t a, int64_t b) {
    return versus(sample_record(a), sample_record(b)) < 0;
  });

  return cut_slices(count, blocks, size_of, [&](int s, int64_t k) {
    int64_t g = sample[s * samples / count];
    int64_t home = g / per_block, place = g % per_block;
    const unsigned char *splitter = sample_record(g);
    slice_side side = k < home ? SIDE_BEFORE : k == home ? SIDE_OWN : SIDE_AFTER;
    return cut_source(size_of(k), side, place, [&](int64_t p) { return versus(record_at(k, p), splitter); });
  });
}

slice_plan cut_pass_slices(int count, int64_t per_block, int64_t in_last, int64_t blocks, comparator cmp) {
  slice_plan plan;
  with_order(cmp, [&](auto order) { plan = cut_pass(per_block, in_last, blocks, count, order); });
  return plan;
}

// The run writer on `count` threads: each thread writes one slice of the
// run's order at its place, with a selection tree over the blocks'
// stretches, as the tree of one thread would choose them. The same values
// as write_file returns. Returns SLICES_NOT_SET_UP, before anything is
// written, where its tables cannot be had; one thread then writes the run.
template <typename Order>
static int write_in_slices(FILE *out, int64_t per_block, int64_t in_last, int64_t blocks,
                           comparator cmp, int count, Order order) try {
  int64_t records = (blocks - 1) * per_block + in_last;
  slice_plan plan = cut_pass(per_block, in_last, blocks, count, order);
  // A thread's own write_tree reports a shortage of memory as a status.
  std::vector<int64_t> pos(count * blocks);
  listed_record *list = take_list(records);
  int result;
  try {
    result = write_slices(out, plan, [&](int s, run_sink &sink, const int64_t *begin, const int64_t *end) {
      int64_t *at = &pos[s * blocks];
      std::copy(begin, begin + blocks, at);
      listed_record *stretch = list_at(list, sink.offset / Rec_Size);
      int status = write_slice_by_tree(sink, at, end, blocks, stretch, &workers[s].tree, cmp);
      return status == EXIT_SORTED && !sink_flush(sink) ? EXIT_WRITE_FAILED : status;
    });
  } catch (const std::bad_alloc &) {
    // Before anything was written: one thread writes the run.
    drop_list(list);
    throw;
  }
  drop_list(list);
  if (result == EXIT_NO_MEMORY)
    fail(EXIT_NO_MEMORY, "Couldn't allocate memory block.\n");
  return result;
} catch (const std::bad_alloc &) {
  return SLICES_NOT_SET_UP;
}

// Writes run `run` from blocks 0 to blocks - 1: every block but the last
// holds per_block records, the last in_last. Returns 0, or 4 when a write
// failed; the run then stays with what was written. A run file that cannot
// be created ends the process.
int write_file(int64_t run, int64_t per_block, int64_t in_last, int64_t blocks, comparator cmp) {
  run_name(temp, run);
  FILE *out = dos_create_run(temp);
  if (out == nullptr)
    fail_why(EXIT_CANNOT_OPEN, "Cannot open temporary file.\n");
  if (run == result_run)
    dos_write_early(out);
  int64_t *pos = static_cast<int64_t *>(std::calloc(blocks > 0 ? blocks : 1, sizeof *pos));
  if (pos == nullptr)
    fail(EXIT_NO_MEMORY, "Couldn't allocate memory block.\n");
  int status = SLICES_NOT_SET_UP;
  plan_prefix(cmp);
  int threads = blocks > 0 && threads_may_order(cmp)
                    ? workers_for(((blocks - 1) * per_block + in_last) * Rec_Size, blocks)
                    : 1;
  if (threads > 1)
    with_order(cmp, [&](auto order) {
      status = write_in_slices(out, per_block, in_last, blocks, cmp, threads, order);
    });
  if (status != SLICES_NOT_SET_UP) {
    // Written in slices.
  } else if (blocks > SCAN_BLOCKS) {
    status = write_by_tree(out, pos, per_block, in_last, blocks, cmp);
  } else {
    with_order(cmp, [&](auto order) {
      status = write_by_scan(out, pos, per_block, in_last, blocks, order);
    });
  }
  std::free(pos);
  // The last records reach the file only now; a full disk may show here.
  if (dos_close_written(out) != 0)
    status = EXIT_WRITE_FAILED;
  return status;
}
