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

int dos_pin_target(const char *dos) {
  dos_forget_failure();
  return dos_map_name(dos, pinned_target, sizeof pinned_target);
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

