// SPDX-License-Identifier: MIT
// choices.h: the run-wide choices that no command-line switch holds: how
// many threads the sort uses and whether it shows its progress. The entry
// point fills them, tolbrike's from the environment (read there once,
// never written), tolbrike-cluster's for each rank's sort, and hands them
// to the sort, which never looks at the environment itself.
#ifndef CHOICES_H
#define CHOICES_H

// How progress is shown.
enum progress_wish {
  PROGRESS_AUTO = 0,  // a line on a terminal, unless -S; nothing elsewhere
  PROGRESS_LOG = 1,   // one line a phase wherever standard error goes (TOLBRIKE_PROGRESS=1)
  PROGRESS_OFF = 2,   // nothing (TOLBRIKE_PROGRESS=0)
};

struct sort_choices {
  int threads;            // threads the sort may use, 1 to MAX_THREADS
  bool threads_asked;     // TOLBRIKE_THREADS gave the count, not the CPUs
  progress_wish progress;
  const char *progress_unknown;  // a TOLBRIKE_PROGRESS that is neither 0 nor 1, else nullptr
  bool read_records;      // TOLBRIKE_MAP=0: the records are read into the blocks even
                          // where the input could be mapped
  bool keep_runs;         // passes over a mapped input may keep their runs in memory
                          // where it has room (TOLBRIKE_KEEP_RUNS=0: never)
  bool places_result;     // the sort's last run becomes the target (tolbrike), not
                          // a source the front end writes its own result from
  bool plain_terminal = false;  // TERM unset, empty or dumb: the line is drawn over with
                                // blanks, not erased with an escape sequence
  bool stop_handler = true;     // a stop signal removes the sort's runs and ends the process
                                // (the program's); a host program's call keeps its own signals
};

// tolbrike's choices: the CPUs the process may run on, TOLBRIKE_THREADS,
// TOLBRIKE_PROGRESS, TERM, TOLBRIKE_MAP and TOLBRIKE_KEEP_RUNS. A value of
// the first two that is none of theirs is named on standard error, which
// scripts do not read as the sort's output, and the default stands: a
// count of threads at once, a wish for progress when progress is chosen
// (start_progress), once the plan is made; -S (quiet) silences the
// first's too. TOLBRIKE_MAP and
// TOLBRIKE_KEEP_RUNS have one value of their own, 0; any other maps the
// input, or keeps runs in memory, where it can.
sort_choices choices_from_environment(bool quiet);
// TOLBRIKE_REPORT: the file the run account is appended to, "-" for
// standard error; nullptr when unset or empty. Read before the command
// line, so that a command line refused has its account too.
const char *report_path_from_environment();

#endif
