// SPDX-License-Identifier: MIT
// startup.cpp: from an accepted command line to the first pass. Opens and
// measures the input, refuses names and places the sort cannot safely use,
// and makes the memory plan: how many records a pass holds, spread over
// blocks of at most 65000 bytes, and how many passes the input needs.
// Every end here comes before any file is written.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/blocks.h"
#include "platform/dos.h"
#include "platform/guard.h"
#include "platform/placement.h"
#include "tolbrike/account.h"
#include "tolbrike/order.h"
#include "tolbrike/tolbrike.h"
#include "tolbrike/workers.h"

// The program's own messages name a file by the host path it maps to.
static const char *shown(const char *dos, char *buffer) {
  dos_show_name(dos, false, buffer, DOS_SHOWN_ROOM);
  return buffer;
}

void open_input() {
  char *name = dos_shown_room(0);
  if (dos_name_state(File_Name) == DOS_NAME_AMBIGUOUS)
    fail(EXIT_CANNOT_OPEN, "Cannot tell which file %s means: several names differ from it only in case.\n",
         shown(File_Name, name));
  sort_file = dos_open_read(File_Name);
  if (sort_file == nullptr)
    fail_why(EXIT_CANNOT_OPEN, "Cannot open input file.\n");
  file_size = dos_file_size(sort_file);
  // Provoke with -F/proc/version: a file that says it holds nothing, and
  // holds a line; sorted as empty, it would be reported sorted.
  if (file_size == DOS_SIZE_UNKNOWN)
    fail_why(EXIT_CANNOT_OPEN, "Cannot open input file.\n");
  if (file_size < 0)
    fail_why(EXIT_CANNOT_OPEN, "Input file %s is not a regular file.\n", shown(File_Name, name));
}

// The input is watched from its measurement until the result replaces it.
void remember_input() {
  dos_remember_input(File_Name, sort_file);
}

// Why a name could not be mapped to one host path, after a colon.
static const char *unmapped(int state) {
  if (state == DOS_NAME_FOREIGN_LINK)
    return "it is another user's link in a directory that every user may write";
  return state == DOS_NAME_TOO_LONG ? "its path is too long"
                                    : "a directory on its way cannot be listed";
}

// The target and the merge directory are checked before the sort reads a
// record: a sort of many gigabytes should not fail at its very end because
// the target's directory was missing. The target is mapped here, once, for
// the whole sort. A sort also removes what a killed one left in flight
// beside the target (`sweep`); tolbrike-plan, which writes nothing, checks
// alone.
void check_places(bool sweep) {
  char *name = dos_shown_room(0);
  char *run = dos_shown_room(1);
  const char *merge_dir = Merge_Dir;
  int target = dos_pin_target(Target_Name);
  if (target == DOS_NAME_AMBIGUOUS)
    fail(EXIT_CANNOT_OPEN, "Cannot tell which file %s means: several names differ from it only in case.\n",
         shown(Target_Name, name));
  if (target != DOS_NAME_OK)
    fail_why(EXIT_CANNOT_OPEN, "Cannot create target file %s: %s.\n", shown(Target_Name, name),
         unmapped(target));
  int merge = dos_name_state(merge_dir);
  if (merge == DOS_NAME_AMBIGUOUS)
    fail(EXIT_CANNOT_OPEN, "Cannot tell which directory %s means: several names differ from it only in case.\n",
         shown(merge_dir, name));
  if (merge != DOS_NAME_OK)
    fail_why(EXIT_CANNOT_OPEN, "Cannot use %s as the merge directory: %s.\n", shown(merge_dir, name),
         unmapped(merge));
  if (dos_check_directory(merge_dir) != 0)
    fail_why(EXIT_CANNOT_OPEN, "Cannot use %s as the merge directory: %s.\n", shown(merge_dir, name),
         dos_error_text());
  // Provoke with -T/dev/null: a device is never replaced by a file.
  if (dos_check_target() != 0)
    fail_why(EXIT_CANNOT_OPEN, "Cannot create target file %s: %s.\n", shown(Target_Name, name),
         dos_error_text());
  if (sweep)
    dos_sweep_beside_target();
  // The passes would overwrite such a file, and the merge delete it: by its
  // name (-FTOLBRIKE.000 in the current directory), or through a link.
  if (is_run_name(File_Name) && dos_in_directory(File_Name, merge_dir))
    fail(EXIT_CANNOT_OPEN, "Input file %s has the name of a temporary file of the sort.\n",
         shown(File_Name, name));
  if (is_run_name(Target_Name) && dos_in_directory(Target_Name, merge_dir))
    fail(EXIT_CANNOT_OPEN, "Target file %s has the name of a temporary file of the sort.\n",
         shown(Target_Name, name));
  if (dos_same_as_entry(File_Name, merge_dir, is_run_name, run, DOS_SHOWN_ROOM))
    fail(EXIT_CANNOT_OPEN, "Input file %s is the temporary file %s of the sort.\n",
         shown(File_Name, name), run);
  if (dos_same_as_entry(Target_Name, merge_dir, is_run_name, run, DOS_SHOWN_ROOM))
    fail(EXIT_CANNOT_OPEN, "Target file %s is the temporary file %s of the sort.\n",
         shown(Target_Name, name), run);
}

// From here on the merge directory is this sort's alone, and, with the
// program's stop handler, a stop signal removes the run files the sort has
// made.
void guard_sort(bool stop_handler) {
  char *name = dos_shown_room(0);
  if (guard_lock_directory(Merge_Dir) != 0)
    fail_why(EXIT_CANNOT_OPEN, "Cannot lock merge directory %s: %s.\n",
         Merge_Dir[0] != '\0' ? shown(Merge_Dir, name) : "(the current directory)",
         dos_error_text());
  if (stop_handler)
    guard_catch_signals();
}

void measure_input() {
  num_recs = file_size / Rec_Size;
  account_input_size(file_size, num_recs, Rec_Size);
}

// Whether the target is the input itself, by any name.
bool sorting_in_place() {
  return dos_same_file(File_Name, Target_Name);
}

void check_whole_records() {
  if (num_recs * Rec_Size != file_size)
    fail(EXIT_BAD_SIZE, "Data file size indicates that %u for a record size is incorrect.\n",
         static_cast<unsigned>(Rec_Size));
}

// A block's bytes beyond its entries: its pointer, and its rounding up to
// a cache line (blocks.cpp).
static constexpr int64_t BLOCK_OVERHEAD = 8 + 64;

// Rounds a quotient of two positive counts up, without forming a + b - 1,
// which overflows for an input near 2^63 bytes.
static int64_t ceiling(int64_t a, int64_t b) {
  return a / b + (a % b != 0);
}

// The plan for the free-memory report F, from Rec_Size and num_recs. The
// budget holds back one record and a reserve for the scratch record, the
// stream buffers and the small tables. A budget below 140000 bytes gets
// blocks of a third of it, so that even a small budget has the three
// blocks a merge needs; from 140000 on, blocks are 65000 bytes. The blocks
// hold a pass: all of the input if it fits, or as much of it as the budget.
int plan_memory_of(int64_t records, uint64_t free_report) {
  num_recs = records;
  return plan_memory(free_report);
}

// The input closed, where a front end reads it through a descriptor of its
// own from here on (the cluster's rank 0).
void close_input_file() {
  dos_close(sort_file);
  sort_file = nullptr;
}

int64_t plan_block_limit() {
  return mem_free < SMALL_BUDGET ? mem_free / 3 : BLOCK_BYTES;
}

int plan_memory(uint64_t free_report) {
  int64_t report = free_report > INT64_MAX ? INT64_MAX : static_cast<int64_t>(free_report);
  mem_free = report - Rec_Size - MEMORY_RESERVE;
  if (mem_free <= 0)
    return PLAN_NO_BUDGET;
  int64_t block_limit = plan_block_limit();
  num_mem_recs = std::min(mem_free / Rec_Size, num_recs);
  recs_blk = block_limit / Rec_Size;
  if (recs_blk == 0)
    return PLAN_RECORD_TOO_BIG;
  num_blks = ceiling(num_mem_recs, recs_blk);
  num_files = ceiling(num_recs, num_mem_recs);
  // A merge step writes through block 0 and reads a run into each other
  // block, so merging several runs needs at least two more blocks.
  if (num_blks < 3 && num_files > 1)
    return PLAN_TWO_BLOCKS;
  return PLAN_WORKS;
}

const char *plan_refusal_text(int refusal, char *text, size_t room) {
  switch (refusal) {
  case PLAN_NO_BUDGET:
    std::snprintf(text, room, "Not enough free memory to sort.\n");
    break;
  case PLAN_RECORD_TOO_BIG:
    std::snprintf(text, room, "Not enough free memory for a block of records of %d bytes.\n", Rec_Size);
    break;
  default:
    std::snprintf(text, room, "Not enough free memory to merge: the sort needs three blocks of %lld records.\n",
                  static_cast<long long>(recs_blk));
  }
  return text;
}

void make_plan() {
  int refusal = plan_memory(dos_free_memory());
  char text[160];
  if (refusal != PLAN_WORKS)
    fail(EXIT_NO_MEMORY, "%s", plan_refusal_text(refusal, text, sizeof text));
  account_plan(num_files, num_mem_recs * Rec_Size);
}

std::vector<schedule_step> schedule_merge(int64_t first, int64_t last, const std::vector<int64_t> &records,
                                       int64_t fan_in) {
  std::vector<schedule_step> steps;
  std::vector<int> level(records.size(), 0);
  std::vector<int64_t> held(records);
  int64_t low = first, high = last;
  while (low < high) {
    high++;
    int64_t n = std::min(high - low, fan_in);
    schedule_step step{low, n, high, 0, 0};
    for (int64_t k = low; k < low + n; k++) {
      step.level = std::max(step.level, level[k - first] + 1);
      step.records += held[k - first];
    }
    level.push_back(step.level);
    held.push_back(step.records);
    steps.push_back(step);
    low += n;
  }
  return steps;
}

// The merge's steps, played out on their run numbers once the plan is
// made: each step writes the next number, until one run is left, the one
// that becomes the target where the sort places its result.
void plan_result_run(bool placed) {
  std::vector<int64_t> records(static_cast<size_t>(num_files), num_mem_recs);
  if (num_files > 0)
    records.back() = num_recs - (num_files - 1) * num_mem_recs;
  merge_schedule = schedule_merge(0, num_files - 1, records, merge_fan_in());
  int64_t last = merge_schedule.empty() ? 0 : merge_schedule.back().output;
  result_run = placed ? last : -1;
}

// Files the placement has open at once: the result and its copy.
static constexpr int64_t PLACEMENT_FILES = 2;

static const char FILE_LIMIT_TEXT[] =
    "Not enough files may be open: the sort needs %lld more at once, and the limit (ulimit -n) is %lld.\n";

// A merge step has each of its runs open and its output: the limit of open
// files is checked now, not after the passes have been written. Provoke
// with ulimit -n 12 and a sort of sixteen passes.
void reserve_files() {
  int64_t fan_in =
      num_files > 1 ? std::min({num_files, static_cast<int64_t>(MAX_FAN_IN), num_blks - 1}) : 0;
  int64_t need = std::max(fan_in + 1, PLACEMENT_FILES);
  int64_t limit = guard_reserve_files(need);
  if (limit != 0)
    fail(EXIT_CANNOT_OPEN, FILE_LIMIT_TEXT, static_cast<long long>(need), static_cast<long long>(limit));
}

// The same for a front end that must know before its plan is made: room
// for the widest merge and the placement. 0, or 3 after the message.
int reserve_widest_merge(int64_t more) {
  int64_t need = MAX_FAN_IN + 1 + PLACEMENT_FILES + more;
  int64_t limit = guard_reserve_files(need);
  if (limit == 0)
    return EXIT_SORTED;
  say(FILE_LIMIT_TEXT, static_cast<long long>(need), static_cast<long long>(limit));
  return EXIT_CANNOT_OPEN;
}

// ---- A pass over records that lie in memory already ----
// A front end that has the records in memory (tolbrike-cluster, the
// records a rank received) sorts them as the passes sort a mapped input,
// in one pass: blocks of BLOCK_BYTES of records, each holding their sorted
// entries, merged by the run writer's selection tree through its list.

// Records of such a pass in one block.
static int64_t memory_pass_block() {
  return std::max<int64_t>(1, BLOCK_BYTES / Rec_Size);
}


int64_t memory_pass_room(int64_t budget) {
  int64_t per_block = memory_pass_block();
  // Each record, its entry, and its entry in the run writer's list, which
  // is as large.
  int64_t block_bytes = per_block * (Rec_Size + 2 * static_cast<int64_t>(sizeof(sort_entry))) + BLOCK_OVERHEAD;
  return budget > 0 ? budget / block_bytes * per_block : 0;
}

void plan_memory_pass(const unsigned char *records, int64_t count) {
  num_recs = num_mem_recs = count;
  file_size = count * Rec_Size;
  recs_blk = memory_pass_block();
  num_blks = ceiling(count, recs_blk);
  num_files = 1;
  result_run = -1;
  input_map = records;
  account_plan(num_files, num_mem_recs * Rec_Size);
  account_input(true);
}

// Records block k has room for: recs_blk, but the last block takes what is
// left of a pass, between 1 and recs_blk.
int64_t block_capacity(int64_t block) {
  return block < num_blks - 1 ? recs_blk : num_mem_recs - (num_blks - 1) * recs_blk;
}

// The passes sort the input where it lies when it can be mapped: the page
// cache holds its records already, and a copy of them would cost more fresh
// memory than the sort itself takes time. The blocks then hold the sorted
// entries, 16 bytes a record, so records shorter than that are read into
// the blocks as before; and so are the records of a comparator the program
// does not know, which sorts the records themselves. The plan is the same
// either way.
//
// A mapping takes address space, which ulimit -v counts as it counts the
// blocks: an input is mapped only where the blocks of the plan, at their
// full size, still fit beside it, so that the plan works either way.
//
// The pages of a mapped pass stay in the page cache while its run is
// written, in the order of the records' keys: where they cannot all stay
// beside the pass's entries (a memory cgroup charges them to the sort, or
// the machine has not the room), the kernel would take them back and read
// them again for every few records, and a sort of seconds would never end.
// The records are read into the blocks instead. The plan is the same.
void map_input(const sort_choices &choices) {
  input_map = nullptr;
  account_input(false);
  if (choices.read_records || Rec_Size < static_cast<short>(sizeof(sort_entry)) ||
      (use_compare != compare && use_compare != field_compare))
    return;
  // Beside them stand the threads' own memory, which a cgroup charges
  // too, a few megabytes each.
  uint64_t threads = static_cast<uint64_t>(std::min(dos_cpu_count(), dos_cache_threads()));
  uint64_t pass = static_cast<uint64_t>(num_mem_recs) * (Rec_Size + sizeof(sort_entry)) + threads * (4u << 20);
  if (dos_resident_memory() < pass)
    return;
  input_map = dos_map_input(sort_file, num_recs * Rec_Size);
  uint64_t full_blocks = static_cast<uint64_t>(num_mem_recs) * Rec_Size + MEMORY_RESERVE;
  if (input_map != nullptr && dos_free_memory() < full_blocks) {
    dos_unmap_input();
    input_map = nullptr;
  }
  account_input(input_map != nullptr);
}

// The workers of every CPU the machine gives the process must still fit
// beside the kept runs, whatever the count of threads this sort asks for,
// so that the choice, and so the files a failure leaves, is the same for
// every thread count: fewer passes keep their runs where they would not.
static void leave_room_for_workers() {
  int cpus = std::min(dos_cpu_count(), MAX_THREADS);
  while (kept_passes > 0 && !workers_fit(kept_passes, cpus))
    kept_passes--;
}

// ---- Runs kept in memory ----
// A pass over a mapped input holds only the entries of its records, and a
// run written from them would be read again by the merge. Where memory
// has room, the first passes keep their sorted blocks of entries in place
// of their runs instead (kept.cpp), and the merge reads the records where
// they lie: all of the passes where every record's entry fits the budget
// and the whole input can stay in the page cache, or as many as fit, the
// others writing their runs through one set of blocks that they share.
// The passes and the merge steps are the plan's either way, and so is
// every byte the sort writes; the choice depends on the plan and on the
// machine, never on the threads.
void plan_kept_runs(const sort_choices &choices) {
  kept_passes = 0;
  if (input_map == nullptr || num_files < 2 || !choices.keep_runs)
    return;
  int64_t entry = static_cast<int64_t>(sizeof(sort_entry));
  int64_t resident = static_cast<int64_t>(std::min<uint64_t>(dos_resident_memory(), INT64_MAX));
  // The budget, or less where the mapping of the input took some of it (an
  // address-space limit, ulimit -v, counts the mapping as it counts the
  // blocks).
  uint64_t now = dos_free_memory();
  int64_t budget = std::min<int64_t>(mem_free, now > INT64_MAX ? INT64_MAX : static_cast<int64_t>(now) - Rec_Size -
                                                                                   MEMORY_RESERVE);
  int64_t all = num_recs * entry + num_files * num_blks * BLOCK_OVERHEAD;
  if (all <= budget && file_size + all <= resident) {
    kept_passes = num_files;
    leave_room_for_workers();
    return;
  }
  // K kept passes and the blocks of the pass being sorted; the records of
  // each of them in the page cache beside their entries.
  int64_t pass = num_mem_recs * entry + num_blks * BLOCK_OVERHEAD;
  int64_t stretch = num_mem_recs * Rec_Size;
  int64_t by_budget = budget / pass - 1;
  int64_t by_cache = resident / (pass + stretch) - 1;
  kept_passes = std::clamp<int64_t>(std::min(by_budget, by_cache), 0, num_files - 1);
  leave_room_for_workers();
}

// Whether the blocks have room for entries only, not for records.
static bool blocks_of_entries;

// Each block is an allocation of its own, never one large buffer, with
// `bytes` bytes for each record of the plan it holds, for a pass of
// `records` records (the blocks past them are left unallocated). What is
// allocated before a failure is left for the end of the process to free.
static void allocate_block_room(int64_t bytes, int64_t records = num_mem_recs) {
  sort_size = records;
  for (i = 0; i < num_blks; i++) {
    data[i] = nullptr;
    if (sort_size <= 0)
      continue;
    data[i] = static_cast<unsigned char *>(alloc_block(bytes * std::min(sort_size, recs_blk)));
    if (data[i] == nullptr)
      fail(EXIT_NO_MEMORY, "Couldn't allocate memory block.\n");
    sort_size -= recs_blk;
  }
}

// Blocks that hold entries take 16 bytes a record, not the record's length:
// the memory is taken where it is touched, and the entries of 65000-byte
// blocks would otherwise share every huge page with the room of records
// that never come.
void allocate_blocks() {
  item = static_cast<unsigned char *>(std::malloc(Rec_Size));
  data = static_cast<unsigned char **>(std::calloc(std::max<int64_t>(num_blks, SCAN_BLOCKS), sizeof *data));
  if (item == nullptr || data == nullptr)
    fail(EXIT_NO_MEMORY, "Couldn't allocate memory block.\n");
  blocks_of_entries = input_map != nullptr;
  allocate_block_room(blocks_of_entries ? static_cast<int64_t>(sizeof(sort_entry)) : Rec_Size);
  // Entries are sorted in the blocks themselves; records need the tables.
  if (input_map == nullptr && !allocate_sort_tables(recs_blk, Rec_Size))
    fail(EXIT_NO_MEMORY, "Couldn't allocate memory block.\n");
}

// A pass that kept its run leaves its blocks to the run: the next pass
// gets blocks of its own, for the records it holds, and where it writes
// its run, for the records any pass after it holds.
void renew_blocks(int64_t next_pass) {
  allocate_block_room(static_cast<int64_t>(sizeof(sort_entry)), pass_room(next_pass));
}

int64_t pass_records(int64_t pass) {
  return pass < num_files - 1 ? num_mem_recs : num_recs - (num_files - 1) * num_mem_recs;
}

// A pass that keeps its run has blocks for its own records; the passes
// after the kept ones share a set, which holds a whole pass but for the
// last pass alone.
int64_t pass_room(int64_t pass) {
  return pass < kept_passes || pass == num_files - 1 ? pass_records(pass) : num_mem_recs;
}

// Blocks a merge reads its runs through: its output and every input of
// the widest step on every worker; the others' records are spent.
static int64_t merge_blocks() {
  return std::min<int64_t>(num_blks, static_cast<int64_t>(worker_count) * MAX_FAN_IN + 1);
}

// A merge that reads its runs into the blocks, a block's capacity of
// records at a time (where they cannot be mapped): blocks that held
// entries, or that went before a merge that would have mapped its runs,
// are taken again with the room of their records, which the plan counted
// all along; as many as the merge reads through.
void ready_blocks_for_merge() {
  if (!blocks_of_entries && data[0] != nullptr)
    return;
  for (i = 0; i < num_blks; i++)
    free_block(data[i]);
  blocks_of_entries = false;
  allocate_block_room(Rec_Size, merge_blocks() * recs_blk);
}

// The merge of records read into the blocks keeps those it reads through.
void keep_merge_blocks() {
  for (i = merge_blocks(); i < num_blks; i++) {
    free_block(data[i]);
    data[i] = nullptr;
  }
}

// A merge that reads its runs where they lie needs no blocks.
void free_pass_blocks() {
  for (i = 0; data != nullptr && i < num_blks; i++) {
    free_block(data[i]);
    data[i] = nullptr;
  }
}

// The blocks go back once the runs are merged: the placement needs none.
void free_blocks() {
  for (i = 0; i < num_blks; i++)
    free_block(data[i]);
  free_sort_tables();
  std::free(data);
  std::free(item);
  data = nullptr;
  item = nullptr;
}

void reset_plan() {
  sort_file = nullptr;
  input_map = nullptr;
  result_run = -1;
  kept_passes = 0;
  blocks_of_entries = false;
  use_compare = nullptr;
  mem_free = file_size = num_recs = num_mem_recs = recs_blk = num_blks = num_files = 0;
  item = nullptr;
  data = nullptr;
  sort_size = i = 0;
  merge_schedule.clear();
}
