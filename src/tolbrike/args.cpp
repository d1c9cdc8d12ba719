// SPDX-License-Identifier: MIT
// args.cpp: the command line. `read_command_line` examines the switches
// once, in order, describes the sort they ask for as a job, and tells main
// whether the line is acceptable; `show_usage` prints the usage screen.
// Its messages are printed whatever -S says: a user who got the command
// line wrong must hear about it.
#include <cstdarg>
#include <cstdio>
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

// The messages of a rejected command line: the program's own on standard
// output, where they always were, and one line more on standard error
// that says which switch was wrong and why, in the form of the reason
// lines, "tolbrike: WHY".
__attribute__((format(printf, 1, 2))) static void say_line(const char *format, ...) {
  char line[MAX_NAME + 256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  put_out(line);
}

__attribute__((format(printf, 1, 2))) static void why(const char *format, ...) {
  char line[2 * MAX_NAME + 256];
  int used = std::snprintf(line, sizeof line, "%s: ", program_name);
  va_list args;
  va_start(args, format);
  std::vsnprintf(line + used, sizeof line - static_cast<size_t>(used), format, args);
  va_end(args);
  std::strncat(line, "\n", sizeof line - std::strlen(line) - 1);
  // The program's message goes out first, where both reach one terminal.
  if (!lines_kept())
    std::fflush(stdout);
  put_err(line);
}

// Copies a switch's value into one of the name settings, refusing one that
// does not fit in `room` characters. Provoke with a -F of 4096 characters.
static bool take_name(const char **setting, const char *arg, size_t room, const char *what) {
  const char *value = arg + 2;
  size_t length = std::strlen(value);
  if (length > room) {
    say_line("%s is too long: at most %zu characters.\n", what, room);
    why("the name of %.2s is %zu characters long, and at most %zu are taken", arg, length, room);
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
    say_line("Merge directory name is too long: at most %d characters.\n", MAX_NAME - RUN_NAME_ROOM);
    why("the merge directory's name is %zu characters long, and at most %d are taken", length,
        MAX_NAME - RUN_NAME_ROOM);
    return false;
  }
  return true;
}

// -A and -D: one key of a start position and a length, separated by one or
// more commas. Anything after the length is ignored. The key must lie
// inside the record length given so far, so an -L has to come first.
static bool take_key(sort_job *job, const char *arg, const char *typed) {
  const char *value = arg + 2;
  if (job->key_count == MAX_KEYS) {
    say_line("Too many sort fields: at most %d.\n", MAX_KEYS);
    why("the key %s is one more than the %d a sort takes", typed, MAX_KEYS);
    return false;
  }
  const char *first = value + std::strspn(value, ",");
  const char *second = first + std::strcspn(first, ",");
  second += std::strspn(second, ",");
  if (*first == '\0' || *second == '\0') {
    say_line("Invalid sort field specification\n");
    why("the key %s needs a position and a length, as %.2s0,10", typed, typed);
    return false;
  }
  // The start is read from the value's first character: a value that opens
  // with a comma starts at 0 (-A,5,3 is the key 0,3).
  short start = decimal_value(value);
  short length = decimal_value(second);
  if (start < 0 || length < 1 || start + length > job->record_length) {
    say_line("Invalid sort field specification\n");
    if (start < 0 || length < 1)
      why("the key %s needs a position of 0 or more and a length of 1 or more", typed);
    else if (job->record_length == 0)
      why("the key %s comes before -L, which it must follow", typed);
    else
      why("the key %s ends past the record length %lld", typed, static_cast<long long>(job->record_length));
    return false;
  }
  job->keys[job->key_count++] = sort_key{start, length, arg[1] == 'D'};
  return true;
}

// Why an argument is no switch at all: a switch of the program's with its
// value in the next argument, as most tools take it, or a word that is
// not a switch.
static void tell_no_switch(const char *arg, const char *next) {
  char letter = arg[0] == '-' && arg[1] >= 'a' && arg[1] <= 'z' ? static_cast<char>(arg[1] - 'a' + 'A') : arg[1];
  bool takes_value = arg[0] == '-' && letter != '\0' && arg[2] == '\0' && std::strchr("FLTMAD", letter) != nullptr;
  if (takes_value && next != nullptr && next[0] != '-')
    why("%s needs its value attached, as %s%s", arg, arg, next);
  else if (takes_value)
    why("%s needs its value attached, as %s%s", arg, arg,
        letter == 'L' ? "100" : letter == 'A' || letter == 'D' ? "0,10" : letter == 'M' ? "/var/tmp" : "data.bin");
  else if (arg[0] == '-' && arg[1] != '\0' && arg[2] == '\0')
    why("unknown switch %s", arg);
  else
    why("%s is not a switch: each is a dash, a letter and its value, as -Fdata.bin", arg);
}

// Examines argv[1] to argv[argc - 1] in order, upper-casing each in place
// first. The first fault ends the examination: the rest is never looked at.
// Returns 0 when the line is accepted, 1 when main must show the usage.
// The job's names point into argv.
short read_command_line(int argc, char **argv, sort_job *job) {
  for (int n = 1; n < argc; n++) {
    char *arg = argv[n];
    // The reasons name the argument as it was typed.
    char typed[MAX_NAME + 8];
    std::snprintf(typed, sizeof typed, "%s", arg);
    for (char *p = arg; *p; p++)
      if (*p >= 'a' && *p <= 'z')
        *p = static_cast<char>(*p - 'a' + 'A');
    // A switch is a dash, a letter and a value; only -S may stand alone.
    if (arg[0] != '-' || arg[1] == '\0' || (arg[2] == '\0' && arg[1] != 'S')) {
      tell_no_switch(typed, n + 1 < argc ? argv[n + 1] : nullptr);
      return 1;
    }
    const char *value = arg + 2;
    bool ok = true;
    switch (arg[1]) {
    case 'A':
    case 'D':
      ok = take_key(job, arg, typed);
      break;
    case 'F':
      ok = take_name(&job->input, arg, MAX_NAME, "File name");
      break;
    case 'T':
      ok = take_name(&job->target, arg, MAX_NAME, "Target name");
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
        say_line("Invalid record length.\n");
        why("%s is no record length: it is read as %d, and a length is 1 to 32767", typed, length);
        ok = false;
      }
      break;
    }
    case 'S':
      job->quiet = true;
      break;
    default:
      say_line("Unknown switch: %s\n", arg);
      why("unknown switch %.2s", typed);
      ok = false;
    }
    if (!ok)
      return 1;
  }
  if (job->input == nullptr || job->input[0] == '\0' || job->record_length == 0) {
    say_line("Both file name and length are required for TOLBRIKE.\n");
    why("%s", job->record_length != 0 ? "-F, the file to sort, is required"
              : job->input != nullptr && job->input[0] != '\0' ? "-L, the record length, is required"
                                                                : "-F, the file to sort, and -L, the record length, are required");
    return 1;
  }
  // A later -L may have shrunk the record below a key given before it
  // (-L10 -A0,10 -L5); such a key would read past the record.
  for (int k = 0; k < job->key_count; k++)
    if (job->keys[k].position + job->keys[k].length > job->record_length) {
      say_line("Invalid sort field specification\n");
      why("the key -%c%lld,%lld ends past the record length %lld", job->keys[k].descending ? 'D' : 'A',
          static_cast<long long>(job->keys[k].position), static_cast<long long>(job->keys[k].length),
          static_cast<long long>(job->record_length));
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
