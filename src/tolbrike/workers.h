// SPDX-License-Identifier: MIT
// workers.h: the threads the sort spreads its work over. The main thread is
// worker 0; the others are started for one piece of work at a time, with
// every signal blocked, so that signals reach the main thread alone, and
// they never print or end the process: they report what failed, and the
// main thread ends the sort as one thread would have.
#ifndef WORKERS_H
#define WORKERS_H

#include <cstdint>
#include <functional>

#include "tolbrike/tolbrike.h"
#include "tuning.h"

// Most threads the sort starts, whatever the machine or TOLBRIKE_THREADS.
constexpr int MAX_THREADS = 256;

// What a step run in slices returns where it could not take its tables
// before it started: the step is then run on one thread.
constexpr int SLICES_NOT_SET_UP = -1;

// What one worker owns for the length of the sort.
struct worker {
  sort_tables tables;   // the heap sort's tables, for a block of recs_blk records
  unsigned char *out;   // the output buffer, up to WORKER_OUT_BYTES, rounded down to whole records
  int64_t out_records;  // records the output buffer holds, 1 or more
  unsigned char *record;  // one record's room, for the merge's search of its runs
  tree_tables tree;       // the run writer's selection tree, for num_blks blocks
};

// Threads the sort may use, 1 to MAX_THREADS, as the front end chose; set
// once, before the plan, by choose_threads.
inline int sort_threads = 1;
// Workers whose memory is taken, 1 to sort_threads; 1 means every step
// runs on the main thread, as a sort of one thread does.
inline int worker_count = 1;
// workers[0..worker_count-1]; workers[0] is the main thread's.
inline worker *workers;

void choose_threads(int threads);
// Whether `count` workers fit beside a plan whose first `kept` passes keep
// their runs in memory, asked before the blocks are taken.
bool workers_fit(int64_t kept, int count);
// The threads as they are before a sort: one, and no worker.
void reset_workers();
void start_workers();
void stop_workers();
// Whether a step ordered by cmp may go to threads: only the program's own
// comparators, whose order reads the same on every thread (a test's
// comparator may count its calls, or keep state of its own).
bool threads_may_order(comparator cmp);
// Workers worth using for `bytes` of work in `pieces` pieces that can go
// to different threads: 1 where threads would cost more than they save.
int workers_for(int64_t bytes, int64_t pieces);
// Runs work(w) for w from 0 to count - 1, work(0) on the calling thread,
// and returns when all are done.
void on_workers(int count, const std::function<void(int)> &work);

#endif
