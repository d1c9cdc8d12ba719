// SPDX-License-Identifier: MIT
// account_io.cpp: the host's side of the run account: its clock, the
// process's peak memory and the one write that appends the account to its
// file. A stop signal's handler writes the account through these same
// calls, so each uses only calls that are async-signal-safe: no stdio, no
// allocation, no locale.
#include "platform/account_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int64_t dos_clock_ns() {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
    return 0;
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A line "NAME:   123456 kB" of /proc/self/status, in bytes, read with
// read(2) into a buffer of the stack: the file is a few kilobytes.
static int64_t status_bytes(const char *name) {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  char text[8192];
  size_t have = 0;
  ssize_t got;
  while (have < sizeof text - 1 && (got = read(fd, text + have, sizeof text - 1 - have)) > 0)
    have += static_cast<size_t>(got);
  close(fd);
  text[have] = '\0';
  const char *line = std::strstr(text, name);
  if (line == nullptr)
    return -1;
  line += std::strlen(name);
  while (*line == ' ' || *line == '\t')
    line++;
  int64_t kib = 0;
  if (*line < '0' || *line > '9')
    return -1;
  while (*line >= '0' && *line <= '9')
    kib = kib * 10 + (*line++ - '0');
  return kib * 1024;
}

int64_t dos_peak_memory() {
  return status_bytes("VmHWM:");
}

int64_t dos_own_memory() {
  return status_bytes("RssAnon:");
}

// In a directory that every user may write and whose sticky bit keeps
// their files apart (/tmp), a link or a file of another user's is not to
// be trusted with the account: a link planted there could aim the sort's
// line at any file its user may write. The kernel's protected_symlinks
// and protected_regular rules say as much, and are applied here whatever
// the machine sets: a link is followed, and an existing file opened, only
// where it is the caller's or the directory's owner's. Gives 0, or the
// errno of the refusal. Async-signal-safe calls only.
static int trusted_in_directory(const char *path) {
  const char *slash = std::strrchr(path, '/');
  char dir[4096];
  size_t length = slash == nullptr ? 1 : slash == path ? 1 : static_cast<size_t>(slash - path);
  if (length >= sizeof dir)
    return 0;
  if (slash == nullptr)
    dir[0] = '.';
  else
    std::memcpy(dir, slash == path ? "/" : path, length);
  dir[length] = '\0';
  struct stat d, f;
  if (stat(dir, &d) != 0 || !S_ISDIR(d.st_mode) || (d.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
    return 0;
  if (lstat(path, &f) != 0)
    return 0;
  uid_t me = geteuid();
  bool owned = f.st_uid == me || f.st_uid == d.st_uid;
  if (S_ISLNK(f.st_mode) && !owned)
    return EACCES;
  if ((S_ISREG(f.st_mode) || S_ISFIFO(f.st_mode)) && !owned)
    return EACCES;
  return 0;
}

// O_APPEND makes the write land at the end even beside other writers (the
// sorts of a batch sharing one log), and one write(2) of a line of a few
// hundred bytes lands whole on a regular file, a pipe or a terminal. The
// account is never worth a wait: it is opened and written without
// blocking, so that a named pipe nobody reads fails at once (ENXIO) and a
// full one (EAGAIN) loses the line rather than hold the process, whose
// stop signals may be held back while it ends.
int dos_append_account(const char *path, const char *text, size_t length) {
  bool to_stderr = std::strcmp(path, "-") == 0;
  int fd = STDERR_FILENO;
  if (!to_stderr) {
    if (int refused = trusted_in_directory(path))
      return refused;
    fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0666);
  }
  if (fd < 0)
    return errno;
  int error = 0;
  ssize_t wrote;
  do
    wrote = write(fd, text, length);
  while (wrote < 0 && errno == EINTR);
  if (wrote < 0)
    error = errno;
  else if (static_cast<size_t>(wrote) != length)
    error = ENOSPC;
  if (!to_stderr && close(fd) != 0 && error == 0)
    error = errno;
  return error;
}
