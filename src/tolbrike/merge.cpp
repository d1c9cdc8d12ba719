// merge.cpp: the run merge. `merge_files` merges the runs of the passes in
// steps of at most 16 runs, oldest first; each step writes one new run and
// deletes the runs it read, until one run is left, which is then placed
// under the target name (place.cpp). Block 0 is a step's output buffer and
// blocks 1 to n its input buffers.
//
// Algorithm: runs L to H are pending. A step raises H by one, takes the
// n = min(H - L, 16, num_blks - 1) oldest pending runs as its inputs 1 to n
// and writes run H. With 40 runs and 17 blocks: runs 0-15 become run 40,
// runs 16-31 run 41, and runs 32-41 run 42, the result.
#include <algorithm>
#include <cstring>

#include "platform/dos.h"
#include "tolbrike/order.h"

// An input whose run has no more records.
static constexpr int64_t EXHAUSTED = -1;

// One merge step over runs low to low + n - 1 into run `output`, whose name
// it leaves in `result`. Returns 0, or 4 when a write failed. Opening a run
// or reading one fails the process. Whatever the outcome, the inputs are
// deleted at the end: exactly these n runs.
template <typename Order>
static int merge_step(int64_t low, int64_t n, int64_t output, char *result, Order order) {
  FILE *in[MAX_FAN_IN + 1];
  int64_t remaining[MAX_FAN_IN + 1], position[MAX_FAN_IN + 1];
  char name[MAX_NAME + 1];
  for (int64_t k = 1; k <= n; k++) {
    run_name(name, low + k - 1);
    in[k] = dos_open_read(name);
    if (in[k] == nullptr)
      fail(EXIT_CANNOT_OPEN, "Cannot open temporary file.\n");
    remaining[k] = 0;
    position[k] = 0;
  }
  run_name(result, output);
  FILE *out = dos_create_run(result);
  if (out == nullptr)
    fail(EXIT_CANNOT_OPEN, "Cannot open temporary file.\n");

  // Each scan offers the head of every input, refilling an input's block
  // when it is used up, and takes the smallest. A later candidate replaces
  // the choice unless it is greater, so among equal records the one of the
  // highest-numbered input, the newest run, is written first. Each head's
  // key prefix is held in `prefix`, and the comparator is asked only where
  // prefixes tie (always, for a comparator the program does not know).
  int status = EXIT_SORTED;
  int64_t out_count = 0;
  uint64_t prefix[MAX_FAN_IN + 1];
  for (;;) {
    int64_t chosen = 0;
    uint64_t least = 0;
    for (int64_t k = 1; k <= n; k++) {
      if (remaining[k] == 0) {
        position[k] = 0;
        size_t got = dos_read(data[k], Rec_Size, block_capacity(k), in[k]);
        if (std::ferror(in[k]))
          fail(EXIT_READ_FAILED, "Merge - Cannot read from data file.\n");
        remaining[k] = got > 0 ? static_cast<int64_t>(got) : EXHAUSTED;
        if (got > 0)
          prefix[k] = prefix_of(data[k]);
      }
      if (remaining[k] == EXHAUSTED)
        continue;
      const unsigned char *candidate = data[k] + position[k] * Rec_Size;
      if (chosen == 0 || prefix[k] < least ||
          (prefix[k] == least && (prefix_complete || order(candidate, item, Rec_Size) <= 0))) {
        std::memcpy(item, candidate, Rec_Size);
        chosen = k;
        least = prefix[k];
      }
    }
    if (chosen == 0) {
      if (out_count > 0 && dos_write(data[0], Rec_Size, out_count, out) != static_cast<size_t>(out_count))
        status = EXIT_WRITE_FAILED;
      break;
    }
    position[chosen]++;
    if (--remaining[chosen] > 0)
      prefix[chosen] = prefix_of(data[chosen] + position[chosen] * Rec_Size);
    std::memcpy(data[0] + out_count * Rec_Size, item, Rec_Size);
    if (++out_count == recs_blk) {
      if (dos_write(data[0], Rec_Size, recs_blk, out) != static_cast<size_t>(recs_blk)) {
        status = EXIT_WRITE_FAILED;
        break;
      }
      out_count = 0;
    }
  }

  for (int64_t k = 1; k <= n; k++) {
    dos_close(in[k]);
    run_name(name, low + k - 1);
    dos_remove(name);
  }
  if (dos_close_written(out) != 0)
    status = EXIT_WRITE_FAILED;
  return status;
}

// Merges runs first to last and places the survivor under the target name.
// Returns 0 when the runs were merged and placed, 4 when a write failed (the
// failed step's output stays, every other pending run is deleted, and the
// target is not touched), or what the placement returns.
int merge_files(int64_t first, int64_t last, comparator cmp) {
  char result[MAX_NAME + 1];
  char name[MAX_NAME + 1];
  int64_t low = first, high = last;
  int status = EXIT_SORTED;
  run_name(result, first);
  while (low < high && status == EXIT_SORTED) {
    high++;
    int64_t n = std::min({high - low, static_cast<int64_t>(MAX_FAN_IN), num_blks - 1});
    plan_prefix(cmp);
    with_order(cmp, [&](auto order) { status = merge_step(low, n, high, result, order); });
    low += n;
  }
  if (status != EXIT_SORTED) {
    for (int64_t run = low; run < high; run++) {
      run_name(name, run);
      dos_remove(name);
    }
    return status;
  }
  return place_result(result);
}
