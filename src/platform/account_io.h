// SPDX-License-Identifier: MIT
// account_io.h: what the run account (TOLBRIKE_REPORT) asks of the host: a
// clock, the process's peak memory, and one whole write of the account to
// its file. Every call here is async-signal-safe, so that the account of a
// sort stopped by a signal is written by the same code from the handler.
#ifndef ACCOUNT_IO_H
#define ACCOUNT_IO_H

#include <cstddef>
#include <cstdint>

// Nanoseconds on a clock that never goes back (CLOCK_MONOTONIC).
int64_t dos_clock_ns();
// The most resident memory the process has had, in bytes (VmHWM in
// /proc/self/status); -1 where the system does not say.
int64_t dos_peak_memory();
// The process's anonymous resident memory now, in bytes (RssAnon): its
// own, without the pages of files it maps; -1 where the system does not
// say.
int64_t dos_own_memory();
// Appends `length` bytes of text to the file `path` (created, mode 0666
// less the umask, where it is missing), or to standard error for "-", in
// one write(2): another writer's line or a reader never cuts into it.
// Gives 0, or the errno of the failure.
int dos_append_account(const char *path, const char *text, size_t length);

#endif
