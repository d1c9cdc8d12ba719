// runs.cpp: the run files as the sort names and writes them. Each run is
// named from the merge directory and its number; the passes, the merge
// steps and start-up (which refuses an input or target named like a run)
// all use these names, and the run writer's two ways of choosing records
// write them one at a time.
#include <cstdio>
#include <cstring>

#include "platform/dos.h"
#include "tolbrike/tolbrike.h"

// Run 7 in D:\TMP\ is D:\TMP\TOLBRIKE.007; numbers from 1000 get more
// digits and are never cut short, so no two runs share a name: the command
// line leaves RUN_NAME_ROOM characters after the merge directory.
void run_name(char *name, int64_t run) {
  int length = std::snprintf(name, MAX_NAME + 1, "%sTOLBRIKE.%03lld", Merge_Dir,
                             static_cast<long long>(run));
  if (length > MAX_NAME)
    fail(EXIT_CANNOT_OPEN, "Cannot open temporary file.\n");
}

// Writes one record; false when not all of it was written.
bool put_record(const unsigned char *record, FILE *out) {
  return dos_write(record, 1, Rec_Size, out) == static_cast<size_t>(Rec_Size);
}

// Whether a file name, without its directory, is one the sort gives its
// run files: TOLBRIKE, a point and digits. Names from the command line are
// upper case already.
bool is_run_name(const char *name) {
  const char *base = name;
  for (const char *p = name; *p; p++)
    if (*p == '\\' || *p == '/' || *p == ':')
      base = p + 1;
  static const char stem[] = "TOLBRIKE.";
  if (std::strncmp(base, stem, sizeof stem - 1) != 0)
    return false;
  const char *digits = base + sizeof stem - 1;
  return *digits != '\0' && std::strspn(digits, "0123456789") == std::strlen(digits);
}
