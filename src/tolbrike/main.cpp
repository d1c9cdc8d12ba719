// SPDX-License-Identifier: MIT
// main.cpp: the entry point. It reads the command line (args.cpp) and the
// run-wide choices the environment holds, which it alone reads, and hands
// an accepted command line to the sort (sort.cpp), whose outline calls the
// concerns that live in files of their own: start-up and the memory plan,
// the passes, the merge and the placement of the result. Every end, a stop
// signal's too, leaves the run account (account.cpp) where TOLBRIKE_REPORT
// asks.
#include "platform/dos.h"
#include "platform/guard.h"
#include "tolbrike/account.h"
#include "tolbrike/choices.h"
#include "tolbrike/tolbrike.h"

int main(int argc, char **argv) {
  dos_init(&argc, &argv);
  // With an account asked for, a stop signal from the start on ends in
  // the stop handler, which writes it; the wait for the merge directory's
  // lock can be long. Without one the signals are caught where the sort
  // takes the directory, as ever.
  const char *report = report_path_from_environment();
  account_begin(report, "tolbrike");
  guard_on_stop(account_stopped);
  if (report != nullptr)
    guard_catch_signals();
  Merge_Dir[0] = '\0';
  Target_Name[0] = '\0';
  if (invalidate_args(argc, argv) != 0) {
    show_usage();
    return account_end(EXIT_USAGE);
  }
  return account_end(sort_records(choices_from_environment()));
}
