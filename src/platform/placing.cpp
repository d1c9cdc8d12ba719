// SPDX-License-Identifier: MIT
// placing.cpp: the placement's one order of steps. A result is readied
// (placement.cpp), the input watched until it is replaced (identity.cpp),
// renamed over the target, or, where the rename cannot be made, copied
// beside it (copy.cpp) and the copy renamed over it; each outcome is
// handed to the sort the moment it is decided, before what is left is
// tidied.
#include "platform/dos.h"
#include "platform/placement.h"

// The outcome for an input that is no longer as it was measured, or
// DOS_PLACED while it is.
static int input_outcome() {
  int state = dos_input_state();
  if (state == DOS_INPUT_SAME)
    return DOS_PLACED;
  return state == DOS_INPUT_GREW ? DOS_INPUT_GREW_UNDER : DOS_INPUT_CHANGED_UNDER;
}

static int decide(void (*decided)(int), int placed) {
  decided(placed);
  return placed;
}

// A copy staged beside the target takes its place, where the input is
// still as it was measured: the outcome, handed on as it is decided, or
// -1 where the copy could not be renamed over the target. The copy, and
// the result it was made from (`result`), are dropped where the input
// changed.
static int place_copy(void (*decided)(int), bool result) {
  // The copy takes as long as the data is large: the input may have
  // changed meanwhile.
  if (int changed = input_outcome(); changed != DOS_PLACED) {
    dos_drop_copy();
    if (result)
      dos_drop_result();
    return decide(decided, changed);
  }
  int committed = dos_commit_copy();
  if (committed != DOS_RENAMED && committed != DOS_RENAMED_UNFLUSHED)
    return -1;
  return decide(decided, committed == DOS_RENAMED ? DOS_PLACED : DOS_PLACED_UNFLUSHED);
}

int dos_place_result(const char *dos_result, int fd, const char *host, bool copy_allowed,
                     void (*decided)(int placed)) {
  switch (dos_result != nullptr ? dos_ready_result(dos_result) : dos_ready_result_file(fd, host)) {
  case DOS_NOT_FLUSHED:
    dos_drop_result();
    return decide(decided, DOS_RESULT_UNFLUSHED);
  case DOS_NOT_READY:
    return decide(decided, DOS_RESULT_NOT_READY);
  }
  if (int changed = input_outcome(); changed != DOS_PLACED) {
    dos_drop_result();
    return decide(decided, changed);
  }
  int renamed = dos_rename_result();
  if (renamed == DOS_RENAMED || renamed == DOS_RENAMED_UNFLUSHED)
    return decide(decided, renamed == DOS_RENAMED ? DOS_PLACED : DOS_PLACED_UNFLUSHED);
  if (copy_allowed && (renamed == DOS_DIFFERENT_DEVICES || renamed == DOS_NOT_FOUND) && dos_result_there() &&
      dos_stage_result_copy() == DOS_COPIED) {
    int placed = place_copy(decided, true);
    if (placed == DOS_PLACED || placed == DOS_PLACED_UNFLUSHED)
      dos_remove_result();
    if (placed >= 0)
      return placed;
  }
  dos_keep_result();
  return decide(decided, DOS_RESULT_KEPT);
}

int dos_place_input_copy(FILE *input, int64_t bytes, void (*decided)(int placed)) {
  int copied = dos_stage_input_copy(input, bytes);
  if (copied == DOS_COPY_SHORT)
    return decide(decided, DOS_INPUT_SHORT);
  if (copied == DOS_COPIED) {
    int placed = place_copy(decided, false);
    if (placed >= 0)
      return placed;
  }
  return decide(decided, DOS_TARGET_NOT_MADE);
}
