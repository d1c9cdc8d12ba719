// SPDX-License-Identifier: MIT
// own_dirs.h: directories of the program's own, and absolute paths:
// tolbrike-cluster's rank directories and the paths its ranks share
// (dirs.cpp, names.cpp, identity.cpp).
#ifndef DOS_OWN_DIRS_H
#define DOS_OWN_DIRS_H

#include <cstddef>
#include <cstdint>

// Directories of the program's own (tolbrike-cluster's rank directories).
// dos_take_private_dir makes one, mode 0700, or takes one that is there
// when it is a directory of this user's, and makes it private: 0, or -1
// with the reason. dos_clear_dir removes the entries that `ours` accepts;
// dos_remove_dir removes them and the directory.
int dos_take_private_dir(const char *host);
void dos_clear_dir(const char *host, bool (*ours)(const char *));
void dos_remove_dir(const char *host, bool (*ours)(const char *));
// The bytes of the regular file at a host path, reached without a link;
// -1 where there is none.
int64_t dos_host_size(const char *host);
// Removes a directory where it is empty; one that holds anything stays.
void dos_remove_empty_dir(const char *host);
// Makes a directory that may be there already: 0, or -1 with the reason.
int dos_make_dir(const char *host);
// The host path of a DOS name from the root, in host[0..room-1]: false
// when it cannot be mapped or does not fit.
bool dos_absolute_host(const char *dos, char *host, size_t room);
// The same for a host path relative to the working directory.
bool dos_absolute_path(const char *path, char *host, size_t room);
// Whether the file of the DOS name `dos` is, through any name or link, an
// entry of the host directory dir_host that `wanted` accepts.
bool dos_same_as_host_entry(const char *dos, const char *dir_host, bool (*wanted)(const char *),
                            char *found, size_t room);

// The directory part of a host path, into dir (PATH_MAX bytes): "." for a
// bare name, "/" at the root.
void directory_of(const char *path, char *dir);

// The small files a rank keeps in its directory (tolbrike-cluster's
// --work), reached through the directory's descriptor `dir` (the one its
// lock holds), so that a directory put in its place by name is never
// written. dos_put_small_file writes `bytes` of data to a file of its own,
// `fresh`, made exclusively there (never through a link, never another's
// file: one left under that name is removed first), and renames it to
// `name` there: a file is under `name` whole or not at all. False, with
// the reason noted under dir_host, when that fails, and nothing is left
// under `fresh`. dos_open_in opens `name` there for reading, never through
// a link, or gives -1. dos_dir_holds says whether dir_host holds an entry
// that `wanted` accepts.
bool dos_put_small_file(int dir, const char *dir_host, const char *fresh, const char *name, const void *data,
                        size_t bytes);
int dos_open_in(int dir, const char *name);
bool dos_dir_holds(const char *dir_host, bool (*wanted)(const char *));
// A file read through a descriptor of its own: dos_open_host opens one
// (never through a link) or gives -1; dos_read_fd reads up to `bytes`,
// giving the bytes read, 0 at the end, -1 when the read failed;
// dos_close_fd closes it.
int dos_open_host(const char *host);
int64_t dos_read_fd(int fd, void *buffer, size_t bytes);
void dos_close_fd(int fd);

#endif
