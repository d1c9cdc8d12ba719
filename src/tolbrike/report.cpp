// SPDX-License-Identifier: MIT
// report.cpp: the messages of the sort after the command line, and its
// fatal ends. Every such message is one line on standard output, silenced
// by -S; the exit status is the same with or without -S. The run account
// keeps each message, -S or not. A progress line on the same terminal is
// cleared before the message. A message about a file that failed for a
// reason the system gave is followed by one more line on standard error,
// as the GNU tools put it: "tolbrike: PATH: REASON", with the host path
// and the text of the errno. -S silences it too. A fatal end goes back to
// the sort's entry as its status (sort.h), which the front end ends with.
// Every line goes out through lines.cpp, which keeps them in memory for a
// host program that calls the library.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dos.h"
#include "platform/guard.h"
#include "platform/placement.h"
#include "tolbrike/account.h"
#include "tolbrike/progress.h"
#include "tolbrike/sort.h"
#include "tolbrike/tolbrike.h"

// The system's reason for the failure the message is about, if a call
// failed with one since the step began, on standard error after the
// message. It follows also a message whose own words give the reason
// already, so that a script reading standard error finds every reason in
// one form. Standard output goes out first, so that the two lines stand
// in order where both reach one terminal or file.
static void tell_reason() {
  char *path = dos_shown_room(1);
  const char *reason = nullptr;
  if (!dos_take_failure(path, DOS_SHOWN_ROOM, &reason))
    return;
  if (lines_kept()) {
    put_err((std::string(program_name) + ": " + path + ": " + reason + "\n").c_str());
    return;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s: %s\n", program_name, path, reason);
}

// A file that could not take the ACL it was to have is left with fewer
// rights, never more: the owning group gets what the ACL let it do, and
// the users and groups it named get nothing.
void tell_narrowed() {
  char *path = dos_shown_room(1);
  const char *reason = nullptr;
  if (!dos_take_narrowed(path, DOS_SHOWN_ROOM, &reason) || Suppress)
    return;
  if (!lines_kept())
    std::fflush(stdout);
  static char line[DOS_SHOWN_ROOM + 256];
  std::snprintf(line, sizeof line, "%s: %s: cannot give it its ACL: %s; its group bits are narrowed instead\n",
                program_name, path, reason);
  progress_note(line);
}

// A message: kept for the run account, shown unless -S, and with WHY
// followed by the system's reason. A reason not shown is forgotten, so
// that it is not taken for that of a later message.
static void tell(bool why, const char *format, va_list args) {
  va_list shown;
  va_copy(shown, args);
  account_message(format, args);
  if (Suppress) {
    if (why)
      dos_forget_failure();
  } else {
    progress_hold();
    if (lines_kept()) {
      va_list measured;
      va_copy(measured, shown);
      int length = std::vsnprintf(nullptr, 0, format, measured);
      va_end(measured);
      std::string line(length > 0 ? static_cast<size_t>(length) : 0, '\0');
      std::vsnprintf(line.data(), line.size() + 1, format, shown);
      put_out(line.c_str());
    } else {
      std::vprintf(format, shown);
    }
    if (why)
      tell_reason();
  }
  va_end(shown);
}

void say(const char *format, ...) {
  va_list args;
  va_start(args, format);
  tell(false, format, args);
  va_end(args);
}

void say_why(const char *format, ...) {
  va_list args;
  va_start(args, format);
  tell(true, format, args);
  va_end(args);
}

// The run files written so far stay where they are; the sort's entry
// closes its files and frees its memory on the way back. The message is
// out before the front end tells the others (tolbrike-cluster's ranks)
// and writes the run account.
[[noreturn]] static void end_sort(int status) {
  if (!lines_kept())
    std::fflush(stdout);
  throw sort_end{status};
}

void fail(int status, const char *format, ...) {
  progress_hold();
  va_list args;
  va_start(args, format);
  tell(false, format, args);
  va_end(args);
  end_sort(status);
}

void fail_why(int status, const char *format, ...) {
  progress_hold();
  va_list args;
  va_start(args, format);
  tell(true, format, args);
  va_end(args);
  end_sort(status);
}

// A stop a host program asked for ends the sort as SIGINT ends the
// program's: its run files go, no message is shown, and the status is 130.
void end_if_stopped() {
  int status = guard_stop_status();
  if (status == 0)
    return;
  progress_hold();
  guard_remove_runs();
  throw sort_end{status};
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
