// SPDX-License-Identifier: MIT
// report.cpp: the messages of the sort after the command line, and its
// fatal ends. Every such message is one line on standard output, silenced
// by -S; the exit status is the same with or without -S. The run account
// keeps each message, -S or not. A progress line on the same terminal is
// cleared before the message.
#include <cstdarg>
#include <cstdlib>

#include "tolbrike/account.h"
#include "tolbrike/progress.h"
#include "tolbrike/tolbrike.h"

void say(const char *format, ...) {
  va_list args;
  va_start(args, format);
  account_message(format, args);
  va_end(args);
  if (Suppress)
    return;
  progress_hold();
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

// The run files written so far stay where they are: a fatal end is the
// end of the process, which closes the files and frees the memory. The
// run account is written last, once the front end has told the others
// (tolbrike-cluster gathers the ranks' shares there).
void fail(int status, const char *format, ...) {
  progress_hold();
  va_list args;
  va_start(args, format);
  account_message(format, args);
  va_end(args);
  if (!Suppress) {
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
  }
  if (before_fail != nullptr) {
    // The message is out before the front end tells the others.
    std::fflush(stdout);
    before_fail(status);
  }
  account_end(status);
  std::exit(status);
}

static bool ends_the_process(int status) {
  return status == EXIT_NO_MEMORY || status == EXIT_CANNOT_OPEN || status == EXIT_READ_FAILED;
}

int first_failure(const int *status, int count) {
  int chosen = EXIT_SORTED;
  for (int k = 0; k < count; k++)
    if (status[k] != EXIT_SORTED &&
        (chosen == EXIT_SORTED || (ends_the_process(status[k]) && !ends_the_process(chosen))))
      chosen = status[k];
  return chosen;
}
