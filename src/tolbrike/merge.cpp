// SPDX-License-Identifier: MIT
// merge.cpp: the run merge. `merge_files` merges the runs of the passes in
// steps of at most 16 runs, oldest first; each step writes one new run and
// deletes the runs it read, until one run is left, which the sort then
// places under the target name (place.cpp). Block 0 is a step's output buffer and
// blocks 1 to n its input buffers.
//
// Algorithm: runs L to H are pending. A step raises H by one, takes the
// n = min(H - L, 16, num_blks - 1) oldest pending runs as its inputs 1 to n
// and writes run H. With 40 runs and 17 blocks: runs 0-15 become run 40,
// runs 16-31 run 41, and runs 32-41 run 42, the result.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "platform/dos.h"
#include "tolbrike/account.h"
#include "tolbrike/order.h"
#include "tolbrike/progress.h"
#include "tolbrike/slices.h"
#include "tolbrike/sources.h"
#include "tolbrike/workers.h"
#include "tuning.h"

// An input whose run has no more records.
static constexpr int64_t EXHAUSTED = -1;

// The merge of one thread: each scan offers the head of every input,
// refilling an input's block when it is used up, and takes the smallest.
// A later candidate replaces the choice unless it is greater, so among
// equal records the one of the highest-numbered input, the newest run, is
// written first. Each head's key prefix is held in `prefix`, and the
// comparator is asked only where prefixes tie (always, for a comparator
// the program does not know). Block 0 is the output buffer.
template <typename Order>
static int merge_scan(FILE **in, int64_t n, FILE *out, Order order) {
  int64_t remaining[MAX_FAN_IN + 1], position[MAX_FAN_IN + 1];
  for (int64_t k = 1; k <= n; k++)
    remaining[k] = position[k] = 0;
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
          fail_why(EXIT_READ_FAILED, "Merge - Cannot read from data file.\n");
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
      progress_add(out_count * Rec_Size);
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
      progress_add(recs_blk * Rec_Size);
      out_count = 0;
      end_if_stopped();
    }
  }
  return status;
}

// ---- The merge on several threads ----
// The step's order (key, newer run first, place in the run) is cut into one
// slice a thread by splitters sampled from the runs (slices.h); each thread
// reads its stretch of every run with reads at places in the files and
// merges them as merge_scan would, writing its slice at its place. The
// runs' buffers are cut out of the blocks, whose records are spent once
// the passes are done: the memory plan is the same for any thread count.

// Pieces of the blocks for `count` threads of n inputs each: every piece
// `records` records, at least `least`. False where the blocks cannot give
// that many.
static bool carve_pieces(int count, int64_t n, int64_t least, std::vector<unsigned char *> &pieces,
                         int64_t *records) {
  int64_t needed = count * n;
  // Blocks past those the merge reads through are gone.
  auto pieces_of = [&](int64_t size) {
    int64_t total = 0;
    for (int64_t b = 0; b < num_blks && total < needed && data[b] != nullptr; b++)
      total += block_capacity(b) / size;
    return total;
  };
  int64_t low = least, high = recs_blk;
  if (low > high || pieces_of(low) < needed)
    return false;
  while (low < high) {
    int64_t middle = low + (high - low + 1) / 2;
    if (pieces_of(middle) >= needed)
      low = middle;
    else
      high = middle - 1;
  }
  pieces.clear();
  for (int64_t b = 0; b < num_blks && static_cast<int64_t>(pieces.size()) < needed && data[b] != nullptr; b++)
    for (int64_t p = 0; p + low <= block_capacity(b) && static_cast<int64_t>(pieces.size()) < needed; p += low)
      pieces.push_back(data[b] + p * Rec_Size);
  *records = low;
  return true;
}

// A thread's stretch of one run: the records from `next` up to `end`, read
// into `buffer` a piece at a time.
struct stretch {
  int64_t next, end;       // records of the run still to be read into the buffer
  unsigned char *buffer;   // the piece
  int64_t held, at;        // records in the buffer, and the head's place in it
  uint64_t prefix;         // the head's key prefix
};

// Merges one slice: as merge_scan, but over stretches, and into a sink.
// Returns 0, 4 when a write failed, or 5 when a read failed or a run held
// fewer records than it did when the step began.
template <typename Order>
static int merge_slice(FILE **in, int64_t n, stretch *part, int64_t piece, run_sink &out,
                       Order order) {
  for (;;) {
    int64_t chosen = 0;
    uint64_t least = 0;
    const unsigned char *choice = nullptr;
    for (int64_t k = 1; k <= n; k++) {
      stretch &s = part[k];
      if (s.at == s.held) {
        if (s.next == s.end)
          continue;
        int64_t want = std::min(piece, s.end - s.next);
        if (dos_read_at(s.buffer, Rec_Size, want, in[k], s.next * Rec_Size) != want) {
          // The others stop too, at their next write: the step is lost.
          __atomic_store_n(out.failed, true, __ATOMIC_RELAXED);
          return EXIT_READ_FAILED;
        }
        s.next += want;
        s.held = want;
        s.at = 0;
        s.prefix = prefix_of(s.buffer);
      }
      const unsigned char *candidate = s.buffer + s.at * Rec_Size;
      if (chosen == 0 || s.prefix < least ||
          (s.prefix == least && (prefix_complete || order(candidate, choice, Rec_Size) <= 0))) {
        choice = candidate;
        chosen = k;
        least = s.prefix;
      }
    }
    if (chosen == 0)
      return sink_flush(out) ? EXIT_SORTED : EXIT_WRITE_FAILED;
    stretch &s = part[chosen];
    if (!sink_put(out, least, choice))
      return EXIT_WRITE_FAILED;
    if (++s.at < s.held)
      s.prefix = prefix_of(s.buffer + s.at * Rec_Size);
  }
}

// The whole step on `count` threads. Returns as merge_scan does, or
// SLICES_NOT_SET_UP before it has read or written a record, where the
// runs cannot be measured or its tables cannot be had; one thread then
// merges the step. A read that fails ends the process as merge_scan's does.
template <typename Order>
static int merge_in_slices(FILE **in, int64_t n, FILE *out, int count, Order order) try {
  int64_t length[MAX_FAN_IN + 1], total = 0;
  for (int64_t k = 1; k <= n; k++) {
    int64_t bytes = dos_length(in[k]);
    if (bytes < 0 || bytes % Rec_Size != 0)
      return SLICES_NOT_SET_UP;
    length[k] = bytes / Rec_Size;
    total += length[k];
  }
  count = std::min(count, workers_for(total * Rec_Size, total));
  int64_t least = std::clamp<int64_t>(LEAST_MERGE_READ / Rec_Size, 1, recs_blk);
  std::vector<unsigned char *> pieces;
  int64_t piece = 0;
  while (count > 1 && !carve_pieces(count, n, least, pieces, &piece))
    count--;
  if (count < 2 || total == 0)
    return SLICES_NOT_SET_UP;

  // The samples, numbered in the order of the runs' ranking (the newest
  // first, each front to back), read, and sorted stably by key.
  int64_t samples = std::min({total, SAMPLES_PER_SLICE * count,
                              std::max<int64_t>(count, MERGE_SAMPLE_BYTES / Rec_Size)});
  std::vector<unsigned char> sampled(samples * Rec_Size);
  std::vector<int64_t> sample_run(samples), sample_place(samples), by_key(samples);
  for (int64_t m = 0; m < samples; m++) {
    int64_t g = m * total / samples, k = n;
    while (g >= length[k])
      g -= length[k--];
    sample_run[m] = k;
    sample_place[m] = g;
    by_key[m] = m;
    if (dos_read_at(&sampled[m * Rec_Size], Rec_Size, 1, in[k], g * Rec_Size) != 1)
      fail_why(EXIT_READ_FAILED, "Merge - Cannot read from data file.\n");
  }
  auto versus = [&](const unsigned char *a, const unsigned char *b) {
    return order_by_prefix(prefix_of(a), a, prefix_of(b), b, order);
  };
  std::stable_sort(by_key.begin(), by_key.end(), [&](int64_t a, int64_t b) {
    return versus(&sampled[a * Rec_Size], &sampled[b * Rec_Size]) < 0;
  });

  // The runs are the sources 0 to n - 1 of the slices, run k + 1 of the step.
  bool unread = false;
  slice_plan plan = cut_slices(count, n, [&](int64_t k) { return length[k + 1]; }, [&](int s, int64_t source) {
    int64_t k = source + 1;
    int64_t m = by_key[s * samples / count];
    int64_t home = sample_run[m];
    const unsigned char *splitter = &sampled[m * Rec_Size];
    unsigned char *record = workers[s].record;
    slice_side side = k > home ? SIDE_BEFORE : k == home ? SIDE_OWN : SIDE_AFTER;
    return cut_source(length[k], side, sample_place[m], [&](int64_t p) {
      if (dos_read_at(record, Rec_Size, 1, in[k], p * Rec_Size) != 1)
        __atomic_store_n(&unread, true, __ATOMIC_RELAXED);
      return versus(record, splitter);
    });
  });
  if (unread)
    fail_why(EXIT_READ_FAILED, "Merge - Cannot read from data file.\n");

  std::vector<stretch> parts(count * (MAX_FAN_IN + 1));
  int result = write_slices(merge_output{out, -1, 0, Rec_Size}, plan, [&](int s, run_sink &sink, const int64_t *begin, const int64_t *end) {
    stretch *part = &parts[s * (MAX_FAN_IN + 1)];
    for (int64_t k = 1; k <= n; k++)
      part[k] = stretch{begin[k - 1], end[k - 1], pieces[s * n + k - 1], 0, 0, 0};
    return merge_slice(in, n, part, piece, sink, order);
  });
  if (result == EXIT_READ_FAILED)
    fail_why(EXIT_READ_FAILED, "Merge - Cannot read from data file.\n");
  return result;
} catch (const std::bad_alloc &) {
  return SLICES_NOT_SET_UP;
}

// The end of a step, whatever its outcome: its inputs go, exactly these
// n runs (a file is deleted, a run kept in memory let go), and its output
// is closed, where the last records reach the file and a full disk may
// show. Returns `status`, or 4 where the close failed.
static int end_step(FILE **in, int64_t low, int64_t n, FILE *out, int status) {
  char name[MAX_NAME + 1];
  for (int64_t k = 1; k <= n; k++) {
    if (in[k] == nullptr) {
      drop_kept_run(low + k - 1);
      continue;
    }
    dos_close(in[k]);
    run_name(name, low + k - 1);
    dos_remove(name);
  }
  if (dos_close_written(out) != 0)
    status = EXIT_WRITE_FAILED;
  return status;
}

// One merge step over runs low to low + n - 1 into run `output`, whose name
// it leaves in `result`. Returns 0, or 4 when a write failed. Opening a run
// or reading one fails the process. Whatever the outcome, the inputs are
// deleted at the end: exactly these n runs.
template <typename Order>
static int merge_step(int64_t low, int64_t n, int64_t output, char *result, Order order,
                      int threads) {
  FILE *in[MAX_FAN_IN + 1];
  char name[MAX_NAME + 1];
  for (int64_t k = 1; k <= n; k++) {
    run_name(name, low + k - 1);
    in[k] = dos_open_read(name);
    if (in[k] == nullptr)
      fail_why(EXIT_CANNOT_OPEN, "Cannot open temporary file.\n");
  }
  run_name(result, output);
  FILE *out = dos_create_run(result);
  if (out == nullptr)
    fail_why(EXIT_CANNOT_OPEN, "Cannot open temporary file.\n");
  if (output == result_run)
    dos_write_early(out);

  int status = threads > 1 ? merge_in_slices(in, n, out, threads, order) : SLICES_NOT_SET_UP;
  if (status == SLICES_NOT_SET_UP)
    status = merge_scan(in, n, out, order);
  return end_step(in, low, n, out, status);
}

// ---- The merge of runs where they lie ----
// Where the passes sorted a mapped input, a step maps its run files and
// reads the records where they lie, and reads the runs kept in memory
// where theirs lie, in the input: its sources are its runs newest first,
// a file one source and a kept run each of its blocks, so that among equal
// keys the newer run's records leave first, as merge_scan leaves them. The
// step needs no blocks, and so no memory that the passes counted, and it
// runs on the threads the run writer runs on.

// One step over runs low to low + n - 1 into run `output`, whose name it
// leaves in `result`: 0, or 4 when a write failed; or SLICES_NOT_SET_UP,
// before its output is made, where a run cannot be mapped. A run that
// cannot be opened, or a page of a run or of the input that was gone,
// fails the process as merge_step's reads do; the input changed gives 5.
static int merge_mapped_step(int64_t low, int64_t n, int64_t output, char *result, comparator cmp) {
  FILE *in[MAX_FAN_IN + 1] = {};
  const unsigned char *base[MAX_FAN_IN + 1] = {};
  int64_t records[MAX_FAN_IN + 1] = {};
  char name[MAX_NAME + 1];
  bool reads_input = false, mapped = true;
  for (int64_t k = 1; k <= n; k++) {
    if (run_in_memory(low + k - 1)) {
      reads_input = true;
      continue;
    }
    run_name(name, low + k - 1);
    in[k] = dos_open_read(name);
    if (in[k] == nullptr)
      fail_why(EXIT_CANNOT_OPEN, "Cannot open temporary file.\n");
    int64_t bytes = dos_length(in[k]);
    records[k] = bytes > 0 ? bytes / Rec_Size : 0;
    if (records[k] > 0 && (base[k] = dos_map_run(in[k], records[k] * Rec_Size)) == nullptr)
      mapped = false;
  }
  if (!mapped) {
    dos_unmap_runs();
    for (int64_t k = 1; k <= n; k++)
      if (in[k] != nullptr)
        dos_close(in[k]);
    return SLICES_NOT_SET_UP;
  }
  std::vector<merge_source> sources;
  for (int64_t k = n; k >= 1; k--) {
    if (in[k] == nullptr)
      add_kept_sources(low + k - 1, sources);
    else
      sources.push_back(merge_source{nullptr, base[k], records[k]});
  }
  run_name(result, output);
  FILE *out = dos_create_run(result);
  if (out == nullptr)
    fail_why(EXIT_CANNOT_OPEN, "Cannot open temporary file.\n");
  if (output == result_run)
    dos_write_early(out);
  int status = write_sources(merge_output{out, -1, 0, Rec_Size}, sources.data(),
                             static_cast<int64_t>(sources.size()), cmp);
  // A run cut short, or a page the disk could not give, read as zeros:
  // the step's output is of no use, and every run stays, as a failed
  // read leaves them.
  if (dos_runs_lost())
    fail_why(EXIT_READ_FAILED, "Merge - Cannot read from data file.\n");
  if (reads_input) {
    int whole = check_input_records();
    if (whole != EXIT_SORTED) {
      dos_unmap_runs();
      return whole;
    }
  }
  dos_unmap_runs();
  return end_step(in, low, n, out, status);
}

int64_t merge_fan_in() {
  return std::min(static_cast<int64_t>(MAX_FAN_IN), num_blks - 1);
}

// The plan's schedule where the merge is the sort's, over every run of the
// passes; a harness that merges runs of its own, without the sort's plan,
// has a schedule made for them.
static std::vector<schedule_step> steps_of(int64_t first, int64_t last) {
  if (first == 0 && last == num_files - 1 && !merge_schedule.empty() && merge_schedule.front().first == 0)
    return merge_schedule;
  return schedule_merge(first, last, std::vector<int64_t>(static_cast<size_t>(last - first + 1), 0), merge_fan_in());
}

// Merges runs first to last into one, whose name it leaves in `result`.
// Returns 0 when the runs were merged, or 4 when a write failed (the
// failed step's output stays, every other pending run is deleted); or 5
// where the input changed under the records kept where they lie.
int merge_files(int64_t first, int64_t last, comparator cmp, char *result) {
  static char name[MAX_NAME + 1];
  int64_t low = first, high = last;
  int status = EXIT_SORTED;
  run_name(result, first);
  for (const schedule_step &step : steps_of(first, last)) {
    if (status != EXIT_SORTED)
      break;
    int64_t n = step.count;
    high = step.output;
    plan_prefix(cmp);
    end_if_stopped();
    progress_merge_step();
    account_phase(ACCOUNT_MERGE);
    // A step of kept runs alone that is not the last writes nothing: its
    // output is its inputs.
    bool all_kept = true;
    for (int64_t run = low; run < low + n; run++)
      all_kept &= run_in_memory(run);
    if (all_kept && low + n < high) {
      join_kept_runs(low, n, high);
      account_merge_step(step.level, false);
      low += n;
      continue;
    }
    status = SLICES_NOT_SET_UP;
    if (merge_maps_runs) {
      status = merge_mapped_step(low, n, high, result, cmp);
      if (status == SLICES_NOT_SET_UP) {
        // The runs are read into the blocks from here on, files all.
        merge_maps_runs = false;
        status = spill_kept_runs(low, high - 1, cmp);
        if (status == EXIT_SORTED) {
          ready_blocks_for_merge();
          status = SLICES_NOT_SET_UP;
        }
      }
    }
    if (status == SLICES_NOT_SET_UP) {
      // The step itself decides how many threads its runs are worth.
      int threads = threads_may_order(cmp) ? worker_count : 1;
      with_order(cmp, [&](auto order) { status = merge_step(low, n, high, result, order, threads); });
    }
    if (status == EXIT_SORTED)
      account_merge_step(step.level, true);
    low += n;
  }
  if (status == EXIT_WRITE_FAILED) {
    for (int64_t run = low; run < high; run++) {
      if (run_in_memory(run)) {
        drop_kept_run(run);
        continue;
      }
      run_name(name, run);
      dos_remove(name);
    }
  }
  return status;
}
