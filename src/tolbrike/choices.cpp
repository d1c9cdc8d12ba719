// choices.cpp: the run-wide choices as the environment holds them. Only
// the entry points call it, once, before the sort; the sort itself is
// handed the choices and never reads the environment.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dos.h"
#include "tolbrike/choices.h"
#include "tolbrike/tolbrike.h"
#include "tolbrike/workers.h"

// TOLBRIKE_THREADS=N, 1 to MAX_THREADS, overrides the count of the CPUs.
static int threads_from_environment() {
  int threads = std::min(dos_cpu_count(), MAX_THREADS);
  const char *wanted = std::getenv("TOLBRIKE_THREADS");
  if (wanted == nullptr || *wanted == '\0')
    return threads;
  char *end = nullptr;
  long n = std::strtol(wanted, &end, 10);
  if (*end == '\0' && n >= 1 && n <= MAX_THREADS && wanted[0] >= '0' && wanted[0] <= '9')
    return static_cast<int>(n);
  std::fprintf(stderr, "tolbrike: TOLBRIKE_THREADS=%s is not a number from 1 to %d; using %d threads\n",
               wanted, MAX_THREADS, threads);
  return threads;
}

// TOLBRIKE_PROGRESS=1 logs a line a phase anywhere, =0 shows nothing.
static progress_wish progress_from_environment() {
  const char *wanted = std::getenv("TOLBRIKE_PROGRESS");
  if (wanted == nullptr || *wanted == '\0')
    return PROGRESS_AUTO;
  if (std::strcmp(wanted, "1") == 0)
    return PROGRESS_LOG;
  if (std::strcmp(wanted, "0") == 0)
    return PROGRESS_OFF;
  std::fprintf(stderr, "tolbrike: TOLBRIKE_PROGRESS=%s is not 0 or 1; %s\n", wanted,
               isatty(STDERR_FILENO) == 1 && !Suppress ? "showing progress on the terminal"
                                                       : "showing no progress");
  return PROGRESS_AUTO;
}

sort_choices choices_from_environment() {
  return sort_choices{threads_from_environment(), progress_from_environment()};
}

