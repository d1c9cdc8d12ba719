// SPDX-License-Identifier: MIT
// place.cpp: puts the last run under the target name, in the order of
// calls that placement.cpp sets out. The run, brought beside the target,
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
#include "tolbrike/account.h"
#include "tolbrike/progress.h"
#include "tolbrike/tolbrike.h"

// Characters that a command interpreter would read as its own syntax; a
// name holding one is never handed to the copy.
static bool has_command_syntax(const char *name) {
  return std::strpbrk(name, " \t<>|") != nullptr;
}

// The sorted records could not be placed: they stay in the result, and
// the user is told where, by a path that can be pasted into a shell. The
// target is as it was. The system's reason follows both lines, the rename
// that failed or the copy that could not be made (a full disk).
static int not_placed(const char *shown_result) {
  guard_placed(EXIT_NOT_PLACED);
  say_why(" Tolbrike - Error occurred while renaming files.\nThe sorted records are in %s.\n",
          shown_result);
  return EXIT_NOT_PLACED;
}

// The run as it was named, or where the placement has moved it.
static int run_not_placed(const char *result, bool readied) {
  char *run = dos_shown_room(0);
  if (readied)
    dos_show_path(dos_result_host(), run, DOS_SHOWN_ROOM);
  else
    dos_show_name(result, true, run, DOS_SHOWN_ROOM);
  return not_placed(run);
}

// Records written to the input while it was sorted are not in the result:
// placed, it would lose them (sorting in place, with the input itself).
// The runs of this sort are of no use then, and are removed.
int refuse_changed_input(int state) {
  char *name = dos_shown_room(0);
  dos_show_name(File_Name, false, name, DOS_SHOWN_ROOM);
  guard_remove_runs();
  guard_placed(EXIT_READ_FAILED);
  say(state == DOS_INPUT_GREW ? "Input file %s grew while it was sorted.\n"
                              : "Input file %s changed while it was sorted.\n",
      name);
  return EXIT_READ_FAILED;
}

// A result that cannot be flushed to the disk is a failed write of the
// merge's.
static const char NOT_FLUSHED_TEXT[] = "Could not write data to temporary merge files.  Aborting sort.\n";

static int not_flushed() {
  guard_placed(EXIT_WRITE_FAILED);
  say_why("%s", NOT_FLUSHED_TEXT);
  return EXIT_WRITE_FAILED;
}

// The result stands under the target's name, but its directory could not
// be flushed: the rename may not survive a power cut, and status 0 would
// promise that it does. The records are where the user will look for them.
static int placed_unflushed() {
  guard_placed(EXIT_WRITE_FAILED);
  tell_narrowed();
  char *target = dos_shown_room(0);
  dos_show_path(dos_target_host(), target, DOS_SHOWN_ROOM);
  say_why("%sThe sorted records are in %s.\n", NOT_FLUSHED_TEXT, target);
  return EXIT_WRITE_FAILED;
}

// What a rename that was made tells the sort: 0, or 4 when the directory
// could not be flushed after it; -1 when no rename was made. From a
// rename made on, a stop signal ends the sort with its status.
static int renamed_status(int renamed) {
  if (renamed == DOS_RENAMED) {
    guard_placed(EXIT_SORTED);
    tell_narrowed();
    return EXIT_SORTED;
  }
  if (renamed == DOS_RENAMED_UNFLUSHED)
    return placed_unflushed();
  return -1;
}

// The input is watched until the result replaces it: 0 while it is as it
// was measured; else what the placement had made ready is dropped, and the
// sort ends as a changed input ends it.
static int changed_input(void (*drop)()) {
  int state = dos_input_state();
  if (state == DOS_INPUT_SAME)
    return EXIT_SORTED;
  drop();
  return refuse_changed_input(state);
}

// A copy staged and not placed after all, and the result it was made from.
static void drop_copy_and_result() {
  dos_drop_copy();
  dos_drop_result();
}

// Returns 0 when the target holds the result; 4 when the result could not
// be flushed to the disk (it stays in its run file, the target as it was),
// or when it was placed but the target's directory could not be flushed
// after the rename (said so); 7 when the result could not be put under the
// target name and stays in its run file. Unless it is 0 or that 4, the
// target is as it was.
int place_result(const char *result) {
  progress_placing();
  account_phase(ACCOUNT_PLACING);
  guard_hold_signals();
  switch (dos_ready_result(result)) {
  case DOS_NOT_FLUSHED:
    dos_drop_result();
    return not_flushed();
  case DOS_NOT_READY:
    return run_not_placed(result, false);
  }
  if (int changed = changed_input(dos_drop_result))
    return changed;
  int renamed = dos_rename_result();
  if (int placed = renamed_status(renamed); placed >= 0)
    return placed;
  if ((renamed == DOS_DIFFERENT_DEVICES || renamed == DOS_NOT_FOUND) && dos_result_there() &&
      !has_command_syntax(result) && !has_command_syntax(Target_Name) &&
      dos_stage_result_copy() == DOS_COPIED) {
    // The copy takes as long as the data is large: the input may have
    // changed meanwhile.
    if (int changed = changed_input(drop_copy_and_result))
      return changed;
    if (int placed = renamed_status(dos_commit_copy()); placed >= 0) {
      dos_remove_result();
      return placed;
    }
  }
  dos_keep_result();
  return run_not_placed(result, true);
}

// The result that the ranks of tolbrike-cluster wrote beside the target,
// open at fd with its host path: placed as a run is, the same checks, the
// same flush and the same rename; the placement owns the descriptor.
static int file_not_placed(const char *host) {
  char *shown = dos_shown_room(0);
  dos_show_path(host, shown, DOS_SHOWN_ROOM);
  return not_placed(shown);
}

int place_result_file(int fd, const char *host) {
  guard_hold_signals();
  switch (dos_ready_result_file(fd, host)) {
  case DOS_NOT_FLUSHED:
    dos_drop_result();
    return not_flushed();
  case DOS_NOT_READY:
    return file_not_placed(host);
  }
  if (int changed = changed_input(dos_drop_result))
    return changed;
  if (int placed = renamed_status(dos_rename_result()); placed >= 0)
    return placed;
  dos_keep_result();
  return file_not_placed(host);
}

// An input of fewer than two records is its own sorted result: a separate
// target becomes a copy of it, of exactly the bytes measured.
int place_copy_of_input() {
  char *name = dos_shown_room(0);
  account_phase(ACCOUNT_PLACING);
  guard_hold_signals();
  int copied = dos_stage_input_copy(sort_file, file_size);
  if (copied == DOS_COPY_SHORT) {
    guard_placed(EXIT_READ_FAILED);
    fail_why(EXIT_READ_FAILED, "Cannot read from data file.\n");
  }
  if (copied == DOS_COPIED) {
    if (int changed = changed_input(dos_drop_copy))
      return changed;
    if (int placed = renamed_status(dos_commit_copy()); placed >= 0)
      return placed;
  }
  guard_placed(EXIT_NOT_PLACED);
  dos_show_name(Target_Name, false, name, DOS_SHOWN_ROOM);
  say_why("Cannot create target file %s: %s.\n", name, dos_error_text());
  return EXIT_NOT_PLACED;
}
