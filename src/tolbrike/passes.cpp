// SPDX-License-Identifier: MIT
// passes.cpp: the pass loop. Each pass fills the memory blocks from the
// input, sorts each block as soon as it is filled, and has the sorted
// blocks merged into one run file. Where the input is mapped, a block is
// filled with the sorted entries of its records instead, and the records
// stay in the input's pages until the run writer copies them into the run.
// The merge of the runs and the placement of the result follow as steps of
// their own (sort.cpp).
#include <algorithm>

#include "platform/blocks.h"
#include "platform/dos.h"
#include "tolbrike/account.h"
#include "tolbrike/order.h"
#include "tolbrike/progress.h"
#include "tolbrike/workers.h"

// Fills the blocks of one pass and sorts each. A pass that is not the last
// fills every block to its capacity; the last stops in the block where the
// input ends. Leaves current_block at the blocks used and num_read at the
// records in the last of them.
static void fill_blocks() {
  sort_size = 0;
  for (current_block = 0; current_block < num_blks; current_block++) {
    int64_t n = std::min(num_mem_recs - sort_size, num_recs_left);
    if (n <= 0)
      break;
    num_read = std::min(n, recs_blk);
    if (blocks_hold_entries) {
      const unsigned char *records = input_map + (num_recs - num_recs_left) * Rec_Size;
      progress_add(num_read * Rec_Size);
      heap_sort_entries(reinterpret_cast<sort_entry *>(data[current_block]), records, num_read,
                        Rec_Size, use_compare);
      sort_size += num_read;
      num_recs_left -= num_read;
      continue;
    }
    // A read that comes back short without an error means the input shrank
    // after it was measured: sorting what the block held before would write
    // stale records into the result.
    size_t got = dos_read(data[current_block], Rec_Size, num_read, sort_file);
    if (std::ferror(sort_file) || static_cast<int64_t>(got) < num_read)
      fail_why(EXIT_READ_FAILED, "Cannot read from data file.\n");
    progress_add(num_read * Rec_Size);
    heap_sort(data[current_block], num_read, Rec_Size, use_compare);
    sort_size += num_read;
    num_recs_left -= num_read;
  }
}

// The same on several threads: each takes the next block not yet taken,
// reads it from its place in the input and sorts it with its own tables, as
// one thread would sort it. A read that fails, or comes back short, ends
// the sort as in fill_blocks, once every thread is done.
static void fill_blocks_on(int count, int64_t blocks) {
  int64_t first = num_recs - num_recs_left;
  int64_t records = std::min(num_mem_recs, num_recs_left);
  int64_t next = 0;
  bool short_read = false;
  on_workers(count, [&](int w) {
    sort_tables *tables = w == 0 ? main_sort_tables() : &workers[w].tables;
    for (;;) {
      int64_t b = __atomic_fetch_add(&next, 1, __ATOMIC_RELAXED);
      if (b >= blocks || __atomic_load_n(&short_read, __ATOMIC_RELAXED))
        break;
      int64_t n = std::min(recs_blk, records - b * recs_blk);
      if (blocks_hold_entries) {
        const unsigned char *from = input_map + (first + b * recs_blk) * Rec_Size;
        progress_add(n * Rec_Size);
        heap_sort_entries(reinterpret_cast<sort_entry *>(data[b]), from, n, Rec_Size, use_compare);
        continue;
      }
      if (dos_read_at(data[b], Rec_Size, n, sort_file, (first + b * recs_blk) * Rec_Size) != n) {
        __atomic_store_n(&short_read, true, __ATOMIC_RELAXED);
        break;
      }
      progress_add(n * Rec_Size);
      heap_sort_with(tables, data[b], n, Rec_Size, use_compare);
    }
  });
  if (short_read)
    fail_why(EXIT_READ_FAILED, "Cannot read from data file.\n");
  // The stream goes on from where the threads stopped, for a pass of one.
  if (!blocks_hold_entries)
    dos_seek(sort_file, (first + records) * Rec_Size);
  current_block = blocks;
  num_read = records - (blocks - 1) * recs_blk;
  sort_size = records;
  num_recs_left -= records;
}

// Threads for a pass of the program's own comparators, by its size.
static int threads_for_fill(int64_t *blocks) {
  int64_t records = std::min(num_mem_recs, num_recs_left);
  *blocks = (records + recs_blk - 1) / recs_blk;
  if (!threads_may_order(use_compare))
    return 1;
  return workers_for(records * Rec_Size, *blocks);
}

// Fills the blocks of the next pass and sorts each, on the threads its
// size is worth.
static void fill_pass() {
  int64_t blocks;
  int threads = threads_for_fill(&blocks);
  if (threads > 1)
    fill_blocks_on(threads, blocks);
  else
    fill_blocks();
}

void fill_memory_pass() {
  num_recs_left = num_recs;
  plan_prefix(use_compare);
  blocks_hold_entries = true;
  fill_pass();
}

void end_memory_pass() {
  blocks_hold_entries = false;
  input_map = nullptr;
}

// What the mapped input lost under the pass, if anything.
enum input_loss {
  INPUT_WHOLE = 0,
  INPUT_SHRANK = 1,      // it is shorter now than it was, or was cut and written again
  INPUT_UNREADABLE = 2,  // a page of it could not be read, and reads as zeros
};

// A page past its new end was touched and read as zeros, or it is shorter
// now, its last page cut short where nothing faulted; or a page within it
// faulted all the same, which only a failed read of the disk makes.
// A file cut short and written again to its old length, between the
// touches, shows as pages that were gone: it has changed all the same, as
// its times say.
static input_loss input_lost() {
  if (!blocks_hold_entries)
    return INPUT_WHOLE;
  int64_t now = dos_length(sort_file);
  if (now >= 0 && now < file_size)
    return INPUT_SHRANK;
  if (!dos_input_lost())
    return INPUT_WHOLE;
  return dos_input_state() != DOS_INPUT_SAME ? INPUT_SHRANK : INPUT_UNREADABLE;
}

// The input is let go once the passes are done: the merge reads the runs,
// and the records of the runs kept in memory where they lie, in the
// mapping, which stays until the merge is done (end_input_records).
static void close_input() {
  blocks_hold_entries = false;
  if (kept_passes == 0) {
    dos_unmap_input();
    input_map = nullptr;
  } else {
    dos_input_closing();
  }
  dos_close(sort_file);
}

void end_input_records() {
  drop_kept_runs();
  dos_unmap_input();
  input_map = nullptr;
}

int run_passes() {
  int status = EXIT_SORTED;
  num_recs_left = num_recs;
  plan_prefix(use_compare);
  blocks_hold_entries = input_map != nullptr;
  account_phase(ACCOUNT_PASSES);
  for (j = 0; j < num_files && status == EXIT_SORTED; j++) {
    end_if_stopped();
    progress_pass(j);
    if (blocks_hold_entries)
      dos_advise_input((num_recs - num_recs_left) * Rec_Size,
                       std::min(num_mem_recs, num_recs_left) * Rec_Size);
    fill_pass();
    if (j < kept_passes) {
      keep_pass_run(current_file++, recs_blk, num_read, current_block);
    } else {
      status = write_file(current_file++, recs_blk, num_read, current_block, use_compare);
      if (status == EXIT_SORTED)
        account_run_written();
      if (blocks_hold_entries)
        dos_input_done((num_recs - num_recs_left - sort_size) * Rec_Size, sort_size * Rec_Size);
    }
    // A run written from records that were no longer there is of no use,
    // nor are the runs before it. A failed read ends the sort as it does
    // where the records are read: the runs before stay, this pass leaves
    // none.
    input_loss loss = input_lost();
    if (loss == INPUT_SHRANK) {
      close_input();
      return refuse_changed_input(DOS_INPUT_CHANGED);
    }
    if (loss == INPUT_UNREADABLE) {
      char name[MAX_NAME + 1];
      run_name(name, current_file - 1);
      if (run_in_memory(current_file - 1))
        drop_kept_run(current_file - 1);
      else
        dos_remove(name);
      fail_why(EXIT_READ_FAILED, "Cannot read from data file.\n");
    }
  }
  // Records appended while the sort ran are not in the runs; placing the
  // result would lose them, and the runs are of no use.
  if (status == EXIT_SORTED && dos_grew(sort_file, file_size)) {
    close_input();
    return refuse_changed_input(DOS_INPUT_GREW);
  }
  close_input();
  if (status != EXIT_SORTED)
    say_why("Could not write data to temporary sort files.  Aborting sort.\n");
  return status;
}

// After a merge step that read records where they lie in the mapped
// input: a page of it that was gone read as zeros, and what the step wrote
// may not stand. The input changed (5 after the message, the runs
// removed), or a page could not be read from the disk (the read error,
// status 5); 0 when every page was there.
int check_input_records() {
  if (input_map == nullptr || !dos_input_lost())
    return EXIT_SORTED;
  int state = dos_input_state();
  if (state != DOS_INPUT_SAME)
    return refuse_changed_input(state);
  fail_why(EXIT_READ_FAILED, "Cannot read from data file.\n");
}

void reset_pass_counters() {
  num_recs_left = j = current_block = num_read = current_file = 0;
  blocks_hold_entries = false;
}
