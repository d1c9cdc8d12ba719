// SPDX-License-Identifier: MIT
// progress.h: the progress line and the summary on standard error. The
// sort tells it where it is (a pass, a merge step, the placement) and how
// many bytes it has moved; it never touches standard output, the files or
// the exit status, so a sort shows the same results with it or without.
#pragma once

#include <cstdint>

#include "tolbrike/choices.h"

// Whether progress is shown at all; set once by start_progress. The hot
// paths test it before they count.
inline bool progress_on;

// Bytes the sort has moved so far: read into the blocks and written to
// the runs by the passes, written by the merge steps, copied by the
// placement. Any thread adds to it, with relaxed atomics: it is only ever
// read for the display.
inline int64_t progress_bytes;

inline void progress_add(int64_t bytes) {
  if (progress_on)
    __atomic_fetch_add(&progress_bytes, bytes, __ATOMIC_RELAXED);
}

// Decides from the choice, standard error and -S whether to show
// progress, and starts it once the plan is made; the sort's first run is
// named, as the result's place.
void start_progress(const sort_choices &choices, const char *first_run);
// The sort enters pass `pass` (from 0), its next merge step, its placement.
void progress_pass(int64_t pass);
void progress_merge_step();
void progress_placing();
// A message is about to go to the terminal: the line is cleared for good.
void progress_hold();
// Writes a note (whole lines) on standard error, clearing the line first
// where it is drawn; the line comes back under it. From the main thread.
void progress_note(const char *text);
// The sort ends with `status`: the line is cleared, and a sort that
// succeeded is summed up in one line.
void end_progress(int status);
