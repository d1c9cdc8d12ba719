// place.cpp: puts the last run under the target name. The target is
// deleted and the run renamed to it; when the rename cannot be made (the
// names lie on different file systems, or a path was not found) the run is
// copied to the target and then deleted. The run is on the disk before the
// target is deleted, and no stop signal cuts the placement in two.
#include <cstring>

#include "platform/dos.h"
#include "tolbrike/tolbrike.h"

// Characters that a command interpreter would read as its own syntax; a
// name holding one is never handed to the copy.
static bool has_command_syntax(const char *name) {
  return std::strpbrk(name, " \t<>|") != nullptr;
}

// The sorted records could not be placed: they stay in the result run, and
// the user is told where, for the target may be gone.
static int not_placed(const char *result) {
  say(" Tolbrike - Error occurred while renaming files.\n");
  say("The sorted records are in %s.\n", result);
  return EXIT_NOT_PLACED;
}

// Returns 0 when the target holds the result; 4 when the result could not
// be flushed to the disk (the target is then left alone); 7 when the result
// could not be put under the target name and stays in its run file.
int place_result(const char *result) {
  if (dos_pin_target(Target_Name) != DOS_NAME_OK)
    return not_placed(result);
  // Records written to the input while it was merged are not in the result;
  // sorting in place, deleting the input would lose them.
  switch (dos_input_state()) {
  case DOS_INPUT_GREW:
    fail(EXIT_READ_FAILED, "Input file grew while it was sorted.\n");
  case DOS_INPUT_CHANGED:
    fail(EXIT_READ_FAILED, "Input file changed while it was sorted.\n");
  }
  // The delete below would leave the result as the only copy of the
  // records (sorting in place, the input itself is the target): it must be
  // on the disk first. With no file under the target name nothing is lost
  // if the power fails, and the flush, a second or more a gigabyte, is not
  // needed.
  if (dos_target_exists() && dos_sync(result) != 0)
    return EXIT_WRITE_FAILED;
  dos_hold_signals();
  dos_remove_target();
  int renamed = dos_rename_to_target(result);
  if (renamed == DOS_RENAMED)
    return EXIT_SORTED;
  if ((renamed == DOS_DIFFERENT_DEVICES || renamed == DOS_NOT_FOUND) && dos_exists(result) &&
      !has_command_syntax(result) && !has_command_syntax(Target_Name) &&
      dos_copy_to_target(result) == 0) {
    dos_remove(result);
    return EXIT_SORTED;
  }
  return not_placed(result);
}

// An input of fewer than two records is its own sorted result: a separate
// target becomes a copy of it.
int place_copy_of_input() {
  if (dos_pin_target(Target_Name) != DOS_NAME_OK) {
    say("Cannot create target file %s.\n", Target_Name);
    return EXIT_NOT_PLACED;
  }
  dos_hold_signals();
  if (dos_copy_to_target(File_Name) != 0) {
    say("Cannot create target file %s.\n", Target_Name);
    return EXIT_NOT_PLACED;
  }
  return EXIT_SORTED;
}
