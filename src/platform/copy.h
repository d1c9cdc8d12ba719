// SPDX-License-Identifier: MIT
// copy.h: the copy of a result beside the target (copy.cpp), where the
// rename cannot be made across file systems: staged complete and flushed
// with the target's bits, then renamed over the target, or dropped; and
// an input of fewer than two records copied as its own sorted result.
#ifndef DOS_COPY_H
#define DOS_COPY_H

#include <cstdint>
#include <cstdio>

enum dos_copy_state {
  DOS_COPIED = 0,
  DOS_COPY_FAILED = 1,  // the copy could not be made or written; the target is as it was
  DOS_COPY_SHORT = 2,   // the source gave fewer bytes than it should, or could not be read
};
// Whether a file of that DOS name (a run's, which need not exist yet)
// would lie on another file system than the pinned target's directory, so
// that the result made there is copied, not renamed.
bool dos_apart_from_target(const char *dos);
// Threads a copy may use, from the sort's count of workers: 1 by default.
void dos_use_threads(int threads);
// Bytes a copy has written so far, for the sort's progress line; any
// thread of the copy adds to it, with relaxed atomics.
inline int64_t dos_bytes_copied;
int dos_stage_input_copy(FILE *input, int64_t bytes);
int dos_commit_copy();
void dos_drop_copy();
// Told, on the thread that asked, when a copy could start fewer threads
// than it asked for: `running` threads do the copy, the caller's among
// them. The front end sets it, to say so; unset, nothing is said.
inline void (*dos_fewer_copy_threads)(int running);

#endif
