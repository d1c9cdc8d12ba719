// SPDX-License-Identifier: MIT
// copy.cpp: the copy of a result to a new file beside the target, for
// when the result cannot be renamed there (it lies on another file system).
// The copy is complete, flushed to the disk and given the target's bits
// before it takes the target's name, so that no half-copied file ever
// stands under it. A large copy is spread over the sort's threads. A
// failure to read is noted on the file copied from; any failure of the
// copy itself on the target's name, where the copy was to go.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/dos.h"
#include "platform/own_dirs.h"
#include "platform/copy.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "tuning.h"

// Fresh names tried for a copy before giving up on finding a free one.
static constexpr int NAME_TRIES = 100;

// The staged copy: a descriptor open on it, and its name in the target's
// directory, relative to which it is made and named, so that however long
// the directory's path the name fits. A copy made with O_TMPFILE has no
// name until it is complete (copy_named false).
static int copy_fd = -1;
static char copy_name[NAME_MAX + 1];
static bool copy_named;

// The reason of a copy that failed: a read of the source, open at `from`,
// or a step of the copy beside the target.
static void read_failed(int error, int from) {
  set_error_number(error);
  note_failure_at(error, from);
}

static void copy_step_failed(int error) {
  set_error_number(error, pinned_target);
}

// Copies `bytes` bytes, or everything when `bytes` is negative, from the
// start of `from` to `to`.
static int copy_bytes(int from, int to, int64_t bytes) {
  static char small[SMALL_COPY_BUFFER];
  char *large = static_cast<char *>(std::malloc(COPY_BUFFER));
  char *buffer = large != nullptr ? large : small;
  size_t room = large != nullptr ? COPY_BUFFER : sizeof small;
  int state = DOS_COPIED;
  int64_t done = 0;
  while (state == DOS_COPIED && (bytes < 0 || done < bytes)) {
    size_t want = bytes >= 0 && static_cast<uint64_t>(bytes - done) < room
                      ? static_cast<size_t>(bytes - done)
                      : room;
    ssize_t got = pread(from, buffer, want, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      read_failed(errno, from);
      state = DOS_COPY_SHORT;
    } else if (got == 0) {
      if (bytes >= 0) {
        set_error_text("it is shorter than it was");
        state = DOS_COPY_SHORT;
      }
      break;
    }
    for (ssize_t put = 0; state == DOS_COPIED && put < got;) {
      ssize_t wrote = write(to, buffer + put, static_cast<size_t>(got - put));
      if (wrote < 0 && errno == EINTR)
        continue;
      if (wrote <= 0) {
        copy_step_failed(wrote < 0 ? errno : ENOSPC);
        state = DOS_COPY_FAILED;
      } else {
        put += wrote;
      }
    }
    if (state == DOS_COPIED) {
      done += got;
      __atomic_fetch_add(&dos_bytes_copied, got, __ATOMIC_RELAXED);
    }
  }
  std::free(large);
  return state;
}

// Gives the copy a fresh name in the target's directory: `make` is tried
// on names of the stem and six random characters until one is free.
static bool fresh_copy_name(bool (*make)()) {
  size_t n = std::strlen(COPY_IN_FLIGHT);
  std::memcpy(copy_name, COPY_IN_FLIGHT, n);
  for (int attempt = 0; attempt < NAME_TRIES; attempt++) {
    random_letters(copy_name + n, 6);
    copy_name[n + 6] = '\0';
    if (make())
      return true;
    if (errno != EEXIST) {
      copy_step_failed(errno);
      return false;
    }
  }
  set_error_text("no free name for its copy");
  return false;
}

static bool create_named_copy() {
  copy_fd = openat(target_dir(), copy_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  return copy_fd >= 0;
}

// Opens the new file for a copy beside the target. It has no name where
// the file system allows it (O_TMPFILE, and /proc to name it later), so
// that a process killed during the copy leaves nothing behind; else it
// gets a name of its own, created exclusively, and is held locked, so that
// a later sort knows it for one in flight while this one runs
// (dos_sweep_beside_target). Either way it is private until complete.
static int open_copy() {
  copy_named = false;
  if (target_dir() < 0) {
    copy_step_failed(errno);
    return -1;
  }
  if (access("/proc/self/fd", X_OK) == 0) {
    copy_fd = openat(target_dir(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (copy_fd >= 0) {
      flock(copy_fd, LOCK_EX | LOCK_NB);
      return 0;
    }
    // Any failure but a file system without unnamed files is the copy's.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      copy_step_failed(errno);
      return -1;
    }
  }
  if (!fresh_copy_name(create_named_copy))
    return -1;
  flock(copy_fd, LOCK_EX | LOCK_NB);
  copy_named = true;
  return 0;
}

// ---- The copy on several threads ----
// Each thread reads a stretch of COPY_STRETCH bytes at its place and writes
// it at the same place in the copy, then takes the next stretch not yet
// taken. Writes go one at a time: the file system lets one writer of a file
// in at once anyway. Any failure fails the whole copy, as it would fail the
// copy of one thread, and the copy is dropped.

// Threads the copy may use, 1 (the copy above) or more; set by the sort.
static int copy_threads = 1;

void dos_use_threads(int threads) {
  copy_threads = threads < 1 ? 1 : threads;
}

static int copy_in_parallel(int from, int to, int64_t bytes, int threads) {
  std::mutex lock;  // over the writes, the state and the reason
  int state = DOS_COPIED;
  int64_t next = 0;
  auto fail_with = [&](int failed, int error, const char *why) {
    std::lock_guard<std::mutex> hold(lock);
    if (__atomic_load_n(&state, __ATOMIC_RELAXED) == DOS_COPIED) {
      __atomic_store_n(&state, failed, __ATOMIC_RELAXED);
      if (why != nullptr)
        set_error_text(why);
      else
        read_failed(error, from);
    }
  };
  // The copy, made as long as it will be, reads back as zeros where it
  // is not yet written.
  bool warm_ok = ftruncate(to, static_cast<off_t>(bytes)) == 0;
  // Each thread's buffer is taken here, before the helpers start: a
  // thread that took memory itself would have the C library reserve an
  // arena of its own. A helper without one leaves its stretches to the
  // others.
  std::vector<char *> buffers(static_cast<size_t>(threads), nullptr);
  for (char *&b : buffers)
    b = static_cast<char *>(std::malloc(COPY_BUFFER));
  int handed = 0;
  auto copy_stretches = [&]() {
    char *buffer = buffers[static_cast<size_t>(__atomic_fetch_add(&handed, 1, __ATOMIC_RELAXED))];
    if (buffer == nullptr)
      return;  // the others take the stretches
    for (;;) {
      int64_t at = __atomic_fetch_add(&next, COPY_STRETCH, __ATOMIC_RELAXED);
      if (at >= bytes || __atomic_load_n(&state, __ATOMIC_RELAXED) != DOS_COPIED)
        break;
      int64_t end = std::min(bytes, at + COPY_STRETCH);
      // The stretch's pages of the copy come into the cache on this
      // thread, as the runs' do (warm_slice): the writes only copy.
      for (int64_t warm = at; warm_ok && warm < end; warm += COPY_BUFFER)
        if (pread(to, buffer, static_cast<size_t>(std::min<int64_t>(end - warm, COPY_BUFFER)),
                  static_cast<off_t>(warm)) < 0)
          break;
      while (at < end) {
        size_t want = static_cast<size_t>(std::min<int64_t>(end - at, COPY_BUFFER));
        ssize_t got = pread(from, buffer, want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
          continue;
        if (got <= 0) {
          fail_with(DOS_COPY_SHORT, errno, got == 0 ? "it is shorter than it was" : nullptr);
          break;
        }
        std::lock_guard<std::mutex> hold(lock);
        for (ssize_t put = 0; put < got;) {
          ssize_t wrote = pwrite(to, buffer + put, static_cast<size_t>(got - put),
                                 static_cast<off_t>(at + put));
          if (wrote < 0 && errno == EINTR)
            continue;
          if (wrote <= 0) {
            if (__atomic_load_n(&state, __ATOMIC_RELAXED) == DOS_COPIED) {
              __atomic_store_n(&state, DOS_COPY_FAILED, __ATOMIC_RELAXED);
              copy_step_failed(wrote < 0 ? errno : ENOSPC);
            }
            break;
          }
          put += wrote;
        }
        if (__atomic_load_n(&state, __ATOMIC_RELAXED) != DOS_COPIED)
          break;
        at += got;
        __atomic_fetch_add(&dos_bytes_copied, got, __ATOMIC_RELAXED);
      }
    }
  };
  // Helpers that cannot be started leave their stretches to those that
  // were, and to this thread.
  std::vector<dos_thread> helpers(static_cast<size_t>(threads - 1));
  int started = 0;
  while (started < threads - 1 && dos_start_thread(&helpers[started], copy_stretches))
    started++;
  if (started < threads - 1 && dos_fewer_copy_threads != nullptr)
    dos_fewer_copy_threads(started + 1);
  copy_stretches();
  for (dos_thread &t : helpers)
    dos_join_thread(&t);
  for (char *b : buffers)
    std::free(b);
  // A stretch no thread could take a buffer for leaves the copy short.
  if (state == DOS_COPIED && next < bytes)
    return copy_bytes(from, to, bytes);
  return state;
}

int64_t dos_free_disk_for(const char *dos) {
  char host[PATH_MAX], dir[PATH_MAX];
  if (dos == nullptr) {
    if (pinned_target[0] == '\0')
      return -1;
    directory_of(pinned_target, dir);
  } else {
    if (dos_map_name(dos, host, sizeof host) != DOS_NAME_OK)
      return -1;
    directory_of(host, dir);
  }
  struct statvfs fs;
  if (statvfs(dir, &fs) != 0)
    return -1;
  return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
}

bool dos_apart_from_target(const char *dos) {
  char host[PATH_MAX], dir[PATH_MAX], target_dir[PATH_MAX];
  if (pinned_target[0] == '\0' || dos_map_name(dos, host, sizeof host) != DOS_NAME_OK)
    return false;
  directory_of(host, dir);
  directory_of(pinned_target, target_dir);
  struct stat made, placed;
  return stat(dir, &made) == 0 && stat(target_dir, &placed) == 0 && made.st_dev != placed.st_dev;
}

int stage_from(int from, int64_t bytes) {
  if (open_copy() != 0)
    return DOS_COPY_FAILED;
  struct stat st;
  int64_t size = bytes >= 0 ? bytes : fstat(from, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  int state = copy_threads > 1 && size >= PARALLEL_COPY_BYTES
                  ? copy_in_parallel(from, copy_fd, size, copy_threads)
                  : copy_bytes(from, copy_fd, bytes);
  if (state == DOS_COPIED && (give_bits(copy_fd, pinned_target, true) != 0 || fsync(copy_fd) != 0)) {
    copy_step_failed(errno);
    state = DOS_COPY_FAILED;
  }
  if (state != DOS_COPIED)
    dos_drop_copy();
  return state;
}

int dos_stage_input_copy(FILE *input, int64_t bytes) {
  dos_forget_failure();
  return stage_from(fileno(input), bytes);
}

// An unnamed copy gets a name beside the target only once it is complete,
// since rename(2) needs one; a fresh name is picked until one is free.
static bool link_copy() {
  char fd_path[64];
  std::snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", copy_fd);
  return linkat(AT_FDCWD, fd_path, target_dir(), copy_name, AT_SYMLINK_FOLLOW) == 0;
}

int dos_commit_copy() {
  dos_forget_failure();
  if (copy_fd < 0 || (!copy_named && !fresh_copy_name(link_copy))) {
    dos_drop_copy();
    return DOS_RENAME_FAILED;
  }
  copy_named = true;
  if (renameat(target_dir(), copy_name, target_dir(), target_base()) != 0) {
    copy_step_failed(errno);
    dos_drop_copy();
    return DOS_RENAME_FAILED;
  }
  copy_named = false;
  int renamed = flush_target_dir(copy_fd);
  // The copy was flushed before its rename: a failed close loses nothing.
  close(copy_fd);
  copy_fd = -1;
  close_target_dir();
  return renamed;
}

void dos_drop_copy() {
  if (copy_fd >= 0)
    close(copy_fd);
  copy_fd = -1;
  if (copy_named)
    unlinkat(target_dir(), copy_name, 0);
  copy_named = false;
}
