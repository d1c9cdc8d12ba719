// SPDX-License-Identifier: MIT
// guard.h: the sort among other processes, which DOS never had to think
// of: an exclusive lock on the merge directory, the signals that stop a
// sort (and what they leave), and the limit of open files.
#ifndef GUARD_H
#define GUARD_H

#include <cstdint>

// An exclusive lock on the merge directory, waited for and held to the end
// of the process: 0, or -1 with the reason in dos_error_text.
int guard_lock_directory(const char *dos_dir);
// Whether the directory locked is still the one under that name: another
// process may have removed it while this one waited for the lock.
bool guard_lock_is_at(const char *dos_dir);
// The descriptor of the directory locked, -1 while none is: the files a
// front end keeps in it are reached through it, never again by name.
int guard_locked_dir();
// From here on a stop signal removes the run files this sort created and
// ends the process with 128 plus the signal.
void guard_catch_signals();
// A directory of the program's own that a stop signal removes, once the
// files it remembers are gone; and no longer so.
void guard_remember_dir(const char *host);
void guard_forget_dir(const char *host);
// A file this process made that a stop signal leaves from now on, as the
// work of a phase that a job started again may take up (tolbrike-cluster's
// --work): it is no longer among the files the signal removes.
void guard_keep_file(const char *host);
// What a stop signal does last, before the process ends: `last(sig,
// status)`, with the status the process ends with, on the main thread, in
// the handler, so async-signal-safe calls only; nullptr for nothing.
void guard_on_stop(void (*last)(int sig, int status));
// Whether a stop signal also clears the progress line on standard error's
// terminal, through the descriptor `fd` that draws it, by writing `erase`
// (a text that must stay while it is set); -1 for no.
void guard_clear_line_on_stop(int fd, const char *erase);
// Threads that a library starts (MPI's) inherit the signal mask of the
// thread that starts them: started between these two calls, they never
// take a stop signal, which the main thread alone handles, as it alone
// holds the signals back while it remembers a file it made.
void guard_before_threads();
void guard_after_threads();
// From here on the death of the process's parent (a job's launcher) is a
// stop signal, SIGTERM.
void guard_end_with_parent();
// Hold the stop signals back around a step that must not be cut in two,
// such as creating a run file and remembering it, or writing the run
// account; release gives back the mask from before the hold. Not nested.
void guard_hold();
void guard_release();
// Holds the stop signals back to the end of the process, while the result
// is placed.
void guard_hold_signals();
// The placement's outcome is decided: its result placed, or kept where a
// message will name it, or not to be placed. The stop signals are let in
// again, so that no write to a paused terminal or a full pipe holds them,
// and one that comes from here on ends the process with `status`, the
// placement's, not with 128 plus the signal.
void guard_placed(int status);
// Removes every run file this sort created, when it refuses to place its
// result.
void guard_remove_runs();
// A host program asks the sort in progress to stop (async-signal-safe);
// the sort then ends with guard_stop_status(), 130, as a SIGINT ends it,
// and 0 while no stop is asked for.
void guard_ask_stop();
int guard_stop_status();
// A sort of the process has ended: the merge directory's lock is given
// up and the files and directories it remembered are forgotten (what
// stays stays); the next sort of the same process starts as the first
// did. A stop asked for is forgotten apart, once its sort has ended.
void guard_end_sort();
void guard_forget_stop();
// Makes sure that `count` more files can be open at once than are open
// now, raising the soft limit towards the hard one where it must. Gives 0,
// or the limit when it cannot be raised far enough.
int64_t guard_reserve_files(int64_t count);

#endif
