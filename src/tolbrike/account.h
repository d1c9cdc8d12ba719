// SPDX-License-Identifier: MIT
// account.h: the run account, a JSON object of the figures of one sort
// that the program appends to the file TOLBRIKE_REPORT names (or writes
// to standard error for "-") as it ends, whatever the end: a success, a
// failure with its message, a stop by a signal. The concerns that know a
// figure set it with one call; the account never counts records itself.
#ifndef ACCOUNT_H
#define ACCOUNT_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// The phases of tolbrike's sort, as the progress line names them: the
// start-up to the first pass, the passes, the merge, the placement.
enum account_phase_kind { ACCOUNT_STARTUP, ACCOUNT_PASSES, ACCOUNT_MERGE, ACCOUNT_PLACING };

// Most phases an account times, and most merge levels it follows (a merge
// of at least two runs a step over at most 2^63 records has fewer).
constexpr int ACCOUNT_MOST_PHASES = 8;
constexpr int ACCOUNT_MOST_LEVELS = 64;
// Bytes of the stdout messages the account keeps; a longer text is cut.
constexpr int ACCOUNT_MESSAGE_ROOM = 1024;

// How the passes took the records: not known yet, mapped, read.
enum account_input_kind { ACCOUNT_INPUT_UNKNOWN, ACCOUNT_INPUT_MAPPED, ACCOUNT_INPUT_READ };

// One rank's share of a tolbrike-cluster job, gathered by rank 0. Plain
// numbers only: the ranks send it as bytes.
struct account_share {
  int64_t records_read;      // records of the input this rank read
  int64_t records_received;  // records the exchange gave this rank to sort
  int64_t bytes_received;    // their bytes, at the user's record length
  int64_t passes;            // passes of the rank's own sort, -1 for none
  int64_t runs_written;      // runs its sort wrote
  int64_t merge_steps;       // merge steps of its sort
  int64_t merge_levels;      // merge levels of its sort
  int64_t planned_memory;    // bytes of the blocks of its sort's plan, -1 for none
  int64_t input;             // how its sort took the records: an account_input_kind
  int64_t peak_memory;       // the rank's VmHWM in bytes, -1 unknown
  int64_t threads;           // threads the rank's sort used
  int64_t phase_ns[ACCOUNT_MOST_PHASES];  // the front end's phases, nanoseconds
};

// The figures of the sort, collected as it goes and written once at its
// end. A count of -1 is not known yet (the sort ended before it was
// measured) and is written as null.
struct run_account {
  const char *path;          // TOLBRIKE_REPORT: a file, "-" for stderr; nullptr writes nothing
  const char *program;       // the program's name, as the object gives it
  int64_t records;           // records of the input
  int64_t bytes;             // bytes of the input
  int64_t record_length;     // bytes of a record
  int64_t passes;            // passes of the plan
  int64_t runs_written;      // runs written whole: by the passes and the merge steps
  int64_t merge_steps;       // merge steps done
  int64_t merge_levels;      // merge levels reached, 0 with no merge
  int64_t threads;           // threads the sort used, 1 or more
  int64_t planned_memory;    // bytes of the blocks of the plan
  account_input_kind input;  // how the passes took the records
  int64_t peak_own_memory;   // the most anonymous memory sampled (RssAnon), -1 unknown
  // Phase timing: names, how many, nanoseconds spent in each; the phase
  // now and when it began, and when the program started.
  const char *const *phase_names;
  int phases;
  int64_t phase_ns[ACCOUNT_MOST_PHASES];
  int phase;
  int64_t phase_started_ns, started_ns;
  // Whether the front end times its phases itself (tolbrike-cluster), so
  // that the sort's own phases leave them alone.
  bool front_end_phases;
  // The stdout messages of the end so far, and their length.
  char message[ACCOUNT_MESSAGE_ROOM];
  int message_length;
  // tolbrike-cluster: the ranks' shares, gathered by rank 0; nullptr else.
  const account_share *shares;
  int share_count;
  // Set as the account is written, by whichever end comes first.
  volatile int written;
};

// The one account of the process (account.cpp).
extern run_account account;

// The program starts: where the account goes (nullptr: nowhere), and the
// program's name. The clock starts here, in the start-up phase.
void account_begin(const char *path, const char *program);
// A front end with phases of its own: their names; it sets their seconds,
// phase by phase, as each ends.
void account_own_phases(const char *const *names, int count);
void account_seconds(int phase, double seconds);
// The sort enters a phase; entering the phase it is in changes nothing.
void account_phase(int phase);
// The input measured, the plan made, the records mapped or read, the
// threads started, a pass's run written, a merge step's output written.
void account_input_size(int64_t bytes, int64_t records, int64_t record_length);
void account_plan(int64_t passes, int64_t planned_memory);
void account_input(bool mapped);
void account_threads(int64_t threads);
// Where threads could not be started, the work went on with RUNNING.
void account_fewer_threads(int64_t running);
void account_run_written();
// A merge step of the schedule done, at its level: `written` where it
// wrote its output, not where the output is its inputs kept in memory.
void account_merge_step(int level, bool written);
// A stdout message of the end, as say and fail print it (-S or not).
void account_message(const char *format, va_list args);
// The program ends with `status`, which it gives back: the account is
// written, once. A file that cannot be written is named on stderr and
// changes no status.
int account_end(int status);
// The account of a sort a host program called (the library's), as
// account_end would write it, into room[0..size-1], NUL-terminated, with
// its line's end; false, and room empty, where it does not fit.
bool account_text(int status, int sig, char *room, size_t size);
// A stop signal ends the program: the account is written with the
// handler's means, with `status` (128 + sig, and no message; or, once the
// placement was decided, the placement's and its message).
void account_stopped(int sig, int status);

#endif
