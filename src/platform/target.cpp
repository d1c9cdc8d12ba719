// SPDX-License-Identifier: MIT
// target.cpp: the target, mapped once, and what the placement asks of it:
// whether it may be replaced, its directory, held open while the result
// is placed there, and the files an earlier sort that was killed left
// beside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/dos.h"
#include "platform/own_dirs.h"
#include "platform/placement.h"
#include "platform/platform.h"

char pinned_target[PATH_MAX];

// Whether a link may be followed: one in a directory that every user may
// write and whose sticky bit keeps their files apart (/tmp) only where it
// is the caller's or the directory's owner's, as the kernel's
// protected_symlinks rule has it, whatever the machine sets; else anyone
// could aim another user's sort, root's among them, at a file of theirs.
bool link_trusted(const char *host, const struct stat *link) {
  char dir[PATH_MAX];
  directory_of(host, dir);
  struct stat d;
  if (stat(dir, &d) != 0 || (d.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
    return true;
  return link->st_uid == geteuid() || link->st_uid == d.st_uid;
}

// A target given as a symbolic link is the file the link names: the result
// is placed under that file's name, in its directory, and the link stays.
// The link is resolved once, by opening it (its text may name nothing a
// path can reach, as /proc/self/fd's links do), to the path the kernel
// gives the file it reached; a link to nothing is read, and the file it
// names is made. What is not a regular file is left as the link names it,
// for the checks to refuse as they refuse it named directly.
static int follow_target_link() {
  struct stat link;
  if (lstat(pinned_target, &link) != 0 || !S_ISLNK(link.st_mode))
    return DOS_NAME_OK;
  if (!link_trusted(pinned_target, &link))
    return DOS_NAME_FOREIGN_LINK;
  char resolved[PATH_MAX];
  int fd = open(pinned_target, O_PATH | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? readlink(proc, resolved, sizeof resolved - 1) : -1;
    close(fd);
    if (n > 0 && resolved[0] == '/' && static_cast<size_t>(n) < sizeof resolved) {
      resolved[n] = '\0';
      std::memcpy(pinned_target, resolved, static_cast<size_t>(n) + 1);
    }
    return DOS_NAME_OK;
  }
  if (errno != ENOENT)
    return DOS_NAME_OK;
  ssize_t n = readlink(pinned_target, resolved, sizeof resolved - 1);
  if (n <= 0)
    return DOS_NAME_OK;
  resolved[n] = '\0';
  char dir[PATH_MAX], whole[2 * PATH_MAX];
  directory_of(pinned_target, dir);
  std::snprintf(whole, sizeof whole, "%s%s%s", resolved[0] == '/' ? "" : dir, resolved[0] == '/' ? "" : "/",
                resolved);
  if (std::strlen(whole) >= sizeof pinned_target)
    return DOS_NAME_TOO_LONG;
  std::strcpy(pinned_target, whole);
  return DOS_NAME_OK;
}

int dos_pin_target(const char *dos) {
  dos_forget_failure();
  close_target_dir();
  int state = dos_map_name(dos, pinned_target, sizeof pinned_target);
  return state == DOS_NAME_OK ? follow_target_link() : state;
}

// A device, a FIFO or a socket under the target's name is never replaced:
// the sort would delete the node and leave a regular file in its place.
// Provoke with -T/dev/null.
int dos_check_target() {
  dos_forget_failure();
  struct stat st;
  bool exists = stat(pinned_target, &st) == 0;
  if (exists) {
    if (S_ISDIR(st.st_mode)) {
      set_error_text("it is a directory");
      return -1;
    }
    if (!S_ISREG(st.st_mode)) {
      set_error_text("it is not a regular file");
      return -1;
    }
  }
  char dir[PATH_MAX];
  directory_of(pinned_target, dir);
  if (check_directory(dir, "its directory does not exist",
                      "a part of its path is not a directory") != 0)
    return -1;
  if (access(dir, W_OK | X_OK) != 0) {
    set_error_number(errno, dir);
    return -1;
  }
  // In a sticky directory (/tmp) only the file's owner, the directory's
  // owner and the superuser may rename over a file: another user's target
  // there would be found only at the very end, after the whole sort. Provoke
  // with a file of root's in /tmp, sorted onto as another user.
  struct stat d;
  if (exists && geteuid() != 0 && stat(dir, &d) == 0 && (d.st_mode & S_ISVTX) != 0 && st.st_uid != geteuid() &&
      d.st_uid != geteuid()) {
    set_error_number(EPERM, pinned_target);
    return -1;
  }
  return 0;
}

const char *dos_target_host() {
  return pinned_target;
}

const char *target_base() {
  const char *slash = std::strrchr(pinned_target, '/');
  return slash != nullptr ? slash + 1 : pinned_target;
}

// The target's directory while the result is placed: the names beside
// the target are made relative to it, so that they fit however long its
// path is. It is opened for reading where it may be, so that it can be
// flushed after the rename, and else for its path alone (a directory
// this user may write but not read).
static int dir_fd = -1;
static bool dir_readable;

int target_dir() {
  if (dir_fd >= 0)
    return dir_fd;
  char dir[PATH_MAX];
  directory_of(pinned_target, dir);
  dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  dir_readable = dir_fd >= 0;
  if (dir_fd < 0)
    dir_fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0)
    set_error_number(errno, dir);
  return dir_fd;
}

void close_target_dir() {
  if (dir_fd >= 0)
    close(dir_fd);
  dir_fd = -1;
}

// After a rename in it: DOS_RENAMED, or DOS_RENAMED_UNFLUSHED with the
// reason. A directory that could not be opened for reading cannot be
// flushed; the file just renamed, `fd`, is flushed again instead, which
// on a journalling file system commits the rename with it.
int flush_target_dir(int fd) {
  if ((dir_readable ? fsync(dir_fd) : fsync(fd)) == 0)
    return DOS_RENAMED;
  char dir[PATH_MAX];
  directory_of(pinned_target, dir);
  set_error_number(errno, dir);
  return DOS_RENAMED_UNFLUSHED;
}

// Whether a name is one the placement gives a file beside the target
// while it is in flight: a stem and six letters or digits.
bool is_in_flight_name(const char *name) {
  for (const char *stem : {RESULT_IN_FLIGHT, COPY_IN_FLIGHT}) {
    size_t n = std::strlen(stem);
    if (std::strncmp(name, stem, n) != 0 || std::strlen(name) != n + 6)
      continue;
    bool random = true;
    for (const char *c = name + n; *c != '\0'; c++)
      random = random && ((*c >= '0' && *c <= '9') || (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z'));
    if (random)
      return true;
  }
  return false;
}

// A sort killed while its result was in flight (SIGKILL, the OOM killer,
// a power cut) leaves it beside the target under its hidden name, as large
// as the input. A file in flight is held locked by the sort placing it;
// one of this user's that nobody holds is left over, and goes.
void dos_sweep_beside_target() {
  char dir[PATH_MAX];
  directory_of(pinned_target, dir);
  DIR *d = opendir(dir);
  if (d == nullptr)
    return;
  while (struct dirent *e = readdir(d)) {
    if (!is_in_flight_name(e->d_name))
      continue;
    int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      continue;
    struct stat st, named;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && fstatat(dirfd(d), e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == st.st_dev && named.st_ino == st.st_ino)
      unlinkat(dirfd(d), e->d_name, 0);
    close(fd);
  }
  closedir(d);
}

