// SPDX-License-Identifier: MIT
// fuzz_platform.cpp: the free-memory report of the fuzz targets, which take
// the place of the program's two reports (memory.cpp, memory_fixed.cpp).
// A target chooses the report the plan is made from, and the one that
// whatever asks later in the sort sees (the run writer sizes a list by
// it), as tolbrike-freemem fixes one report for a whole run.
#include "fuzz_platform.h"
#include "platform/dos.h"
#include "platform/platform.h"

uint64_t fuzz_plan_report;
bool fuzz_plan_pending;
uint64_t fuzz_free_report;

uint64_t dos_free_memory() {
  if (fuzz_plan_pending) {
    fuzz_plan_pending = false;
    return fuzz_plan_report;
  }
  return fuzz_free_report;
}

// The workers' memory follows the later report, so that a target can run
// the sort on one thread (0) or on many.
uint64_t dos_worker_memory(uint64_t) {
  return fuzz_free_report;
}

// The fuzz targets build their own argument vectors; there is no report on
// the command line to take.
bool dos_take_memory_arg(int *, char ***) {
  return true;
}
