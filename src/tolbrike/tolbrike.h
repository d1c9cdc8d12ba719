// SPDX-License-Identifier: MIT
// tolbrike.h: the shared state of the sort and the operations that pass it
// between the concerns of the program. Each global is defined once, with
// its meaning and range, in the header of the concern that writes it
// (args.h, plan.h, passes.h; the key prefixes in order.h, the threads in
// workers.h, the progress in progress.h), and gathered here for the
// readers.
#ifndef TOLBRIKE_H
#define TOLBRIKE_H

#include <cstdint>
#include <cstdio>
#include <vector>

#include "comp/comp.h"
#include "tolbrike/args.h"
#include "tolbrike/choices.h"
#include "tolbrike/design.h"
#include "tolbrike/passes.h"
#include "tolbrike/plan.h"
#include "tolbrike/runname.h"

// ---- Operations ----

// Command line (args.cpp): read into a job (sort.h), or, for a front end
// that only reads it, into the settings.
struct sort_job;
short read_command_line(int argc, char **argv, sort_job *job);
short invalidate_args(int argc, char **argv);
short decimal_value(const char *text);
// Whether -M's value fits as the merge directory: false, after the
// message, when it is too long.
bool merge_dir_fits(const char *value);
void show_usage();

// Key comparison (keys.cpp).
short field_compare(const unsigned char *a, const unsigned char *b, short len);

// The sort of an accepted command line, to its exit status; and its middle,
// from the memory plan to one run, whose name it leaves in `result`: 0, or
// the status of a failed pass or merge (sort.cpp).
int sort_records(const sort_choices &choices);
int sort_to_run(const sort_choices &choices, char *result);
// Puts every global of the sort back to its value at process start.
void reset_sort_state();

// Start-up and memory plan (startup.cpp).
void open_input();
void remember_input();
void check_places(bool sweep);
void guard_sort(bool stop_handler);
void measure_input();
bool sorting_in_place();
void check_whole_records();
void make_plan();
void plan_result_run(bool placed);
void reserve_files();
void map_input(const sort_choices &choices);
void plan_kept_runs(const sort_choices &choices);
int reserve_widest_merge(int64_t more);
int plan_memory(uint64_t free_report);
// The same for `records` records, which the plan takes as the input's.
int plan_memory_of(int64_t records, uint64_t free_report);
void close_input_file();
// Most bytes a block of the plan holds, from its budget.
int64_t plan_block_limit();
// The message of a plan that plan_memory refused, in text[0..room-1].
const char *plan_refusal_text(int refusal, char *text, size_t room);
void allocate_blocks();
void ready_blocks_for_merge();
void renew_blocks(int64_t next_pass);
// The records of pass `pass`, and the records its blocks must hold.
int64_t pass_records(int64_t pass);
int64_t pass_room(int64_t pass);
void free_pass_blocks();
void keep_merge_blocks();
void free_blocks();
int64_t block_capacity(int64_t block);
// A pass over records that lie in memory already, of Rec_Size bytes: the
// most records `budget` bytes hold with the pass's tables, and the plan of
// one pass over `count` of them (1 or more) at `records`, which stand
// for the mapped input until end_memory_pass.
int64_t memory_pass_room(int64_t budget);
void plan_memory_pass(const unsigned char *records, int64_t count);

// Why plan_memory refuses a plan; 0 when the plan works.
enum plan_refusal {
  PLAN_WORKS = 0,
  PLAN_NO_BUDGET = 1,       // the budget is zero or less
  PLAN_RECORD_TOO_BIG = 2,  // a block could not hold one record
  PLAN_TWO_BLOCKS = 3,      // two blocks cannot merge several runs
};

// Pass loop (passes.cpp). A front end whose records lie in memory already
// sorts them as one pass over a mapped input: with num_recs of them at
// input_map, a plan of one pass and its blocks allocated, fill_memory_pass
// leaves each block sorted, as entries, and the pass's counters as the run
// writer reads them (current_block blocks, num_read in the last);
// end_memory_pass lets the records go again.
int run_passes();
void fill_memory_pass();
void end_memory_pass();
// Once the merge is done, the records kept where they lie are let go with
// the input's mapping; and after a merge step that read them, whether the
// input was whole: 0, or 5 after the message.
void end_input_records();
int check_input_records();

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
void heap_sort_entries(sort_entry *entries, const unsigned char *records, int64_t count,
                       short len, comparator cmp);

// Run files: their names and records (runs.cpp), the run writer
// (runwrite.cpp) and its selection tree (tournament.cpp).
void run_name(char *name, int64_t run);
bool put_record(const unsigned char *record, FILE *out);
int write_file(int64_t run, int64_t per_block, int64_t in_last, int64_t blocks,
               comparator cmp);

// Where the records of a run go: the run's stream, one record at a time
// (buffer null), or a thread's buffer, written at its place in the run
// whenever it is full. A sink of the second kind stops writing once
// `failed` is set, by it or by another thread writing the same run. A
// front end that writes the records into a file of its own (the cluster's
// result) has a sink of the second kind on a descriptor, which keeps only
// the first `kept` bytes of each record. A sink of entries (a pass that
// keeps its run in memory) puts each record's entry, its key prefix and
// where it lies, at its place in an array instead.
struct sort_entry;
struct run_sink {
  FILE *file;              // the run; nullptr for a sink on `fd` or of entries
  unsigned char *buffer;   // room for `room` records, or nullptr
  int64_t room;            // records the buffer holds, 1 or more
  int64_t held;            // records in the buffer now
  int64_t offset;          // byte of the run where the buffer's first record goes
  int64_t done;            // bytes of the slice written, all of them in order
  bool *failed;            // shared by the sinks of one run; may be nullptr
  int fd;                  // without a file: the file written at `offset`
  short kept;              // bytes written of each record: Rec_Size but on `fd`
  sort_entry *entries;     // a sink of entries: where the next entry goes, else nullptr
};
run_sink stream_sink(FILE *file);
run_sink slice_sink(FILE *file, unsigned char *buffer, int64_t room, int64_t offset,
                    bool *failed);
run_sink fd_sink(int fd, short kept, unsigned char *buffer, int64_t room, int64_t offset,
                 bool *failed);
run_sink entry_sink(sort_entry *entries);
bool sink_put(run_sink &sink, uint64_t prefix, const unsigned char *record);
bool sink_flush(run_sink &sink);
int64_t whole_prefix(const run_sink *sinks, const int64_t *bytes, int count);

// The selection tree's tables for up to `blocks` sources (tournament.cpp),
// taken once so that a pass never waits on an allocation that can fail:
// the trees' losers, the scratch of their first matches, and for more
// sources than one group, each group's tree and its buffer of records.
struct tree_node;
struct tournament;
struct buffered_record;
struct tree_tables {
  int64_t blocks;
  tree_node *losers, *winners;
  buffered_record *buffers;
  int64_t *group_pos, *group_end;
  tournament *groups;
  buffered_record **group_buffer;
  int64_t *group_room;
};
bool take_tree_tables(tree_tables *t, int64_t blocks);
void drop_tree_tables(tree_tables *t);

// The selection tree over sources (sources.h): all of them on the calling
// thread, or one slice of them with a worker's tables.
struct merge_source;
// A slice writes through its stretch of a list of every record, where one
// could be had (take_list; nullptr where it cannot), or through small
// buffers of its own.
int write_by_tree(run_sink &out, const merge_source *src, int64_t *pos, int64_t n, comparator cmp);
int write_slice_by_tree(run_sink &out, const merge_source *src, int64_t *pos, const int64_t *end,
                        int64_t n, buffered_record *list, tree_tables *own, comparator cmp);
buffered_record *take_list(int64_t records);
void drop_list(buffered_record *list);
buffered_record *list_at(buffered_record *list, int64_t records);

// Runs kept in memory (kept.cpp): a pass's run kept as its sorted blocks,
// which it takes over (the next pass gets new ones); whether a run is
// kept; a step's runs low to low + n - 1, all kept, joined into run
// `output`; a kept run's sources added behind `sources`; a kept run let
// go; the runs from low to high that are kept written to their files (0,
// or 4 when a write failed); every kept run let go.
void keep_pass_run(int64_t run, int64_t per_block, int64_t in_last, int64_t blocks);
bool run_in_memory(int64_t run);
void join_kept_runs(int64_t low, int64_t n, int64_t output);
void add_kept_sources(int64_t run, std::vector<merge_source> &sources);
void drop_kept_run(int64_t run);
int spill_kept_runs(int64_t low, int64_t high, comparator cmp);
void drop_kept_runs();

// Run merge and result placement (merge.cpp, place.cpp).
int merge_files(int64_t first, int64_t last, comparator cmp, char *result);
// Most runs a merge step takes: MAX_FAN_IN, and at most one fewer than
// the blocks.
int64_t merge_fan_in();
int place_result(const char *result);
int place_result_file(int fd, const char *host);
int place_copy_of_input();
int refuse_changed_input(int state);

// Which of several failures a step ends with, where threads or ranks each
// report one (count statuses, 0 for none): the failure that ends the
// process (no memory, a file that cannot be opened, a failed read) before
// one that is reported (a failed write, a result not placed), and among
// those alike the one of the first slice or rank, as one thread writing
// the slices in order would have met it first. 0 when none failed.
int first_failure(const int *status, int count);
// A message after the command line: printed unless -S was given.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Ends the sort at once with a status, after a message unless -S: the
// status goes back to the sort's entry as a sort_end (sort.h).
[[noreturn]] void fail(int status, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// The same for a message about a file: followed, when a call on the file
// failed with a reason from the system, by "NAME: PATH: REASON" on
// standard error (report.cpp), unless -S.
void say_why(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fail_why(int status, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Between passes and merge steps: a stop the host program asked for ends
// the sort here, its runs removed, with 130.
void end_if_stopped();
// A result placed or written without the ACL it was to take is said so on
// standard error, "NAME: PATH: cannot give it its ACL: REASON; ...",
// unless -S.
void tell_narrowed();
// The lines the sort shows: put_out's on standard output, put_err's on
// standard error, unless a host program's call keeps them all, in order,
// in room[0..size-1], NUL-terminated and cut at a line's end
// (keep_lines; nullptr to show them again).
void keep_lines(char *room, size_t size);
bool lines_kept();
void put_out(const char *text);
void put_err(const char *text);
// The name that line begins with: the program's own, "tolbrike" or
// "tolbrike-cluster".
inline const char *program_name = "tolbrike";

#endif
