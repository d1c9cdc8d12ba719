// SPDX-License-Identifier: MIT
// place.cpp: puts the last run under the target name through the
// placement of the platform (placement.cpp), which takes it through its
// one order of steps, and tells its outcome from the table below. The
// run, brought beside the target,
// given its owner and bits and flushed to the disk, is renamed over the
// target; when the rename cannot be made (the names lie on different file
// systems, or a path was not found) the run is copied to a new file beside
// the target, which then takes the target's name, and the run is deleted.
// On DOS the target was deleted before the rename; here the rename
// replaces it, so the target's name never stands empty: it holds the old
// file until the sorted one takes its place. No stop signal cuts the
// placement in two; once its outcome is decided, before any message about
// it, a stop signal ends the sort with that outcome's status, so that none
// waits on a paused terminal. tolbrike-cluster places its one result, which its
// ranks wrote beside the target, through the same steps and messages
// (place_result_file).
#include <cstring>

#include "platform/dos.h"
#include "platform/guard.h"
#include "platform/placement.h"
#include "tolbrike/account.h"
#include "tolbrike/progress.h"
#include "tolbrike/tolbrike.h"

// Characters that a command interpreter would read as its own syntax; a
// name holding one is never handed to the copy.
static bool has_command_syntax(const char *name) {
  return std::strpbrk(name, " \t<>|") != nullptr;
}

// A result that cannot be flushed to the disk is a failed write of the
// merge's.
#define NOT_FLUSHED_TEXT "Could not write data to temporary merge files.  Aborting sort.\n"
// The sorted records could not be placed: they stay in the result, and
// the user is told where, by a path that can be pasted into a shell.
#define NOT_PLACED_TEXT " Tolbrike - Error occurred while renaming files.\nThe sorted records are in %s.\n"

// What a message about an outcome names.
enum outcome_names {
  NAMES_NOTHING,
  NAMES_TARGET,     // where the result stands now, the target's host path
  NAMES_RESULT,     // the result not placed, where it is
  NAMES_INPUT,      // the input, as the program's messages name it
  NAMES_NEW_TARGET, // the target that could not be made, and why
};

// Each outcome of a placement (dos.h) with the sort's status and what it
// tells: the message (nullptr for none), what it names, whether the
// system's reason follows it and whether an ACL that could not be given is
// told first. An input that changed under the sort makes its runs of no
// use: they go as the outcome is decided. Unless the status is 0 or
// DOS_PLACED_UNFLUSHED's 4, the target is as it was.
struct told_outcome {
  int status;
  const char *text;
  outcome_names names;
  bool why;
  bool narrowed;
  bool removes_runs;
};

static const told_outcome OUTCOMES[] = {
    /* DOS_PLACED */ {EXIT_SORTED, nullptr, NAMES_NOTHING, false, true, false},
    /* DOS_PLACED_UNFLUSHED: the rename may not survive a power cut, and 0
       would promise that it does; the records are where the user will
       look for them. */
    {EXIT_WRITE_FAILED, NOT_FLUSHED_TEXT "The sorted records are in %s.\n", NAMES_TARGET, true, true, false},
    /* DOS_RESULT_UNFLUSHED */ {EXIT_WRITE_FAILED, NOT_FLUSHED_TEXT, NAMES_NOTHING, true, false, false},
    /* DOS_RESULT_NOT_READY */ {EXIT_NOT_PLACED, NOT_PLACED_TEXT, NAMES_RESULT, true, false, false},
    /* DOS_RESULT_KEPT: the reason is the rename's that failed, or the
       copy's that could not be made (a full disk). */
    {EXIT_NOT_PLACED, NOT_PLACED_TEXT, NAMES_RESULT, true, false, false},
    /* DOS_INPUT_GREW_UNDER: records written to the input while it was
       sorted are not in the result, which would lose them. */
    {EXIT_READ_FAILED, "Input file %s grew while it was sorted.\n", NAMES_INPUT, false, false, true},
    /* DOS_INPUT_CHANGED_UNDER */
    {EXIT_READ_FAILED, "Input file %s changed while it was sorted.\n", NAMES_INPUT, false, false, true},
    /* DOS_INPUT_SHORT: a fatal end, as any read that fails. */
    {EXIT_READ_FAILED, nullptr, NAMES_NOTHING, false, false, false},
    /* DOS_TARGET_NOT_MADE */
    {EXIT_NOT_PLACED, "Cannot create target file %s: %s.\n", NAMES_NEW_TARGET, true, false, false},
};

// The moment the outcome is decided, before any message: a stop signal
// from here on ends the sort with its status.
static void decided(int placed) {
  if (OUTCOMES[placed].removes_runs)
    guard_remove_runs();
  guard_placed(OUTCOMES[placed].status);
}

// The outcome told, its status given back. `result` names the result as
// the sort has it (a run's DOS name, or a host path where `host`).
static int tell_outcome(int placed, const char *result, bool host) {
  const told_outcome &told = OUTCOMES[placed];
  if (told.narrowed)
    tell_narrowed();
  if (told.text == nullptr)
    return told.status;
  char *name = dos_shown_room(0);
  switch (told.names) {
  case NAMES_TARGET:
    dos_show_path(dos_target_host(), name, DOS_SHOWN_ROOM);
    break;
  case NAMES_RESULT:
    if (host)
      dos_show_path(result, name, DOS_SHOWN_ROOM);
    else if (placed == DOS_RESULT_KEPT)
      dos_show_path(dos_result_host(), name, DOS_SHOWN_ROOM);
    else
      dos_show_name(result, true, name, DOS_SHOWN_ROOM);
    break;
  case NAMES_INPUT:
    dos_show_name(File_Name, false, name, DOS_SHOWN_ROOM);
    break;
  case NAMES_NEW_TARGET:
    dos_show_name(Target_Name, false, name, DOS_SHOWN_ROOM);
    break;
  case NAMES_NOTHING:
    break;
  }
  if (told.why)
    say_why(told.text, name, dos_error_text());
  else
    say(told.text, name);
  return told.status;
}

int refuse_changed_input(int state) {
  int placed = state == DOS_INPUT_GREW ? DOS_INPUT_GREW_UNDER : DOS_INPUT_CHANGED_UNDER;
  decided(placed);
  return tell_outcome(placed, nullptr, false);
}

// Returns 0 when the target holds the result, or the status of the
// outcome's row above.
int place_result(const char *result) {
  progress_placing();
  account_phase(ACCOUNT_PLACING);
  guard_hold_signals();
  bool copy_allowed = !has_command_syntax(result) && !has_command_syntax(Target_Name);
  return tell_outcome(dos_place_result(result, -1, nullptr, copy_allowed, decided), result, false);
}

// The result that the ranks of tolbrike-cluster wrote beside the target,
// open at fd with its host path: placed as a run is, the same checks, the
// same flush and the same rename, and never copied; the placement owns the
// descriptor.
int place_result_file(int fd, const char *host) {
  guard_hold_signals();
  return tell_outcome(dos_place_result(nullptr, fd, host, false, decided), host, true);
}

// An input of fewer than two records is its own sorted result: a separate
// target becomes a copy of it, of exactly the bytes measured.
int place_copy_of_input() {
  account_phase(ACCOUNT_PLACING);
  guard_hold_signals();
  int placed = dos_place_input_copy(sort_file, file_size, decided);
  if (placed == DOS_INPUT_SHORT)
    fail_why(EXIT_READ_FAILED, "Cannot read from data file.\n");
  return tell_outcome(placed, nullptr, false);
}
