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
#include "tolbrike/sources.h"
#include "tolbrike/workers.h"
#include "tuning.h"

// The name of the run being written.
static char temp[MAX_NAME + 1];

void block_sources(merge_source *sources, int64_t per_block, int64_t in_last, int64_t blocks) {
  for (int64_t k = 0; k < blocks; k++) {
    int64_t count = k < blocks - 1 ? per_block : in_last;
    if (blocks_hold_entries)
      sources[k] = merge_source{reinterpret_cast<const sort_entry *>(data[k]), nullptr, count};
    else
      sources[k] = merge_source{nullptr, data[k], count};
  }
}

// The scan: each live head after the first is compared with the smallest so
// far, held in `item`, and replaces it only when strictly smaller. One
// comparator call for every live source after the first, per record, but
// for heads whose key prefixes (held in `prefix`) already decide; with a
// comparator the program does not know, every prefix is 0 and every
// comparison is the comparator's.
template <typename Order>
static int write_by_scan(run_sink &out, const merge_source *src, int64_t *pos, int64_t n, Order order) {
  uint64_t *prefix = static_cast<uint64_t *>(std::malloc((n > 0 ? n : 1) * sizeof *prefix));
  if (prefix == nullptr)
    fail(EXIT_NO_MEMORY, "Couldn't allocate memory block.\n");
  for (int64_t k = 0; k < n; k++)
    if (src[k].count > 0)
      prefix[k] = source_prefix(src[k], 0);
  int status = EXIT_SORTED;
  for (;;) {
    int64_t chosen = -1;
    uint64_t least = 0;
    const unsigned char *choice = nullptr;
    for (int64_t k = 0; k < n; k++) {
      if (pos[k] >= src[k].count)
        continue;
      const unsigned char *head = source_record(src[k], pos[k]);
      if (chosen < 0 || prefix[k] < least ||
          (prefix[k] == least && !prefix_complete && order(head, item, Rec_Size) < 0)) {
        chosen = k;
        least = prefix[k];
        choice = head;
        std::memcpy(item, head, Rec_Size);
      }
    }
    if (chosen < 0)
      break;
    if (++pos[chosen] < src[chosen].count)
      prefix[chosen] = source_prefix(src[chosen], pos[chosen]);
    if (!sink_put(out, least, out.entries != nullptr ? choice : item)) {
      status = EXIT_WRITE_FAILED;
      break;
    }
  }
  std::free(prefix);
  return status;
}

// The cut of the sources' order into `count` slices. Samples spread evenly
// over all the records pick count - 1 splitters; each cuts every source by
// binary search (slices.h), on the workers.
template <typename Order>
static slice_plan cut_sources(const merge_source *src, int64_t n, int count, Order order) {
  std::vector<int64_t> before(n + 1, 0);
  for (int64_t k = 0; k < n; k++)
    before[k + 1] = before[k] + src[k].count;
  int64_t records = before[n];
  auto versus = [&](const unsigned char *a, const unsigned char *b) {
    return order_by_prefix(prefix_of(a), a, prefix_of(b), b, order);
  };

  // The samples in (source, place) order, then by key alone, stably: that
  // is the sources' own order among them.
  int64_t samples = std::min<int64_t>(records, SAMPLES_PER_SLICE * count);
  std::vector<int64_t> sample(samples), home(samples);
  for (int64_t m = 0, k = 0; m < samples; m++) {
    sample[m] = m * records / samples;
    while (before[k + 1] <= sample[m])
      k++;
    home[m] = k;
  }
  auto sample_record = [&](int64_t m) { return source_record(src[home[m]], sample[m] - before[home[m]]); };
  std::vector<int64_t> by_key(samples);
  for (int64_t m = 0; m < samples; m++)
    by_key[m] = m;
  std::stable_sort(by_key.begin(), by_key.end(), [&](int64_t a, int64_t b) {
    return versus(sample_record(a), sample_record(b)) < 0;
  });

  return cut_slices(count, n, [&](int64_t k) { return src[k].count; }, [&](int s, int64_t k) {
    int64_t m = by_key[s * samples / count];
    int64_t own = home[m], place = sample[m] - before[own];
    const unsigned char *splitter = sample_record(m);
    slice_side side = k < own ? SIDE_BEFORE : k == own ? SIDE_OWN : SIDE_AFTER;
    return cut_source(src[k].count, side, place,
                      [&](int64_t p) { return versus(source_record(src[k], p), splitter); });
  });
}

slice_plan cut_pass_slices(int count, int64_t per_block, int64_t in_last, int64_t blocks, comparator cmp) {
  std::vector<merge_source> src(blocks);
  block_sources(src.data(), per_block, in_last, blocks);
  slice_plan plan;
  with_order(cmp, [&](auto order) { plan = cut_sources(src.data(), blocks, count, order); });
  return plan;
}

// The writer on `count` threads: each thread writes one slice of the
// sources' order at its place, with a selection tree over the sources'
// stretches, as the tree of one thread would choose them. The same values
// as write_sources returns. Returns SLICES_NOT_SET_UP, before anything is
// written, where its tables cannot be had; one thread then writes.
template <typename Order>
static int write_in_slices(const merge_output &out, const merge_source *src, int64_t n, comparator cmp,
                           int count, Order order) try {
  slice_plan plan = cut_sources(src, n, count, order);
  // Records before each slice, in the order: where its stretch of the
  // list begins.
  std::vector<int64_t> first(count + 1, 0);
  for (int s = 1; s <= count; s++)
    for (int64_t k = 0; k < n; k++)
      first[s] += plan.cut[s * n + k];
  buffered_record *list = n > SCAN_BLOCKS ? take_list(first[count] + (first[count] == 0)) : nullptr;
  // A thread's own write_tree reports a shortage of memory as a status.
  std::vector<int64_t> pos(count * n);
  int result = write_slices(out, plan, [&](int s, run_sink &sink, const int64_t *begin, const int64_t *end) {
    int64_t *at = &pos[s * n];
    std::copy(begin, begin + n, at);
    int status = write_slice_by_tree(sink, src, at, end, n, list_at(list, first[s]),
                                     &workers[s].tree, cmp);
    return status == EXIT_SORTED && !sink_flush(sink) ? EXIT_WRITE_FAILED : status;
  });
  drop_list(list);
  if (result == EXIT_NO_MEMORY)
    fail(EXIT_NO_MEMORY, "Couldn't allocate memory block.\n");
  return result;
} catch (const std::bad_alloc &) {
  return SLICES_NOT_SET_UP;
}

// The sink of one thread alone: the run's stream, one record at a time;
// or on a descriptor, a buffer of a megabyte of records, the main
// worker's where there are workers.
static int write_on_one(const merge_output &out, const merge_source *src, int64_t n, comparator cmp) {
  std::vector<int64_t> pos(n > 0 ? n : 1, 0);
  run_sink sink = stream_sink(out.file);
  unsigned char *own = nullptr;
  bool failed = false;
  if (out.file == nullptr) {
    int64_t room = workers != nullptr ? workers[0].out_records : std::max<int64_t>(1, WORKER_OUT_BYTES / Rec_Size);
    unsigned char *buffer = workers != nullptr ? workers[0].out : nullptr;
    if (buffer == nullptr) {
      own = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(room) * Rec_Size));
      if (own == nullptr)
        fail(EXIT_NO_MEMORY, "Couldn't allocate memory block.\n");
      buffer = own;
    }
    sink = fd_sink(out.fd, out.kept, buffer, room, out.offset, &failed);
  }
  int status;
  if (n > SCAN_BLOCKS)
    status = write_by_tree(sink, src, pos.data(), n, cmp);
  else
    with_order(cmp, [&](auto order) { status = write_by_scan(sink, src, pos.data(), n, order); });
  if (status == EXIT_SORTED && !sink_flush(sink))
    status = EXIT_WRITE_FAILED;
  std::free(own);
  return status;
}

int write_sources(const merge_output &out, const merge_source *src, int64_t n, comparator cmp) {
  int64_t records = 0;
  for (int64_t k = 0; k < n; k++)
    records += src[k].count;
  plan_prefix(cmp);
  int threads = n > 0 && threads_may_order(cmp) ? workers_for(records * Rec_Size, n) : 1;
  int status = SLICES_NOT_SET_UP;
  if (threads > 1)
    with_order(cmp, [&](auto order) { status = write_in_slices(out, src, n, cmp, threads, order); });
  if (status == SLICES_NOT_SET_UP)
    status = write_on_one(out, src, n, cmp);
  return status;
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
  merge_source *src = static_cast<merge_source *>(std::calloc(blocks > 0 ? blocks : 1, sizeof *src));
  if (src == nullptr)
    fail(EXIT_NO_MEMORY, "Couldn't allocate memory block.\n");
  block_sources(src, per_block, in_last, blocks);
  int status = write_sources(merge_output{out, -1, 0, Rec_Size}, src, blocks, cmp);
  std::free(src);
  // The last records reach the file only now; a full disk may show here.
  if (dos_close_written(out) != 0)
    status = EXIT_WRITE_FAILED;
  return status;
}
