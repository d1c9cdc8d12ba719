// SPDX-License-Identifier: MIT
// main.cpp: the entry point. It reads the command line (args.cpp) into a
// sort job and the run-wide choices the environment holds, which it alone
// reads, and hands the job to the sort's one entry (sort.cpp), whose
// outline calls the concerns that live in files of their own: start-up and
// the memory plan, the passes, the merge and the placement of the result.
// Every end comes back here as a status, which main alone ends the process
// with; every end of a sort, a stop signal's too, leaves the run account
// (account.cpp) where TOLBRIKE_REPORT asks. --help and --version are no
// sort and leave none.
#include <cstdio>
#include <cstring>

#include "platform/dos.h"
#include "platform/guard.h"
#include "tolbrike/account.h"
#include "tolbrike/choices.h"
#include "tolbrike/sort.h"
#include "tolbrike/tolbrike.h"

// --help and --version, in exactly these words, anywhere on the line, as
// the GNU tools take them: the usage screen or the version on standard
// output, and status 0. Any other spelling is a switch the program does
// not know.
static bool show_help(int argc, char **argv) {
  for (int n = 1; n < argc; n++) {
    if (std::strcmp(argv[n], "--help") == 0) {
      show_usage();
      return true;
    }
    if (std::strcmp(argv[n], "--version") == 0) {
      std::printf("tolbrike %s\n", TOLBRIKE_VERSION);
      return true;
    }
  }
  return false;
}

int main(int argc, char **argv) {
  if (!dos_init(&argc, &argv))
    return EXIT_USAGE;
  if (show_help(argc, argv))
    return EXIT_SORTED;
  // With an account asked for, a stop signal from the start on ends in
  // the stop handler, which writes it; the wait for the merge directory's
  // lock can be long. Without one the signals are caught where the sort
  // takes the directory, as ever.
  const char *report = report_path_from_environment();
  account_begin(report, "tolbrike");
  guard_on_stop(account_stopped);
  if (report != nullptr)
    guard_catch_signals();
  sort_job job{};
  if (read_command_line(argc, argv, &job) != 0) {
    show_usage();
    return account_end(EXIT_USAGE);
  }
  // A script that asked for no messages hears nothing of a wrong
  // TOLBRIKE_THREADS either.
  job.choices = choices_from_environment(job.quiet);
  return account_end(start_sort(job));
}
