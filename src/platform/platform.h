// SPDX-License-Identifier: MIT
// platform.h: what the files of the platform layer share among themselves,
// and nothing outside the layer needs.
#ifndef PLATFORM_H
#define PLATFORM_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The process's file-creation mask, read once at start-up.
extern mode_t dos_umask;

// The run files this process created and has not removed yet, by host path,
// so that a signal can remove them.
void guard_remember(const char *host);
void guard_forget(const char *host);

// Maps a DOS name to a host path in host[0..PATH_MAX-1], as dos_map_name
// does: true when it maps, false when it is ambiguous, too long or lies
// past a directory that cannot be listed.
bool host_path(const char *dos, char *host);

// A DOS name without its drive prefix, if it has one.
const char *past_drive(const char *dos);

// Maps a name the program makes for itself: as dos_map_name, but the last
// component is taken as spelled, never matched to a name of another case.
int dos_map_new_name(const char *dos, char *host, size_t room);

// The target's host path, mapped once by dos_pin_target (target.cpp):
// mapping it again later could find another file of a similar name.
extern char pinned_target[];

// Whether the symbolic link at `host`, lstat'ed into *link, may be
// followed: not another user's in a sticky directory that anyone may write
// (target.cpp).
bool link_trusted(const char *host, const struct stat *link);

// The regular file under a host path, into *st; nullptr when there is none
// (rights.cpp).
const struct stat *replaced_file(const char *host, struct stat *st);
// Gives an open file the owner, bits and ACL of the regular file at
// `place` where there is one and `replaces` says so, else those a new file
// in place's directory takes: 0, or -1 when the bits could not be set. An
// ACL that could not be given is told by dos_take_narrowed.
int give_bits(int fd, const char *place, bool replaces);

// The stems of the files beside the target while a result is in flight,
// followed by six letters or digits: the result moved there, and its copy
// from another file system; and whether a name is one of them.
#define RESULT_IN_FLIGHT ".TOLBRIKE-result."
#define COPY_IN_FLIGHT ".TOLBRIKE-copy."
bool is_in_flight_name(const char *name);
// The target's directory, opened at the first call and held until
// close_target_dir (or the next target): a descriptor, or -1 with the
// reason. target_base is the target's name in it.
int target_dir();
void close_target_dir();
const char *target_base();
// Flushes the target's directory after a rename in it (target.cpp).
int flush_target_dir(int fd);
// Stages a copy of `bytes` bytes of `from` (all of it when negative)
// beside the target (copy.cpp).
int stage_from(int from, int64_t bytes);
// Puts `count` letters and digits, made up afresh at every call, at `at`:
// the random part of a name the program makes for itself, which it then
// creates without replacing anything (names.cpp).
void random_letters(char *at, int count);
// A host path quoted as a shell would need it, in shown[0..room-1].
void quote_for_shell(const char *name, char *shown, size_t room);

// Flushes the directory a path lies in, so that a rename in it survives a
// power failure: DOS_RENAMED, or DOS_RENAMED_UNFLUSHED with the reason for
// dos_error_text (placement.cpp).
int flush_directory_of(const char *path, int fd);

// Whether a host path is a directory: 0, or -1 with the reason for
// dos_error_text, the words given for a path that does not exist and for
// one that is something else.
int check_directory(const char *host, const char *missing, const char *not_directory);

// The reason dos_error_text gives: a phrase of our own, or the text of an
// errno.
void set_error_text(const char *why);
void set_error_number(int error);
// The same, and the failure noted with the host path it was on.
void set_error_number(int error, const char *host);

// Notes a call that failed with `error` on the host path `host`, for the
// line on standard error (dos_take_failure): kept only when no failure is
// noted yet. note_failure_at names the file by its descriptor, which
// name_descriptor has tied to its host path (unname_descriptor unties it
// before the descriptor is closed); one never named notes nothing.
void note_failure(int error, const char *host);
// The same for a check of the file that failed with no errno: the reason
// in the program's own words.
void note_failure_words(const char *why, const char *host);
void note_failure_at(int error, int fd);
// A failed write, which a failed read noted after it replaces.
void note_write_failure_at(int error, int fd);
void name_descriptor(int fd, const char *host);
// The host path a descriptor was named by, into host (PATH_MAX bytes).
void named_host(int fd, char *host);
void unname_descriptor(int fd);

// Gives every thread that a library starts from now on a stack of
// LIBRARY_STACK_BYTES; the program's own ask for theirs (dos_start_thread).
void set_thread_stacks();

// Whether pages are let go behind the sort (streams.cpp).
bool pages_behind();

// The host's free memory for the report, before the platform's working
// memory is held back (limits.cpp), where `untouched` bytes are taken but
// not yet touched: the data and address-space limits count them, the
// kernel's available memory and a cgroup's usage do not yet. `threads`
// asks for the room of the sort's threads, which may take some of what a
// cgroup keeps for the page cache.
uint64_t host_free_report(uint64_t untouched, bool threads);

// Takes the free-memory report from the command line in the test twin, and
// nothing in the program itself.
bool dos_take_memory_arg(int *argc, char ***argv);

#endif
