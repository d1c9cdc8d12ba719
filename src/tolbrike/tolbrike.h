// tolbrike.h: the shared state of the sort and the operations that pass it
// between the concerns of the program. Every global is defined here, once,
// with its meaning and range; each is written by one concern and read by
// the others, as the comments say.
#ifndef TOLBRIKE_H
#define TOLBRIKE_H

#include <cstdint>
#include <cstdio>

#include "comp/comp.h"
#include "tolbrike/choices.h"

// Exit statuses of the program. Scripts read them, so the numbers are fixed.
enum exit_status {
  EXIT_SORTED = 0,        // sorted, or fewer than two records (nothing to do)
  EXIT_USAGE = 1,         // command line rejected; the usage screen was shown
  EXIT_NO_MEMORY = 2,     // a memory block could not be had, or the plan cannot work
  EXIT_CANNOT_OPEN = 3,   // the input, a run file or a named place cannot be used
  EXIT_WRITE_FAILED = 4,  // a write to a run file failed
  EXIT_READ_FAILED = 5,   // a read from the input or from a run file failed
  EXIT_BAD_SIZE = 6,      // the input is not a whole number of records
  EXIT_NOT_PLACED = 7,    // sorted, but the result could not be put under the target name
};

// Longest name the program takes for a file or directory: the Linux limit.
constexpr int MAX_NAME = 4095;
// Room a run-file name needs after the merge directory ("TOLBRIKE." and the
// run number); -M values are refused when they leave less than this.
constexpr int RUN_NAME_ROOM = 20;
// Most bytes one memory block may take.
constexpr int64_t BLOCK_BYTES = 65000;
// Budgets below this many bytes get blocks of a third of the budget.
constexpr int64_t SMALL_BUDGET = 140000;
// Bytes the plan holds back from the free-memory report, besides one
// record, for the scratch record and the small tables of the run writer and
// merge. The platform's own working memory (stream buffers, the heap sort's
// tables, a directory listing) is held back from the report before it.
constexpr int64_t MEMORY_RESERVE = 5000;
// Most runs merged in one merge step.
constexpr int MAX_FAN_IN = 16;
// Most sort keys on one command line.
constexpr int MAX_KEYS = 40;
// Most blocks for which the run writer scans the heads one by one; above it
// a selection tree finds the smallest head.
constexpr int64_t SCAN_BLOCKS = 50;

// ---- Run settings, written by the command line only ----

// Name of the input file as given (upper-cased), at most MAX_NAME characters.
inline char File_Name[MAX_NAME + 1];
// Name the sorted result is placed under; the input's name by default.
inline char Target_Name[MAX_NAME + 1];
// Directory for the run files: empty (the current directory) or ending in a
// colon or a backslash; at most MAX_NAME - RUN_NAME_ROOM characters.
inline char Merge_Dir[MAX_NAME + 1];
// Record length in bytes, 1 to 32767 once accepted; 0 until an -L is read.
inline short Rec_Size;
// 1 when -S silenced the messages after the command line, else 0.
inline short Suppress;

// ---- Sort key table, filled by the command line, fixed afterwards ----

// Entry k: start position (from 0) and length in bytes of key k, with
// start + length <= Rec_Size. Entry 0 is the most significant key. The
// command line fills at most MAX_KEYS entries; the one after them is room
// for tolbrike-cluster's last key, the record's place in the input.
inline short Sort_Fields[MAX_KEYS + 1][2];
// Entry k: 'A' when key k ascends, 'D' when it descends.
inline char Sort_Type[MAX_KEYS + 1];
// Keys in use, 0 to MAX_KEYS (one more in tolbrike-cluster); 0 sorts by
// whole records.
inline short Num_Sort_Fields;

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

// ---- Pass loop counters ----

// Records of the input not yet read.
inline int64_t num_recs_left;
// Passes done, 0 to num_files.
inline int64_t j;
// Block being filled; once a pass stops filling, the blocks used in it.
inline int64_t current_block;
// Records read into the block just filled; once a pass stops filling, the
// records in the last block used.
inline int64_t num_read;
// Run number of the next run the passes write; 0 when the process starts.
inline int64_t current_file;

// ---- Operations ----

// Command line (args.cpp).
short invalidate_args(int argc, char **argv);
short decimal_value(const char *text);
void show_usage();

// Key comparison (keys.cpp).
short field_compare(const unsigned char *a, const unsigned char *b, short len);

// The sort of an accepted command line, to its exit status; and its middle,
// from the memory plan to one run, whose name it leaves in `result`: 0, or
// the status of a failed pass or merge (sort.cpp).
int sort_records(const sort_choices &choices);
int sort_to_run(progress_wish progress, char *result);
// Puts every global of the sort back to its value at process start.
void reset_sort_state();

// Start-up and memory plan (startup.cpp).
void open_input();
void remember_input();
void check_places();
void guard_sort();
void measure_input();
bool sorting_in_place();
void check_whole_records();
void make_plan();
void reserve_files();
int reserve_widest_merge(int64_t more);
int plan_memory(uint64_t free_report);
// The message of a plan that plan_memory refused, in text[0..room-1].
const char *plan_refusal_text(int refusal, char *text, size_t room);
void allocate_blocks();
void free_blocks();
int64_t block_capacity(int64_t block);

// Why plan_memory refuses a plan; 0 when the plan works.
enum plan_refusal {
  PLAN_WORKS = 0,
  PLAN_NO_BUDGET = 1,       // the budget is zero or less
  PLAN_RECORD_TOO_BIG = 2,  // a block could not hold one record
  PLAN_TWO_BLOCKS = 3,      // two blocks cannot merge several runs
};

// Pass loop (passes.cpp).
int run_passes();

// Heap sort of one block (heapsort.cpp).
void heap_sort(unsigned char *block, int64_t count, short len, comparator cmp);
void make_heap(unsigned char *block, int64_t count, short len, comparator cmp);
void adjust(unsigned char *block, int64_t i, int64_t n, short len, comparator cmp);
bool allocate_sort_tables(int64_t records, short len);
void free_sort_tables();
// The heap sort's working tables: an entry (key prefix and record) and a
// record's room for each record of the largest block they serve.
struct sort_entry;
struct sort_tables {
  sort_entry *entries;
  unsigned char *sorted_records;
  int64_t records;  // records the tables have room for
  int64_t bytes;    // bytes of sorted_records
};
sort_tables *main_sort_tables();
bool take_sort_tables(sort_tables *t, int64_t records, short len);
void drop_sort_tables(sort_tables *t);
int64_t sort_table_bytes(int64_t records, short len);
bool heap_sort_with(sort_tables *t, unsigned char *block, int64_t count, short len,
                    comparator cmp);

// Run files: their names and records (runs.cpp), the run writer
// (runwrite.cpp) and its selection tree (tournament.cpp).
void run_name(char *name, int64_t run);
bool is_run_name(const char *name);
bool put_record(const unsigned char *record, FILE *out);
int write_file(int64_t run, int64_t per_block, int64_t in_last, int64_t blocks,
               comparator cmp);
int write_by_tree(FILE *out, int64_t *pos, int64_t per_block, int64_t in_last, int64_t blocks,
                  comparator cmp);

// Where the records of a run go: the run's stream, one record at a time
// (buffer null), or a thread's buffer, written at its place in the run
// whenever it is full. A sink of the second kind stops writing once
// `failed` is set, by it or by another thread writing the same run.
struct run_sink {
  FILE *file;              // the run
  unsigned char *buffer;   // room for `room` records, or nullptr
  int64_t room;            // records the buffer holds, 1 or more
  int64_t held;            // records in the buffer now
  int64_t offset;          // byte of the run where the buffer's first record goes
  int64_t done;            // bytes of the slice written, all of them in order
  bool *failed;            // shared by the sinks of one run; may be nullptr
};
run_sink stream_sink(FILE *file);
run_sink slice_sink(FILE *file, unsigned char *buffer, int64_t room, int64_t offset,
                    bool *failed);
bool sink_put(run_sink &sink, const unsigned char *record);
bool sink_flush(run_sink &sink);
int64_t whole_prefix(const run_sink *sinks, const int64_t *bytes, int count);
void warm_slice(run_sink &sink, int64_t bytes);

// The run writer's list of records in group order (tournament.cpp), and one
// slice of a pass written by the selection tree.
struct listed_record;
listed_record *take_list(int64_t records);
void drop_list(listed_record *list);
listed_record *list_at(listed_record *list, int64_t records);
int write_slice_by_tree(run_sink &out, int64_t *pos, const int64_t *end, int64_t blocks,
                        listed_record *list, comparator cmp);

// Run merge and result placement (merge.cpp, place.cpp).
int merge_files(int64_t first, int64_t last, comparator cmp, char *result);
// Runs a merge step takes of the `pending` runs not yet merged: at most
// MAX_FAN_IN, and at most one fewer than the blocks.
int64_t step_runs(int64_t pending);
int place_result(const char *result);
int place_result_file(int fd, const char *host);
int place_copy_of_input();
int refuse_changed_input(int state);

// Called by fail, when set, before the process ends: a front end that
// runs beside other processes tells them first.
inline void (*before_fail)(int status);
// Which of several failures a step ends with, where threads or ranks each
// report one (count statuses, 0 for none): the failure that ends the
// process (no memory, a file that cannot be opened, a failed read) before
// one that is reported (a failed write, a result not placed), and among
// those alike the one of the first slice or rank, as one thread writing
// the slices in order would have met it first. 0 when none failed.
int first_failure(const int *status, int count);
// A message after the command line: printed unless -S was given.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Ends the process at once with a status, after a message unless -S.
[[noreturn]] void fail(int status, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

#endif
