// SPDX-License-Identifier: MIT
// memory_fixed.cpp: the free-memory report of the test twins tolbrike-freemem
// and tolbrike-cluster-freemem, each the program exactly, but for a report
// fixed by its first argument:
// "tolbrike-freemem 900 -FDATA -L100" plans as if 900 bytes were free, so
// that tests and benchmarks can force many passes, few blocks, a small fan-in.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "platform/blocks.h"
#include "platform/dos.h"
#include "platform/platform.h"

// The report, in bytes, taken from the command line.
static uint64_t fixed_report;

uint64_t dos_free_memory() {
  return fixed_report;
}

// The report is a device of the tests, not the machine's memory, which is
// plentiful where they run: the workers get as much as the program's would
// on a machine of a few gigabytes, so that the threaded paths run under any
// report, however small; but never more than the machine itself has room
// for (a memory cgroup's limit, a data limit), as the program's get.
uint64_t dos_worker_memory(uint64_t later) {
  uint64_t room = host_free_report(block_bytes_mapped(), true);
  room = room > later ? room - later : 0;
  return std::min<uint64_t>(room, 64u << 20);
}

// Takes F from argv[1] and hands the rest on as if F had never been there.
bool dos_take_memory_arg(int *argc, char ***argv) {
  char *end = nullptr;
  if (*argc >= 2 && (*argv)[1][0] >= '0' && (*argv)[1][0] <= '9')
    fixed_report = std::strtoull((*argv)[1], &end, 10);
  if (end == nullptr || *end != '\0') {
    std::printf("usage: tolbrike-freemem BYTES [TOLBRIKE ARGUMENTS...]\n");
    return false;
  }
  (*argv)[1] = (*argv)[0];
  (*argv)++;
  (*argc)--;
  return true;
}

// The fixed report is each process's own: the ranks of tolbrike-cluster's
// test twin each plan with all of it.
void dos_share_memory(int) {}
