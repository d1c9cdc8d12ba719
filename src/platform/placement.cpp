// placement.cpp: puts a result under its name, for tolbrike and for
// tolbrike-cluster alike. DOS could not rename over a file, so the program
// deleted the target first; here rename(2) replaces it in one step, and the
// target is never deleted: at every moment its name holds the old file or
// the sorted one. Only a file this process made may take the target's
// place, and only while the name it is renamed from is still that file.
// A result that lies on another file system is copied (copy.cpp).
//
// The order of calls: a result is made (a run of the sort, or a fresh
// file beside the target that the ranks of a job write into), readied
// (checked to be ours, and flushed where a file stands under the target's
// name), renamed over the target and given the owner and bits of the file
// it replaced, and the directory is flushed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/dos.h"
#include "platform/platform.h"

// The result once readied: its host path and a descriptor open on it.
static char result_host[PATH_MAX];
static int result_fd = -1;

// The readied result must be a regular file of this process's own with no
// other name; with nothing under the target's name no record can be lost
// if the power fails, and the flush, a second or more a gigabyte, is not
// needed; nor is it for a result on another file system than the target,
// which is copied, and the copy flushed.
static int check_and_flush(bool target_there) {
  struct stat run, dir;
  if (fstat(result_fd, &run) != 0 || !S_ISREG(run.st_mode) || run.st_uid != geteuid() ||
      run.st_nlink != 1) {
    close(result_fd);
    result_fd = -1;
    return DOS_NOT_READY;
  }
  char dir_host[PATH_MAX];
  directory_of(pinned_target, dir_host);
  if (target_there && stat(dir_host, &dir) == 0 && dir.st_dev == run.st_dev &&
      fsync(result_fd) != 0)
    return DOS_NOT_FLUSHED;
  return DOS_READY;
}

// Whether something stands under the target's name now, into *there; false
// when it is something the placement will not replace.
static bool target_replaceable(bool *there) {
  struct stat target;
  *there = stat(pinned_target, &target) == 0;
  return !*there || S_ISREG(target.st_mode);
}

int dos_ready_result(const char *dos_result) {
  bool target_there;
  if (!host_path(dos_result, result_host) || !target_replaceable(&target_there))
    return DOS_NOT_READY;
  // Reached without following a link.
  result_fd = open(result_host, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (result_fd < 0)
    return DOS_NOT_READY;
  return check_and_flush(target_there);
}

int dos_ready_result_file(int fd, const char *host) {
  result_fd = fd;
  if (std::snprintf(result_host, sizeof result_host, "%s", host) >= static_cast<int>(sizeof result_host)) {
    close(result_fd);
    result_fd = -1;
    return DOS_NOT_READY;
  }
  bool target_there;
  if (!target_replaceable(&target_there)) {
    close(result_fd);
    result_fd = -1;
    return DOS_NOT_READY;
  }
  return check_and_flush(target_there);
}

// Renames the open file `fd`, whose name is `from`, over `to`, and gives it
// the owner and bits of the file it replaced (with `take_old_bits`) or a
// new file's. rename(2) moves whatever stands at the name: it must still be
// the file that is open. The file takes its bits only once it stands in its
// place: until then it is private, in a directory that may be shared.
// (Killed between the two, the sort leaves the target sorted and private.)
static int rename_over(int fd, const char *from, const char *to, bool take_old_bits) {
  struct stat named, opened, replaced;
  if (fd < 0 || lstat(from, &named) != 0 || fstat(fd, &opened) != 0 ||
      named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
    return DOS_RENAME_FAILED;
  const struct stat *old = take_old_bits ? replaced_file(to, &replaced) : nullptr;
  if (rename(from, to) == 0) {
    guard_forget(from);
    give_bits(fd, old);
    sync_directory_of(to);
    return DOS_RENAMED;
  }
  if (errno == EXDEV)
    return DOS_DIFFERENT_DEVICES;
  if (errno == ENOENT || errno == ENOTDIR)
    return DOS_NOT_FOUND;
  return DOS_RENAME_FAILED;
}

int dos_rename_result() {
  int renamed = rename_over(result_fd, result_host, pinned_target, true);
  if (renamed == DOS_RENAMED) {
    close(result_fd);
    result_fd = -1;
  }
  return renamed;
}

int dos_stage_result_copy() {
  if (result_fd < 0)
    return DOS_COPY_FAILED;
  int state = stage_from(result_fd, -1);
  close(result_fd);
  result_fd = -1;
  return state;
}

void dos_drop_result() {
  if (result_fd >= 0)
    close(result_fd);
  result_fd = -1;
}

// ---- Fresh files beside a name ----

// The name gets six random characters after `stem`, and the file is made
// exclusively (mkostemp: never through a link, never a file that was
// there), private, and remembered under the signal hold, so that a stop
// signal removes it and nothing can come between its making and its
// remembering.
int dos_create_fresh(const char *dir_host, const char *stem, char *host, size_t room) {
  if (std::snprintf(host, room, "%s%s%sXXXXXX", dir_host,
                    dir_host[0] != '\0' && dir_host[std::strlen(dir_host) - 1] == '/' ? "" : "/",
                    stem) >= static_cast<int>(room) ||
      std::strlen(host) >= PATH_MAX) {
    host[0] = '\0';
    set_error_text("its path is too long");
    return -1;
  }
  guard_hold();
  int fd = mkostemp(host, O_CLOEXEC);
  int error = errno;
  if (fd >= 0)
    guard_remember(host);
  guard_release();
  if (fd < 0) {
    host[0] = '\0';
    set_error_number(error);
  }
  return fd;
}

// Another process of the same job opens by name what one of them made:
// without following a link, and only the very file that was made, which
// belongs to this user, so that nobody can swap in a file of theirs.
int dos_open_fresh(const char *host, const dos_file_id *id) {
  int fd = open(host, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    set_error_number(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      static_cast<uint64_t>(st.st_dev) != id->device || static_cast<uint64_t>(st.st_ino) != id->inode) {
    close(fd);
    set_error_text("it is not the file that was made for the result");
    return -1;
  }
  return fd;
}

int dos_place_fresh(int fd, const char *from, const char *to) {
  errno = 0;
  if (rename_over(fd, from, to, false) == DOS_RENAMED)
    return 0;
  if (errno != 0)
    set_error_number(errno);
  else
    set_error_text("it is no longer the file that was written");
  return -1;
}

int dos_flush(int fd) {
  if (fsync(fd) != 0) {
    set_error_number(errno);
    return -1;
  }
  return 0;
}
