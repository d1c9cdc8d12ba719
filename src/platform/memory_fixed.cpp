// memory_fixed.cpp: the free-memory report of the test twin tolbrike-freemem,
// which is the program exactly, but for a report fixed by its first argument:
// "tolbrike-freemem 900 -FDATA -L100" plans as if 900 bytes were free, so
// that tests and benchmarks can force many passes, few blocks, a small fan-in.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "platform/dos.h"
#include "platform/platform.h"

// The report, in bytes, taken from the command line.
static uint64_t fixed_report;

uint64_t dos_free_memory() {
  return fixed_report;
}

// Takes F from argv[1] and hands the rest on as if F had never been there.
void dos_take_memory_arg(int *argc, char ***argv) {
  char *end = nullptr;
  if (*argc >= 2 && (*argv)[1][0] >= '0' && (*argv)[1][0] <= '9')
    fixed_report = std::strtoull((*argv)[1], &end, 10);
  if (end == nullptr || *end != '\0') {
    std::printf("usage: tolbrike-freemem BYTES [TOLBRIKE ARGUMENTS...]\n");
    std::exit(1);
  }
  (*argv)[1] = (*argv)[0];
  (*argv)++;
  (*argc)--;
}
