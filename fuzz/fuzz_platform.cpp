// fuzz_platform.cpp: the free-memory report of the fuzz targets, which take
// the place of the program's two reports (memory.cpp, memory_fixed.cpp).
// The targets hand plan_memory a report of their own choosing; what the
// program asks the platform later in a sort (the run writer sizes a list by
// it) is what the target has set, as tolbrike-freemem fixes it for a run.
#include "fuzz_platform.h"
#include "platform/dos.h"
#include "platform/platform.h"

uint64_t fuzz_free_report;

uint64_t dos_free_memory() {
  return fuzz_free_report;
}

// The fuzz targets build their own argument vectors; there is no report on
// the command line to take.
void dos_take_memory_arg(int *, char ***) {}
