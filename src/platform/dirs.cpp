// SPDX-License-Identifier: MIT
// dirs.cpp: directories of the program's own, as tolbrike-cluster makes one
// for each rank under the merge directory.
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
#include "platform/platform.h"

// A directory that is there already is taken only where it is this user's
// own, reached without a link; it is then made private, so that nobody else
// may list or read the records that the program puts in it.
int dos_take_private_dir(const char *host) {
  dos_forget_failure();
  if (mkdir(host, 0700) == 0)
    return 0;
  if (errno != EEXIST) {
    set_error_number(errno, host);
    return -1;
  }
  int fd = open(host, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    note_failure(errno, host);
    set_error_text("a file of that name is in the way");
    if (fd >= 0)
      close(fd);
    return -1;
  }
  int state = 0;
  if (st.st_uid != geteuid()) {
    set_error_text("it belongs to another user");
    state = -1;
  } else if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
    set_error_number(errno, host);
    state = -1;
  }
  close(fd);
  return state;
}

void dos_clear_dir(const char *host, bool (*ours)(const char *)) {
  DIR *dir = opendir(host);
  if (dir == nullptr)
    return;
  int at = dirfd(dir);
  while (dirent *entry = readdir(dir))
    if (ours(entry->d_name))
      unlinkat(at, entry->d_name, 0);
  closedir(dir);
}

void dos_remove_dir(const char *host, bool (*ours)(const char *)) {
  dos_clear_dir(host, ours);
  rmdir(host);
}

int dos_make_dir(const char *host) {
  dos_forget_failure();
  if (mkdir(host, 0777) == 0 || errno == EEXIST)
    return 0;
  set_error_number(errno, host);
  return -1;
}

int64_t dos_host_size(const char *host) {
  struct stat st;
  if (lstat(host, &st) != 0 || !S_ISREG(st.st_mode))
    return -1;
  return static_cast<int64_t>(st.st_size);
}

void dos_remove_empty_dir(const char *host) {
  rmdir(host);
}

// ---- The small files of a rank's work ----

bool dos_put_small_file(int dir, const char *dir_host, const char *fresh, const char *name, const void *data,
                        size_t bytes) {
  dos_forget_failure();
  if (dir < 0) {
    set_error_number(EBADF, dir_host);
    return false;
  }
  // A fresh file a killed job left is removed, and the file made again.
  int fd = openat(dir, fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST && unlinkat(dir, fresh, 0) == 0)
    fd = openat(dir, fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  const char *left = static_cast<const char *>(data);
  size_t rest = bytes;
  while (ok && rest > 0) {
    ssize_t wrote = write(fd, left, rest);
    if (wrote < 0 && errno == EINTR)
      continue;
    ok = wrote > 0;
    if (ok) {
      left += wrote;
      rest -= static_cast<size_t>(wrote);
    }
  }
  int error = errno;
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && renameat(dir, fresh, dir, name) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    char shown[PATH_MAX];
    std::snprintf(shown, sizeof shown, "%s/%s", dir_host, fresh);
    set_error_number(error, shown);
    if (fd >= 0)
      unlinkat(dir, fresh, 0);
  }
  return ok;
}

int dos_open_in(int dir, const char *name) {
  return dir < 0 ? -1 : openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

bool dos_dir_holds(const char *dir_host, bool (*wanted)(const char *)) {
  bool found = false;
  if (DIR *dir = opendir(dir_host)) {
    while (dirent *entry = readdir(dir))
      found = found || wanted(entry->d_name);
    closedir(dir);
  }
  return found;
}

int dos_open_host(const char *host) {
  return open(host, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

int64_t dos_read_fd(int fd, void *buffer, size_t bytes) {
  for (;;) {
    ssize_t got = read(fd, buffer, bytes);
    if (got >= 0 || errno != EINTR)
      return got;
  }
}

void dos_close_fd(int fd) {
  close(fd);
}
