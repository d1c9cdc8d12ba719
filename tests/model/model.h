// SPDX-License-Identifier: MIT
// model.h: the test model of the sort, the one statement of the program's
// rules that everything which checks the program uses: the key order and
// the switches that give it, the memory plan and its refusals, the merge
// schedule, and a reference sort that writes the program's result byte for
// byte, ties included. It is written from the rules alone and shares no
// code with the program, so that a slip in the program cannot hide behind
// the same slip here.
#ifndef TOLBRIKE_MODEL_H
#define TOLBRIKE_MODEL_H

#include <cstdint>
#include <string>
#include <vector>

// ---- The key order (order.cpp) ----

// A key field: `length` bytes from byte `start` of the record.
struct model_key {
  long start, length;
  bool descending;
};

// How records compare: their length, and the keys in order of precedence;
// no keys make the whole record the key.
struct model_order {
  long length = 0;
  std::vector<model_key> keys;
};

// -1, 0 or 1 as record a orders before, with or after record b. Bytes
// compare as unsigned numbers; the first key that differs decides, its sign
// reversed when it descends.
int model_compare(const model_order &order, const unsigned char *a, const unsigned char *b);

// Reads the switches -L<length>, -A<pos>,<len> and -D<pos>,<len> (letters
// in either case) from argv[arg] on into *order, the later -L winning and
// each key added behind the others. Returns the index of the first
// argument it does not take: one that is no switch, a switch of another
// letter, or a key without its two numbers.
int model_read_switches(int argc, char **argv, int arg, model_order *order);

// The index of the first key that does not lie wholly within the record,
// or -1 when they all do.
int model_key_outside(const model_order &order);

// ---- The memory plan and the merge schedule (plan.cpp) ----

// Why the program refuses a plan; MODEL_WORKS when it does not.
enum model_refusal {
  MODEL_WORKS,
  MODEL_NO_BUDGET,  // the budget is zero or less
  MODEL_NO_BLOCK,   // a block cannot hold one record
  MODEL_NO_MERGE,   // several passes, and fewer than three blocks to merge them
};

// The plan for a free-memory report, a record length and a record count.
// When refused, the fields past the one that refused are 0.
struct model_plan {
  model_refusal refusal;
  int64_t budget;       // the report less one record and the reserve
  int64_t block_limit;  // most bytes a block holds
  int64_t recs_blk;     // records a full block holds
  int64_t mem_recs;     // records a pass holds
  int64_t blocks;       // blocks a full pass fills
  int64_t passes;       // passes over the input, each writing one run
};

// The plan for a report of `report` bytes, records of `length` bytes (1 to
// 32767) and `records` records (1 or more). A report beyond the signed
// 64-bit range counts as that range's top: no machine has that much
// memory, and the plan cannot tell.
model_plan model_make_plan(uint64_t report, int64_t length, int64_t records);

// The program's message for a refused plan, without its newline.
std::string model_refusal_text(const model_plan &plan, int64_t length);

// The report whose budget is exactly `budget` bytes for records of
// `length` bytes; false when it would pass the 64-bit range.
bool model_report_for(int64_t budget, int64_t length, uint64_t *report);

// `count` merge steps alike, one after the other: step k (from 0) merges
// the `fan_in` runs from first_input + k * fan_in into run first_output + k.
struct model_steps {
  int64_t count, fan_in, first_input, first_output;
};

// The merge of a workable plan's runs: runs 0 to passes - 1 are the
// passes'; each step merges the oldest runs not yet merged, at most 16 and
// one fewer than the blocks, into a new run numbered on from the last,
// until one run is left.
struct model_schedule {
  std::vector<model_steps> steps;  // in the order they run
  int64_t fan_in;                  // the first step's inputs; 0 with one pass
  int64_t merge_steps;             // steps in all
  int64_t levels;                  // the merges the last run went through
  int64_t last_run;                // the run that becomes the target
  double rewrites;                 // records the steps write, per input record
};

// The schedule of a workable plan for `records` records. Runs alike are
// taken together, so that even 2^63 passes are scheduled at once.
model_schedule model_make_schedule(const model_plan &plan, int64_t records);

// ---- Runs kept in memory (plan.cpp) ----

// Passes whose runs a sort of a mapped input keeps in memory in place of
// run files, where the machine's page cache has room for the input (as it
// has for any input the tests sort): none for one pass or records of fewer
// than 16 bytes; all of them where an entry of 16 bytes for every record,
// and 72 bytes for every block of every pass, fit the budget; else as many
// of the first passes as fit it beside the blocks of one more pass, but
// never the last.
int64_t model_kept_passes(const model_plan &plan, int64_t length, int64_t records);

// The runs such a sort writes, in the order it writes them: those of the
// passes from the first that is not kept, then the output of each merge
// step but a step of kept runs alone that is not the last, whose output is
// its inputs and is kept in turn. False, and *runs untouched, where more
// than `most` runs would be listed.
bool model_written_runs(const model_plan &plan, int64_t records, int64_t kept, int64_t most,
                        std::vector<int64_t> *runs);

// ---- The reference sort (sort.cpp) ----

// The sort of `input` under a report of `report` bytes into *result, as
// the program writes it: false, with *result untouched, when the program
// would refuse the plan. An input of fewer than two records is its own
// result.
bool model_sort(const model_order &order, uint64_t report, const std::vector<unsigned char> &input,
                std::vector<unsigned char> *result);

#endif
