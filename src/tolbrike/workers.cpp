// SPDX-License-Identifier: MIT
// workers.cpp: how many threads the sort uses, what each owns, and how a
// piece of work is run on them. The bytes the sort writes never depend on
// the count: every step that uses threads cuts a fixed order into slices.
#include "tolbrike/workers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/blocks.h"
#include "platform/dos.h"
#include "platform/placement.h"
#include "platform/threads.h"
#include "tolbrike/account.h"
#include "tolbrike/design.h"
#include "tolbrike/order.h"
#include "tolbrike/progress.h"
#include "tuning.h"

void choose_threads(int threads) {
  sort_threads = std::clamp(threads, 1, MAX_THREADS);
}

// The most sources a step of the sort merges where `kept` passes keep
// their runs: the blocks of a pass, or a merge step's runs with the blocks
// of those kept in memory.
static int64_t most_sources(int64_t kept) {
  return std::max(num_blks, kept * num_blks + MAX_FAN_IN);
}

// What one worker beyond the main thread takes: its stack (which a data
// limit counts, mapped whole), its heap-sort tables (unless the input is
// mapped) and output buffer, a record, and the run writer's tables for
// every source (where each source's slice begins and ends, and the
// selection tree).
static int64_t worker_bytes(int64_t kept, int64_t out_bytes) {
  int64_t sources = most_sources(kept);
  int64_t tables = input_map == nullptr ? sort_table_bytes(recs_blk, Rec_Size) : 0;
  return THREAD_STACK_BYTES + tables + out_bytes + Rec_Size +
         sources * (3 * static_cast<int64_t>(sizeof(int64_t)) + TREE_BYTES_PER_BLOCK);
}

// Bytes of every worker's output buffer, chosen as the workers start.
static int64_t out_bytes = WORKER_OUT_BYTES;

// The bytes the plan takes for the blocks of the passes from `from` on,
// where `kept` passes keep their runs: a set of blocks for each of them
// and one more for the passes after them, which write their runs (what a
// block takes beyond its entries counted as a cache line); and the
// regions the blocks are carved from are taken whole (blocks.cpp), the
// last of them a little early.
static int64_t plan_bytes_from(int64_t from, int64_t kept) {
  int64_t bytes = 0;
  for (int64_t pass = from; pass < num_files && pass <= kept; pass++) {
    int64_t records = pass < kept || pass == num_files - 1 ? pass_records(pass) : num_mem_recs;
    bytes += records * static_cast<int64_t>(sizeof(sort_entry)) + (records + recs_blk - 1) / recs_blk * 64;
  }
  return bytes > 0 ? bytes + static_cast<int64_t>(BLOCK_REGION_BYTES) : 0;
}

bool workers_fit(int64_t kept, int count) {
  uint64_t room = dos_worker_memory(static_cast<uint64_t>(plan_bytes_from(0, kept)));
  return count < 2 || room / static_cast<uint64_t>(worker_bytes(kept, GOOD_OUT_BYTES)) >= static_cast<uint64_t>(count);
}

static bool take_worker(worker *w, bool main_thread) {
  *w = worker{};
  // Where the input is mapped, the entries are sorted in the blocks.
  if (!main_thread && input_map == nullptr && !take_sort_tables(&w->tables, recs_blk, Rec_Size))
    return false;
  w->out_records = std::max<int64_t>(1, out_bytes / Rec_Size);
  w->out = static_cast<unsigned char *>(std::malloc(w->out_records * Rec_Size));
  w->record = static_cast<unsigned char *>(std::malloc(Rec_Size));
  return w->out != nullptr && w->record != nullptr && take_tree_tables(&w->tree, most_sources(kept_passes));
}

static void drop_worker(worker *w) {
  drop_sort_tables(&w->tables);
  std::free(w->out);
  std::free(w->record);
  drop_tree_tables(&w->tree);
  *w = worker{};
}

// Whether the user was told that threads could not be started: once a
// sort, for every step after the first that meets the same limit would
// say the same.
static bool told_fewer;

// Says on standard error, once and unless -S, that threads asked for could
// not be started and the work goes on with `running` of them. Provoke with
// a ulimit -u the user's processes already reach (not as root), or with
// strace -f -e inject=clone3:error=EAGAIN.
static void tell_fewer_threads(const char *work, int running) {
  if (told_fewer || Suppress)
    return;
  told_fewer = true;
  char text[200];
  std::snprintf(text, sizeof text, "tolbrike: cannot start a thread: %s; %s on %d %s\n", dos_thread_error(), work,
                running, running == 1 ? "thread" : "threads");
  progress_note(text);
}

static void fewer_copy_threads(int running) {
  tell_fewer_threads("copying the result", running);
}

// Says on standard error, once and unless -S, that the memory left room
// for fewer threads than asked. Provoke with ulimit -d near the least the
// plan needs and TOLBRIKE_THREADS=15 on records read into the blocks.
static void tell_room_for(int running) {
  if (Suppress)
    return;
  char text[160];
  std::snprintf(text, sizeof text, "tolbrike: the memory plan leaves room for %d %s; sorting on %d %s\n", running,
                running == 1 ? "thread" : "threads", running, running == 1 ? "thread" : "threads");
  progress_note(text);
}

// Called once the blocks are allocated. The workers' memory fits beside
// the plan, never in its blocks: in what they leave unused (a block of
// entries takes 16 bytes a record where the plan counts the record, and
// the merge of a mapped input's runs reads them where they lie, with no
// blocks at all) and in the reserve the report held back. Where that is
// short, fewer workers run, and with one the sort is that of one thread.
// The main thread sorts with its own tables (heapsort.cpp).
void start_workers() {
  dos_fewer_copy_threads = fewer_copy_threads;
  worker_count = 1;
  workers = nullptr;
  if (sort_threads < 2)
    return;
  uint64_t later = static_cast<uint64_t>(plan_bytes_from(1, kept_passes));
  int64_t room = static_cast<int64_t>(std::min<uint64_t>(dos_worker_memory(later), INT64_MAX));
  // The largest buffers with which every thread asked for fits, else the
  // least, and as many threads as fit with them.
  out_bytes = WORKER_OUT_BYTES;
  while (out_bytes > LEAST_OUT_BYTES && room / worker_bytes(kept_passes, out_bytes) < sort_threads)
    out_bytes /= 2;
  int64_t affordable = std::min<int64_t>(room / worker_bytes(kept_passes, out_bytes), dos_cache_threads());
  int count = static_cast<int>(std::min<int64_t>(sort_threads, affordable));
  if (count < sort_threads)
    tell_room_for(std::max(count, 1));
  if (count < 2)
    return;
  workers = static_cast<worker *>(std::calloc(count, sizeof *workers));
  if (workers == nullptr)
    return;
  int taken = 0;
  while (taken < count && take_worker(&workers[taken], taken == 0))
    taken++;
  if (taken < count)
    drop_worker(&workers[taken]);
  worker_count = taken < 2 ? 1 : taken;
  if (worker_count == 1) {
    stop_workers();
    worker_count = 1;
  }
  dos_use_threads(worker_count);
}

void stop_workers() {
  for (int w = 0; w < worker_count && workers != nullptr; w++)
    drop_worker(&workers[w]);
  std::free(workers);
  workers = nullptr;
  worker_count = 1;
  dos_use_threads(1);
}

bool threads_may_order(comparator cmp) {
  return cmp == compare || cmp == field_compare;
}

int workers_for(int64_t bytes, int64_t pieces) {
  int64_t n = std::min<int64_t>({worker_count, pieces, bytes / SLICE_BYTES});
  return n < 2 ? 1 : static_cast<int>(n);
}

// A thread that cannot be started leaves its share to the main thread, which
// does it after its own: the work is the same, only slower.
void on_workers(int count, const std::function<void(int)> &work) {
  std::vector<dos_thread> threads(static_cast<size_t>(count > 1 ? count - 1 : 0));
  int running = 1;
  for (int w = 1; w < count; w++)
    running += dos_start_thread(&threads[w - 1], [&work, w] { work(w); });
  if (running < count) {
    tell_fewer_threads("sorting", running);
    account_fewer_threads(running);
  }
  work(0);
  for (int w = 1; w < count; w++)
    if (!threads[w - 1].started)
      work(w);
  for (dos_thread &t : threads)
    dos_join_thread(&t);
}

// One thread, the main one, until a sort chooses more.
void reset_workers() {
  told_fewer = false;
  sort_threads = 1;
  worker_count = 1;
  workers = nullptr;
}
