// SPDX-License-Identifier: MIT
// placement.cpp: puts a result under its name, for tolbrike and for
// tolbrike-cluster alike. DOS could not rename over a file, so the program
// deleted the target first; here rename(2) replaces it in one step, and the
// target is never deleted: at every moment its name holds the old file or
// the sorted one. Only a file this process made may take the target's
// place, and only while the name it is renamed from is still that file.
// A power cut keeps only what was flushed, in an order the file system
// chooses, so everything the target's name will show is on the disk before
// the name moves.
//
// The order of calls, which both programs follow:
//  1. The result is complete and its writes are in: a run that the sort
//     wrote and closed, or the fresh file beside the target into which
//     every rank of a job wrote its slice and flushed it.
//  2. It is opened, never through a link, and checked: a regular file of
//     this process's user with no other name. The target's directory is
//     opened: every name beside the target is made relative to it, so
//     that none is too long to make however long the directory's path.
//  3. A result on the target's file system is flushed to the disk where
//     it lies, which for a large file takes a while; nothing of it stands
//     beside the target yet.
//  4. A result that lies in another directory there (a run in the merge
//     directory) is locked (flock) and moved beside the target under a
//     fresh hidden name of its own, never over a file that is there. Until
//     then it stays private: a merge directory may be shared with other
//     users. The lock tells a later sort that it is in flight; one killed
//     from here to the rename leaves it, unlocked, for the next sort whose
//     target lies there to remove (dos_sweep_beside_target).
//  5. It takes, by descriptor, the owner, group, bits and ACL of the file
//     under the target's name, or a new file's (rights.cpp), and is
//     flushed again, a moment's work, so that status 0 promises them too.
//  6. The input is checked for change (the caller, place.cpp).
//  7. It is renamed over the target, once the name it is renamed from is
//     checked to be still the open file.
//  8. The target's directory is flushed, so that the rename survives a
//     power cut; a flush that fails is a failed write.
//  9. The descriptors are closed.
// A result on another file system (step 3 finds that the names cannot
// meet, or the move of step 4 cannot be made) is copied instead (copy.cpp):
// a new file beside the target, written, given its rights, flushed, named,
// renamed over the target, the directory flushed, and only then the result
// removed. Steps 3 to 5 are not made then: the copy is what takes the
// target's place. A result that cannot be placed and is kept for the user
// is renamed, where it was moved beside the target, to a name no later
// sort removes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dos.h"
#include "platform/guard.h"
#include "platform/own_dirs.h"
#include "platform/placement.h"
#include "platform/platform.h"

// The result once readied: its host path (beside the target once it has
// been moved there, which may be longer than a path the system takes),
// its name relative to the target's directory once it lies there, a
// descriptor open on it, and whether it lies on another file system than
// the target and so is to be copied.
static char result_host[2 * PATH_MAX];
static char result_name[NAME_MAX + 1];
static int result_fd = -1;
static bool result_elsewhere;
// Whether it was moved beside the target under a hidden name.
static bool result_moved;

// Fresh names tried for a result moved beside the target, or kept there.
static constexpr int MOVE_TRIES = 100;

static void close_result() {
  if (result_fd >= 0) {
    unname_descriptor(result_fd);
    close(result_fd);
  }
  result_fd = -1;
}

// The end of a placement: its descriptors are closed.
static void end_placement() {
  close_result();
  close_target_dir();
}

// Whether a path lies in the target's directory, by the directories'
// identity.
static bool in_target_dir(const char *path) {
  char dir[PATH_MAX];
  directory_of(path, dir);
  struct stat named, target;
  return stat(dir, &named) == 0 && fstat(target_dir(), &target) == 0 && named.st_dev == target.st_dev &&
         named.st_ino == target.st_ino;
}

// The result's path from its name in the target's directory.
static void set_result_name(const char *name) {
  char dir[PATH_MAX];
  directory_of(pinned_target, dir);
  std::snprintf(result_name, sizeof result_name, "%.*s", NAME_MAX, name);
  std::snprintf(result_host, sizeof result_host, "%s/%s", dir, name);
}

// Gives the result at `from` (relative to from_dir) the name `stem` and
// six random characters in the target's directory, never over a file that
// stands there (renameat2 with RENAME_NOREPLACE, or where a file system
// lacks it a new link and the old name removed). The stop signals are
// held: the new name is remembered in the old one's place. False with
// errno when it cannot be renamed.
static bool rename_fresh(int from_dir, const char *from, const char *stem) {
  char name[NAME_MAX + 1];
  int dir = target_dir();
  for (int attempt = 0; attempt < MOVE_TRIES; attempt++) {
    size_t n = std::strlen(stem);
    std::memcpy(name, stem, n);
    random_letters(name + n, 6);
    name[n + 6] = '\0';
    int moved = renameat2(from_dir, from, dir, name, RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
      moved = linkat(from_dir, from, dir, name, 0);
      if (moved == 0 && unlinkat(from_dir, from, 0) != 0) {
        int error = errno;
        unlinkat(dir, name, 0);
        errno = error;
        return false;
      }
    }
    if (moved == 0) {
      char was[sizeof result_host];
      std::memcpy(was, result_host, sizeof was);
      set_result_name(name);
      guard_forget(was);
      guard_remember(result_host);
      name_descriptor(result_fd, result_host);
      return true;
    }
    if (errno != EEXIST)
      return false;
  }
  errno = EEXIST;
  return false;
}

// Steps 2 to 5. The readied result must be a regular file of this
// process's own with no other name. One that lies on the target's file
// system is flushed (unless its writers have flushed it, `flushed`),
// brought beside the target, given its rights there and flushed with them;
// one that does not is left as it is, private, for the copy.
static int check_and_flush(bool flushed) {
  struct stat run, dir;
  result_moved = false;
  if (fstat(result_fd, &run) != 0 || !S_ISREG(run.st_mode) || run.st_uid != geteuid() ||
      run.st_nlink != 1 || target_dir() < 0) {
    close_result();
    close_target_dir();
    return DOS_NOT_READY;
  }
  bool beside = in_target_dir(result_host);
  result_elsewhere = fstat(target_dir(), &dir) != 0 || dir.st_dev != run.st_dev;
  if (result_elsewhere)
    return DOS_READY;
  if (!flushed && fsync(result_fd) != 0) {
    set_error_number(errno, result_host);
    return DOS_NOT_FLUSHED;
  }
  if (beside) {
    const char *slash = std::strrchr(result_host, '/');
    std::snprintf(result_name, sizeof result_name, "%.*s", NAME_MAX, slash != nullptr ? slash + 1 : result_host);
  } else {
    // A file system that grants no lock leaves nothing that a later sort
    // could take for left over: it cannot lock the file either.
    flock(result_fd, LOCK_EX | LOCK_NB);
    result_moved = rename_fresh(AT_FDCWD, result_host, RESULT_IN_FLIGHT);
    result_elsewhere = !result_moved;
    if (result_elsewhere)
      return DOS_READY;
  }
  // Bits that cannot be set leave the result private, as the copy of a
  // file that cannot be given them would be; the records are placed.
  give_bits(result_fd, pinned_target, true);
  if (fsync(result_fd) != 0) {
    set_error_number(errno, result_host);
    return DOS_NOT_FLUSHED;
  }
  return DOS_READY;
}

// Whether what stands under the target's name now may be replaced:
// nothing, or a regular file.
static bool target_replaceable() {
  struct stat target;
  return stat(pinned_target, &target) != 0 || S_ISREG(target.st_mode);
}

int dos_ready_result(const char *dos_result) {
  dos_forget_failure();
  char host[PATH_MAX];
  if (!host_path(dos_result, host) || !target_replaceable())
    return DOS_NOT_READY;
  std::memcpy(result_host, host, sizeof host);
  // Reached without following a link.
  result_fd = open(result_host, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (result_fd < 0) {
    note_failure(errno, result_host);
    return DOS_NOT_READY;
  }
  name_descriptor(result_fd, result_host);
  return check_and_flush(false);
}

int dos_ready_result_file(int fd, const char *host) {
  dos_forget_failure();
  result_fd = fd;
  if (std::snprintf(result_host, sizeof result_host, "%s", host) >= static_cast<int>(sizeof result_host) ||
      !target_replaceable()) {
    close_result();
    return DOS_NOT_READY;
  }
  name_descriptor(result_fd, result_host);
  return check_and_flush(true);
}

const char *dos_result_host() {
  return result_host;
}

bool dos_result_there() {
  struct stat st;
  return result_elsewhere ? lstat(result_host, &st) == 0
                          : fstatat(target_dir(), result_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// For a fresh file of tolbrike-cluster's (parts, manifest), whose
// directory is not the target's: DOS_RENAMED, or DOS_RENAMED_UNFLUSHED
// with the reason when the directory could not be flushed. A directory
// that this user may write but not read cannot be opened to be flushed;
// the file just renamed, `fd`, is flushed again instead.
int flush_directory_of(const char *path, int fd) {
  char dir[PATH_MAX];
  directory_of(path, dir);
  int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flushed = dir_fd >= 0 ? fsync(dir_fd) : errno == EACCES && fd >= 0 ? fsync(fd) : -1;
  int error = errno;
  if (dir_fd >= 0)
    close(dir_fd);
  if (flushed != 0) {
    set_error_number(error, dir);
    return DOS_RENAMED_UNFLUSHED;
  }
  return DOS_RENAMED;
}

// Step 7: renames the open file `fd`, named `from` in the directory `dir`
// (AT_FDCWD for a path), over `to` there. rename(2) moves whatever stands
// at the name: it must still be the file that is open. `shown_from` and
// `shown_to` are their paths, for the reason. DOS_RENAMED when it was
// renamed; the directory is the caller's to flush.
static int rename_over(int fd, int dir, const char *from, const char *to, const char *shown_from,
                       const char *shown_to) {
  struct stat named, opened;
  if (fd >= 0 && fstatat(dir, from, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    int error = errno;
    note_failure(error, shown_from);
    errno = error;
    return DOS_RENAME_FAILED;
  }
  if (fd < 0 || fstat(fd, &opened) != 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino)
    return DOS_RENAME_FAILED;
  if (renameat(dir, from, dir, to) == 0) {
    guard_forget(shown_from);
    return DOS_RENAMED;
  }
  // The target's name is where the result was to go.
  int error = errno;
  note_failure(error, shown_to);
  errno = error;
  if (errno == EXDEV)
    return DOS_DIFFERENT_DEVICES;
  if (errno == ENOENT || errno == ENOTDIR)
    return DOS_NOT_FOUND;
  return DOS_RENAME_FAILED;
}

int dos_rename_result() {
  dos_forget_failure();
  // A result on another file system is not tried: it has not been given
  // its bits nor flushed, and only its copy may take the target's place.
  if (result_elsewhere)
    return DOS_DIFFERENT_DEVICES;
  int renamed = rename_over(result_fd, target_dir(), result_name, target_base(), result_host, pinned_target);
  if (renamed == DOS_RENAMED) {
    renamed = flush_target_dir(result_fd);
    end_placement();
  }
  return renamed;
}

int dos_stage_result_copy() {
  // The rename that could not be made is why a copy is made: the copy's
  // own failure, if any, is the one to tell.
  dos_forget_failure();
  if (result_fd < 0)
    return DOS_COPY_FAILED;
  return stage_from(result_fd, -1);
}

void dos_end_placement() {
  end_placement();
}

void dos_remove_result() {
  end_placement();
  dos_remove_host(result_host);
}

// A result that is not placed stays where it is, private again, as a run
// is, whatever bits it was given for the target's place.
void dos_drop_result() {
  if (result_fd >= 0 && !result_elsewhere)
    fchmod(result_fd, 0600);
  end_placement();
}

// Kept beside the target, the result leaves its hidden name, which a later
// sort would take for left over, before any message names it; it is the
// user's now, and no stop signal removes it. Where it cannot be renamed
// its hidden name is named.
void dos_keep_result() {
  if (result_fd >= 0 && !result_elsewhere)
    fchmod(result_fd, 0600);
  if (result_moved && result_fd >= 0)
    rename_fresh(target_dir(), result_name, "TOLBRIKE-sorted.");
  guard_forget(result_host);
  end_placement();
}

// ---- Fresh files beside a name ----

// Makes the file at `host` exclusively (never through a link, never a
// file that was there), private, and remembered under the signal hold, so
// that a stop signal removes it and nothing can come between its making and
// its remembering; with `random`, its last six characters are made up
// afresh until the name is free (mkostemp). Gives the descriptor, or -1
// with the reason and host emptied.
static int make_remembered(char *host, bool random) {
  dos_forget_failure();
  guard_hold();
  int fd = random ? mkostemp(host, O_CLOEXEC)
                  : open(host, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  int error = errno;
  if (fd >= 0)
    guard_remember(host);
  guard_release();
  if (fd < 0) {
    set_error_number(error, host);
    host[0] = '\0';
  } else {
    name_descriptor(fd, host);
  }
  return fd;
}

// The name gets six random characters after `stem`.
void dos_close_fresh(int fd) {
  unname_descriptor(fd);
  close(fd);
}

int dos_create_fresh(const char *dir_host, const char *stem, char *host, size_t room) {
  if (std::snprintf(host, room, "%s%s%sXXXXXX", dir_host,
                    dir_host[0] != '\0' && dir_host[std::strlen(dir_host) - 1] == '/' ? "" : "/",
                    stem) >= static_cast<int>(room) ||
      std::strlen(host) >= PATH_MAX) {
    host[0] = '\0';
    set_error_text("its path is too long");
    return -1;
  }
  return make_remembered(host, true);
}

// Another process of the same job opens by name what one of them made:
// without following a link, and only the very file that was made, which
// belongs to this user, so that nobody can swap in a file of theirs. Its
// maker lengthens it after it took its identity, so the file is asked
// which it is, not what state it is in.
int dos_open_fresh(const char *host, const dos_file_id *id, bool same_node) {
  dos_forget_failure();
  int fd = open(host, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    set_error_number(errno, host);
    return -1;
  }
  struct stat st;
  dos_file_id now;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      !dos_identity_of(fd, &now) || !dos_same_file_id(&now, id, same_node)) {
    close(fd);
    set_error_text("it is not the file that was made for the result");
    return -1;
  }
  name_descriptor(fd, host);
  return fd;
}

int dos_create_named(const char *dir_host, const char *name, char *host, size_t room) {
  if (std::snprintf(host, room, "%s/%s", dir_host, name) >= static_cast<int>(room) ||
      std::strlen(host) >= PATH_MAX) {
    host[0] = '\0';
    set_error_text("its path is too long");
    return -1;
  }
  return make_remembered(host, false);
}

int dos_finish_fresh(int fd, const char *place) {
  if (give_bits(fd, place, false) != 0 || fsync(fd) != 0) {
    int error = errno;
    note_failure_at(error, fd);
    set_error_number(error);
    return -1;
  }
  return 0;
}

void dos_keep_file(const char *host) {
  guard_forget(host);
}

int dos_place_fresh(int fd, const char *from, const char *to) {
  if (dos_finish_fresh(fd, to) != 0)
    return -1;
  errno = 0;
  int renamed = rename_over(fd, AT_FDCWD, from, to, from, to);
  if (renamed == DOS_RENAMED)
    renamed = flush_directory_of(to, fd);
  if (renamed == DOS_RENAMED)
    return 0;
  if (renamed == DOS_RENAMED_UNFLUSHED)
    return 1;
  if (errno != 0)
    set_error_number(errno, to);
  else
    set_error_text("it is no longer the file that was written");
  return -1;
}

int dos_flush_dir(const char *dir_host) {
  int fd = open(dir_host, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    set_error_number(errno, dir_host);
    return -1;
  }
  int flushed = fsync(fd);
  int error = errno;
  close(fd);
  if (flushed != 0) {
    set_error_number(error, dir_host);
    return -1;
  }
  return 0;
}

int dos_flush(int fd) {
  if (fsync(fd) != 0) {
    int error = errno;
    note_failure_at(error, fd);
    set_error_number(error);
    return -1;
  }
  return 0;
}
