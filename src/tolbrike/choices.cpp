// SPDX-License-Identifier: MIT
// choices.cpp: the run-wide choices as the environment holds them. Only
// the entry points call it, once, before the sort; the sort itself is
// handed the choices and never reads the environment.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dos.h"
#include "tolbrike/choices.h"
#include "tolbrike/tolbrike.h"
#include "tolbrike/workers.h"

// TOLBRIKE_THREADS=N, 1 to MAX_THREADS, overrides the count of the CPUs.
static int threads_from_environment(bool quiet, bool *asked) {
  int threads = std::min(dos_cpu_count(), MAX_THREADS);
  const char *wanted = std::getenv("TOLBRIKE_THREADS");
  *asked = false;
  if (wanted == nullptr || *wanted == '\0')
    return threads;
  char *end = nullptr;
  long n = std::strtol(wanted, &end, 10);
  if (*end == '\0' && n >= 1 && n <= MAX_THREADS && wanted[0] >= '0' && wanted[0] <= '9') {
    *asked = true;
    return static_cast<int>(n);
  }
  // -S silences this too: a script that asked for no messages gets none.
  if (!quiet)
    std::fprintf(stderr, "tolbrike: TOLBRIKE_THREADS=%s is not a number from 1 to %d; using %d threads\n",
                 wanted, MAX_THREADS, threads);
  return threads;
}

const char *report_path_from_environment() {
  const char *path = std::getenv("TOLBRIKE_REPORT");
  return path != nullptr && *path != '\0' ? path : nullptr;
}

sort_choices choices_from_environment(bool quiet) {
  sort_choices choices{};
  choices.threads = threads_from_environment(quiet, &choices.threads_asked);
  // TOLBRIKE_PROGRESS=1 logs a line a phase anywhere, =0 shows nothing.
  const char *wanted = std::getenv("TOLBRIKE_PROGRESS");
  choices.progress = PROGRESS_AUTO;
  if (wanted != nullptr && std::strcmp(wanted, "1") == 0)
    choices.progress = PROGRESS_LOG;
  else if (wanted != nullptr && std::strcmp(wanted, "0") == 0)
    choices.progress = PROGRESS_OFF;
  else if (wanted != nullptr && *wanted != '\0')
    choices.progress_unknown = wanted;
  // A terminal without a name, or a dumb one, may not know the escape
  // sequence that erases the rest of a line.
  const char *term = std::getenv("TERM");
  choices.plain_terminal = term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0;
  // TOLBRIKE_MAP=0 sorts copies of the records, as where the input cannot
  // be mapped: the same bytes, for a file system whose mapped pages are
  // slow to come, and for the tests of that path.
  const char *map = std::getenv("TOLBRIKE_MAP");
  choices.read_records = map != nullptr && std::strcmp(map, "0") == 0;
  // TOLBRIKE_KEEP_RUNS=0 writes every pass's run to its file: the same
  // bytes, for the tests of that path, for one who wants to see the runs
  // the plan makes, and for a machine whose memory is wanted elsewhere.
  const char *keep = std::getenv("TOLBRIKE_KEEP_RUNS");
  choices.keep_runs = keep == nullptr || std::strcmp(keep, "0") != 0;
  choices.places_result = true;
  return choices;
}
