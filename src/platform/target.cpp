// SPDX-License-Identifier: MIT
// target.cpp: the target, mapped once, and what the placement asks of it:
// whether it may be replaced, the file that stands under its name now, and
// the owner and bits a result takes from that file. Owner and bits are
// given to the open file, never through a name that someone could swap for
// a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/dos.h"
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

// The regular file under a name, into *st; nullptr when there is none
// (nothing, or something the placement will not replace).
const struct stat *replaced_file(const char *host, struct stat *st) {
  return stat(host, st) == 0 && S_ISREG(st->st_mode) ? st : nullptr;
}

// Gives the open file the owner, group and permission bits of `old`, the
// file under the target's name, or a new file's bits when there was none.
// Owner and group are set where the process may (as root, sorting another
// user's file); a set-user or set-group bit is dropped where its owner or
// group could not be kept. Gives 0, or -1 when the bits could not be set.
int give_bits(int fd, const struct stat *old) {
  struct stat mine;
  mode_t mode = 0666 & ~dos_umask;
  if (old != nullptr && fstat(fd, &mine) == 0) {
    mode = old->st_mode & 07777;
    if (mine.st_uid != old->st_uid || mine.st_gid != old->st_gid) {
      if (fchown(fd, old->st_uid, old->st_gid) != 0 &&
          fchown(fd, static_cast<uid_t>(-1), old->st_gid) != 0) {
        // Not the process's to give: the file stays its own, as a new one would.
      }
      if (fstat(fd, &mine) == 0) {
        if (mine.st_uid != old->st_uid)
          mode &= ~S_ISUID;
        if (mine.st_gid != old->st_gid)
          mode &= ~S_ISGID;
      }
    }
  }
  return fchmod(fd, mode);
}

const char *dos_target_host() {
  return pinned_target;
}

