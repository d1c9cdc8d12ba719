// SPDX-License-Identifier: MIT
// identity.cpp: which file a name is. The input is watched from its
// measurement until the result replaces it; names are compared by the
// files they reach, never by their spelling, so that a link or a second
// name cannot make the sort overwrite or delete what it reads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/dos.h"
#include "platform/own_dirs.h"
#include "platform/placement.h"
#include "platform/platform.h"

// The input's host path, and its identity, size and times of change when
// it was measured, if it was remembered. The path is kept, not found again:
// the input is looked at where it was read.
static char input_host[PATH_MAX];
static struct stat input_stat;
static bool input_remembered;

void dos_remember_input(const char *dos, FILE *f) {
  input_remembered = host_path(dos, input_host) && fstat(fileno(f), &input_stat) == 0;
}

static bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A rewrite of the same size can set the modification time back, but not
// the status-change time, which every write and every touch moves on.
int dos_input_state() {
  struct stat st;
  if (!input_remembered)
    return DOS_INPUT_SAME;
  if (stat(input_host, &st) != 0 || st.st_dev != input_stat.st_dev ||
      st.st_ino != input_stat.st_ino)
    return DOS_INPUT_CHANGED;
  if (st.st_size > input_stat.st_size)
    return DOS_INPUT_GREW;
  if (st.st_size != input_stat.st_size || !same_time(st.st_mtim, input_stat.st_mtim) ||
      !same_time(st.st_ctim, input_stat.st_ctim))
    return DOS_INPUT_CHANGED;
  return DOS_INPUT_SAME;
}

bool dos_same_file(const char *a, const char *b) {
  char host_a[PATH_MAX], host_b[PATH_MAX];
  struct stat st_a, st_b;
  return host_path(a, host_a) && host_path(b, host_b) && stat(host_a, &st_a) == 0 &&
         stat(host_b, &st_b) == 0 && st_a.st_dev == st_b.st_dev && st_a.st_ino == st_b.st_ino;
}

bool dos_in_directory(const char *dos, const char *dos_dir) {
  char host[PATH_MAX], dir[PATH_MAX], host_dir[PATH_MAX];
  struct stat st_a, st_b;
  if (!host_path(dos, host) || !host_path(dos_dir, host_dir))
    return false;
  directory_of(host, dir);
  return stat(dir, &st_a) == 0 && stat(host_dir, &st_b) == 0 && st_a.st_dev == st_b.st_dev &&
         st_a.st_ino == st_b.st_ino;
}

// The entries are looked at as they are, links not followed: a run file is
// created afresh at its name, so only a file that is itself at that name,
// or a link from the input to it, or a second hard link of it, would be
// overwritten or deleted by the sort.
static bool same_as_entry(const char *host, const char *host_dir, bool (*wanted)(const char *),
                          char *found, size_t room) {
  struct stat st, entry;
  if (stat(host, &st) != 0)
    return false;
  DIR *d = opendir(host_dir);
  if (d == nullptr)
    return false;
  int dir = dirfd(d);
  bool same = false;
  while (struct dirent *e = readdir(d)) {
    if (!wanted(e->d_name) || fstatat(dir, e->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        entry.st_dev != st.st_dev || entry.st_ino != st.st_ino)
      continue;
    same = true;
    char path[2 * PATH_MAX];
    if (std::strcmp(host_dir, ".") == 0)
      std::snprintf(path, sizeof path, "%s", e->d_name);
    else
      std::snprintf(path, sizeof path, "%s%s%s", host_dir,
                    host_dir[std::strlen(host_dir) - 1] == '/' ? "" : "/", e->d_name);
    quote_for_shell(path, found, room);
    break;
  }
  closedir(d);
  return same;
}

bool dos_same_as_entry(const char *dos, const char *dos_dir, bool (*wanted)(const char *),
                       char *found, size_t room) {
  char host[PATH_MAX], host_dir[PATH_MAX];
  return host_path(dos, host) && host_path(dos_dir, host_dir) &&
         same_as_entry(host, host_dir, wanted, found, room);
}

bool dos_identity_of(int fd, dos_file_id *id) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return false;
  *id = dos_file_id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                    static_cast<int64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                    st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  return true;
}

bool dos_input_identity(dos_file_id *id) {
  if (!input_remembered)
    return false;
  *id = dos_file_id{static_cast<uint64_t>(input_stat.st_dev), static_cast<uint64_t>(input_stat.st_ino),
                    static_cast<int64_t>(input_stat.st_size), input_stat.st_mtim.tv_sec,
                    input_stat.st_mtim.tv_nsec, input_stat.st_ctim.tv_sec, input_stat.st_ctim.tv_nsec};
  return true;
}

// The inode number, the size and the times are the file's own, and a
// shared file system (NFS, Lustre, GPFS) gives every node the server's:
// but the device number is the one the kernel gave the mount it reached
// the file through, and another node's kernel numbers its mounts as it
// pleases. It tells files apart only where both identities were taken
// under one kernel.
bool dos_same_file_id(const dos_file_id *now, const dos_file_id *then, bool same_node) {
  return now->inode == then->inode && (!same_node || now->device == then->device);
}

bool dos_same_file_state(const dos_file_id *now, const dos_file_id *then, bool same_node) {
  return dos_same_file_id(now, then, same_node) && now->size == then->size &&
         now->modified_s == then->modified_s && now->modified_ns == then->modified_ns &&
         now->changed_s == then->changed_s && now->changed_ns == then->changed_ns;
}

// Opened by name after another process measured it, the input may have
// been replaced or rewritten meanwhile (its modification time set back,
// but not its change time): only the file measured, as it was, is read.
int dos_open_input_as(const char *host, const dos_file_id *id, bool same_node) {
  int fd = open(host, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return -1;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  dos_file_id now;
  if (!dos_identity_of(fd, &now) || !dos_same_file_state(&now, id, same_node)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool dos_same_as_host_entry(const char *dos, const char *dir_host, bool (*wanted)(const char *),
                            char *found, size_t room) {
  char host[PATH_MAX];
  return host_path(dos, host) && same_as_entry(host, dir_host, wanted, found, room);
}
