// platform.h: what the files of the platform layer share among themselves,
// and nothing outside the layer needs.
#ifndef PLATFORM_H
#define PLATFORM_H

#include <sys/types.h>

// The process's file-creation mask, read once at start-up.
extern mode_t dos_umask;

// Hold the stop signals back around a step that must not be cut in two,
// such as creating a run file and remembering it.
void guard_hold();
void guard_release();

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

// The directory part of a host path, into dir (PATH_MAX bytes): "." for a
// bare name, "/" at the root.
void directory_of(const char *path, char *dir);
// Flushes the directory a path lies in, so that a rename in it survives a
// power failure.
void sync_directory_of(const char *path);

// Whether a host path is a directory: 0, or -1 with the reason for
// dos_error_text, the words given for a path that does not exist and for
// one that is something else.
int check_directory(const char *host, const char *missing, const char *not_directory);

// The reason dos_error_text gives: a phrase of our own, or the text of an
// errno.
void set_error_text(const char *why);
void set_error_number(int error);

// Takes the free-memory report from the command line in the test twin, and
// nothing in the program itself.
void dos_take_memory_arg(int *argc, char ***argv);

#endif
