// SPDX-License-Identifier: MIT
// args.cpp: the command line. `read_command_line` examines the switches
// once, in order, describes the sort they ask for as a job, and tells main
// whether the line is acceptable; `show_usage` prints the usage screen.
// Its messages are printed whatever -S says: a user who got the command
// line wrong must hear about it.
#include <cstring>

#include "tolbrike/sort.h"
#include "tolbrike/tolbrike.h"

// Reads a decimal number the way the program always has: leading white
// space, an optional sign, the digits that follow at once; the value is
// taken modulo 2^32 and its low 16 bits read as a signed number. So "128KB"
// is 128, "X" is 0 and "65537" is 1.
short decimal_value(const char *text) {
  const char *p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
    p++;
  bool negative = false;
  if (*p == '+' || *p == '-')
    negative = *p++ == '-';
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; p++)
    value = value * 10 + static_cast<uint32_t>(*p - '0');
  if (negative)
    value = 0 - value;
  return static_cast<short>(static_cast<uint16_t>(value));
}

// Copies a switch's value into one of the name settings, refusing one that
// does not fit in `room` characters. Provoke with a -F of 4096 characters.
static bool take_name(const char **setting, const char *value, size_t room, const char *what) {
  size_t length = std::strlen(value);
  if (length > room) {
    std::printf("%s is too long: at most %zu characters.\n", what, room);
    return false;
  }
  *setting = value;
  return true;
}

// Whether a merge directory of `value` fits the room a run's name leaves,
// with the separator it may yet need (a run's name is the directory
// followed by TOLBRIKE.nnn; a colon counts, D:, a slash not); says so when
// it does not.
bool merge_dir_fits(const char *value) {
  size_t length = std::strlen(value);
  bool ended = value[length - 1] == ':' || value[length - 1] == '\\';
  if (length + (ended ? 0 : 1) > MAX_NAME - RUN_NAME_ROOM) {
    std::printf("Merge directory name is too long: at most %d characters.\n",
                MAX_NAME - RUN_NAME_ROOM);
    return false;
  }
  return true;
}

// -A and -D: one key of a start position and a length, separated by one or
// more commas. Anything after the length is ignored. The key must lie
// inside the record length given so far, so an -L has to come first.
static bool take_key(sort_job *job, char direction, const char *value) {
  if (job->key_count == MAX_KEYS) {
    std::printf("Too many sort fields: at most %d.\n", MAX_KEYS);
    return false;
  }
  const char *first = value + std::strspn(value, ",");
  if (*first == '\0') {
    std::printf("Invalid sort field specification\n");
    return false;
  }
  const char *second = first + std::strcspn(first, ",");
  second += std::strspn(second, ",");
  if (*second == '\0') {
    std::printf("Invalid sort field specification\n");
    return false;
  }
  // The start is read from the value's first character: a value that opens
  // with a comma starts at 0 (-A,5,3 is the key 0,3).
  short start = decimal_value(value);
  short length = decimal_value(second);
  if (start < 0 || length < 1 || start + length > job->record_length) {
    std::printf("Invalid sort field specification\n");
    return false;
  }
  job->keys[job->key_count++] = sort_key{start, length, direction == 'D'};
  return true;
}

// Examines argv[1] to argv[argc - 1] in order, upper-casing each in place
// first. The first fault ends the examination: the rest is never looked at.
// Returns 0 when the line is accepted, 1 when main must show the usage.
// The job's names point into argv.
short read_command_line(int argc, char **argv, sort_job *job) {
  for (int n = 1; n < argc; n++) {
    char *arg = argv[n];
    for (char *p = arg; *p; p++)
      if (*p >= 'a' && *p <= 'z')
        *p = static_cast<char>(*p - 'a' + 'A');
    // A switch is a dash, a letter and a value; only -S may stand alone.
    if (arg[0] != '-' || arg[1] == '\0' || (arg[2] == '\0' && arg[1] != 'S'))
      return 1;
    const char *value = arg + 2;
    bool ok = true;
    switch (arg[1]) {
    case 'A':
    case 'D':
      ok = take_key(job, arg[1], value);
      break;
    case 'F':
      ok = take_name(&job->input, value, MAX_NAME, "File name");
      break;
    case 'T':
      ok = take_name(&job->target, value, MAX_NAME, "Target name");
      break;
    case 'M':
      ok = merge_dir_fits(value);
      if (ok)
        job->merge_dir = value;
      break;
    case 'L': {
      short length = decimal_value(value);
      if (length > 0) {
        job->record_length = length;
      } else {
        std::printf("Invalid record length.\n");
        ok = false;
      }
      break;
    }
    case 'S':
      job->quiet = true;
      break;
    default:
      std::printf("Unknown switch: %s\n", arg);
      ok = false;
    }
    if (!ok)
      return 1;
  }
  if (job->input == nullptr || job->input[0] == '\0' || job->record_length == 0) {
    std::printf("Both file name and length are required for TOLBRIKE.\n");
    return 1;
  }
  // A later -L may have shrunk the record below a key given before it
  // (-L10 -A0,10 -L5); such a key would read past the record.
  for (int k = 0; k < job->key_count; k++)
    if (job->keys[k].position + job->keys[k].length > job->record_length) {
      std::printf("Invalid sort field specification\n");
      return 1;
    }
  return 0;
}

// A front end that reads a command line without sorting (the cluster's
// ranks before their checks, the tests of the command line) has the
// settings written as the sort would write them; a line refused leaves
// what it set before the fault, as the program always has.
short invalidate_args(int argc, char **argv) {
  sort_job job{};
  short refused = read_command_line(argc, argv, &job);
  take_settings(job);
  if (refused != 0 && (job.target == nullptr || job.target[0] == '\0'))
    Target_Name[0] = '\0';
  return refused;
}

// The usage screen, shown after a rejected command line whatever -S says.
void show_usage() {
  std::fputs("TOLBRIKE " TOLBRIKE_VERSION " -- sorts a file of fixed-length binary records\n"
             "\n"
             "TOLBRIKE -- Usage:\n"
             "TOLBRIKE -F<File Name> -L<Record Length> [-T<Target Name>]\n"
             "         [-M<Merge Directory>] [-A<Character Position, Length>]*\n"
             "         [-D<Character Position, Length>]* -S\n"
             "-F specifies the original file name, -L specifies the record length.\n"
             "These two fields are required.\n\n"
             "Additionally, you can specify -T for the destination file name,\n"
             "-M for a directory to store temporary files, -A to sort a field in\n"
             "ascending order, and -D for descending (starting from 0).\n"
             "-S can be used to suppress messages.\n",
             stdout);
}
