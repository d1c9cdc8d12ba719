// files.cpp: the DOS file services on Linux. Files are stdio streams in
// binary mode. A stream that is written gets a large buffer of its own, so
// that writing a run one record at a time costs no system call per record;
// a stream that is read has none, being read a block at a time straight
// into the block. Every name is a DOS name
// and goes through the name mapping first. The result placement is here
// too, with the command interpreter's copy and delete done in the process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/dos.h"
#include "platform/platform.h"

// Bytes of the buffer of every stream the program opens.
static constexpr size_t STREAM_BUFFER = 1024 * 1024;
// Bytes moved at a time by the copy of the result placement.
static constexpr size_t COPY_BUFFER = 1024 * 1024;
// Most written streams open at once, with a margin.
static constexpr int MAX_STREAMS = 8;

// The buffers handed to setvbuf, by stream, freed when the stream closes.
static FILE *buffered_stream[MAX_STREAMS];
static char *stream_buffer[MAX_STREAMS];

// Gives a new stream a buffer of STREAM_BUFFER bytes. Without one the
// stream keeps the library's small default buffer, which still works.
static FILE *buffer_stream(FILE *f) {
  for (int k = 0; k < MAX_STREAMS; k++)
    if (buffered_stream[k] == nullptr) {
      char *buffer = static_cast<char *>(std::malloc(STREAM_BUFFER));
      if (buffer != nullptr && setvbuf(f, buffer, _IOFBF, STREAM_BUFFER) == 0) {
        buffered_stream[k] = f;
        stream_buffer[k] = buffer;
      } else {
        std::free(buffer);
      }
      break;
    }
  return f;
}

// The slot of a stream's buffer, or -1 when it has none of ours.
static int buffer_slot(FILE *f) {
  for (int k = 0; k < MAX_STREAMS; k++)
    if (buffered_stream[k] == f)
      return k;
  return -1;
}

// Frees a buffer once its stream is closed, never before.
static void release_buffer(int slot) {
  if (slot >= 0) {
    std::free(stream_buffer[slot]);
    buffered_stream[slot] = nullptr;
    stream_buffer[slot] = nullptr;
  }
}

// The directory part of a host path: "." for a bare name, "/" at the root.
static void directory_of(const char *path, char *dir) {
  const char *slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::strcpy(dir, ".");
  } else if (slash == path) {
    std::strcpy(dir, "/");
  } else {
    std::memcpy(dir, path, static_cast<size_t>(slash - path));
    dir[slash - path] = '\0';
  }
}

// Flushes a directory, so that a rename in it survives a power failure.
static void sync_directory_of(const char *path) {
  char dir[PATH_MAX];
  directory_of(path, dir);
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

FILE *dos_open_read(const char *dos) {
  char host[PATH_MAX];
  if (dos_map_name(dos, host, sizeof host) != DOS_NAME_OK)
    return nullptr;
  // A named pipe would wait here for a writer; opened without waiting, it
  // is then refused as an input that cannot be measured.
  int fd = open(host, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return nullptr;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  FILE *f = fdopen(fd, "rb");
  if (f == nullptr) {
    close(fd);
    return nullptr;
  }
  // Records are read a block at a time, straight into the block: a buffer
  // would only add a copy of every byte.
  setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

// An existing file of the name, or a symbolic link, is removed first, and
// the run is created exclusively: in a shared directory nobody can aim the
// sort's writes at a file of theirs, or read the records. Where the old file
// cannot be removed (another user's, in a sticky /tmp) the create fails.
FILE *dos_create_run(const char *dos) {
  char host[PATH_MAX];
  if (dos_map_new_name(dos, host, sizeof host) != DOS_NAME_OK)
    return nullptr;
  guard_hold();
  unlink(host);
  int fd = open(host, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0)
    guard_remember(host);
  guard_release();
  if (fd < 0)
    return nullptr;
  FILE *f = fdopen(fd, "wb");
  if (f == nullptr) {
    close(fd);
    return nullptr;
  }
  return buffer_stream(f);
}

int dos_close_written(FILE *f) {
  int slot = buffer_slot(f);
  bool failed = std::ferror(f) != 0;
  failed |= std::fflush(f) != 0;
  failed |= std::fclose(f) != 0;
  release_buffer(slot);
  return failed ? -1 : 0;
}

void dos_close(FILE *f) {
  int slot = buffer_slot(f);
  std::fclose(f);
  release_buffer(slot);
}

size_t dos_read(void *buffer, size_t size, size_t count, FILE *f) {
  return fread_unlocked(buffer, size, count, f);
}

size_t dos_write(const void *buffer, size_t size, size_t count, FILE *f) {
  return fwrite_unlocked(buffer, size, count, f);
}

// A pipe cannot be measured and a directory has no records: neither may be
// taken for an empty file.
int64_t dos_file_size(FILE *f) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))
    return -1;
  fseeko(f, 0, SEEK_END);
  int64_t size = ftello(f);
  fseeko(f, 0, SEEK_SET);
  return size;
}

// The input's host path, and its identity, size and time of change when
// it was opened, if it was remembered. The path is kept, not found again:
// the input is looked at where it was read.
static char input_host[PATH_MAX];
static struct stat input_stat;
static bool input_remembered;

void dos_remember_input(const char *dos, FILE *f) {
  input_remembered = dos_map_name(dos, input_host, sizeof input_host) == DOS_NAME_OK &&
                     fstat(fileno(f), &input_stat) == 0;
}

int dos_input_state() {
  struct stat st;
  if (!input_remembered)
    return DOS_INPUT_SAME;
  if (stat(input_host, &st) != 0 || st.st_dev != input_stat.st_dev ||
      st.st_ino != input_stat.st_ino)
    return DOS_INPUT_CHANGED;
  if (st.st_size > input_stat.st_size)
    return DOS_INPUT_GREW;
  if (st.st_size != input_stat.st_size || st.st_mtim.tv_sec != input_stat.st_mtim.tv_sec ||
      st.st_mtim.tv_nsec != input_stat.st_mtim.tv_nsec)
    return DOS_INPUT_CHANGED;
  return DOS_INPUT_SAME;
}

bool dos_grew(FILE *f, int64_t size) {
  struct stat st;
  return fstat(fileno(f), &st) == 0 && st.st_size > size;
}

int dos_remove(const char *dos) {
  char host[PATH_MAX];
  if (dos_map_name(dos, host, sizeof host) != DOS_NAME_OK)
    return -1;
  if (unlink(host) != 0)
    return -1;
  guard_forget(host);
  return 0;
}

bool dos_exists(const char *dos) {
  char host[PATH_MAX];
  struct stat st;
  return dos_map_name(dos, host, sizeof host) == DOS_NAME_OK && stat(host, &st) == 0;
}

bool dos_is_directory(const char *dos_dir) {
  char host[PATH_MAX];
  struct stat st;
  return dos_map_name(dos_dir, host, sizeof host) == DOS_NAME_OK && stat(host, &st) == 0 &&
         S_ISDIR(st.st_mode);
}

bool dos_can_create(const char *dos) {
  char host[PATH_MAX], dir[PATH_MAX];
  struct stat st;
  if (dos_map_name(dos, host, sizeof host) != DOS_NAME_OK)
    return false;
  if (stat(host, &st) == 0 && S_ISDIR(st.st_mode))
    return false;
  directory_of(host, dir);
  return stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && access(dir, W_OK | X_OK) == 0;
}

bool dos_same_file(const char *a, const char *b) {
  char host_a[PATH_MAX], host_b[PATH_MAX];
  struct stat st_a, st_b;
  return dos_map_name(a, host_a, sizeof host_a) == DOS_NAME_OK &&
         dos_map_name(b, host_b, sizeof host_b) == DOS_NAME_OK && stat(host_a, &st_a) == 0 &&
         stat(host_b, &st_b) == 0 && st_a.st_dev == st_b.st_dev && st_a.st_ino == st_b.st_ino;
}

bool dos_in_directory(const char *dos, const char *dos_dir) {
  char host[PATH_MAX], dir[PATH_MAX], host_dir[PATH_MAX];
  struct stat st_a, st_b;
  if (dos_map_name(dos, host, sizeof host) != DOS_NAME_OK ||
      dos_map_name(dos_dir, host_dir, sizeof host_dir) != DOS_NAME_OK)
    return false;
  directory_of(host, dir);
  return stat(dir, &st_a) == 0 && stat(host_dir, &st_b) == 0 && st_a.st_dev == st_b.st_dev &&
         st_a.st_ino == st_b.st_ino;
}

int dos_sync(const char *dos) {
  char host[PATH_MAX];
  if (dos_map_name(dos, host, sizeof host) != DOS_NAME_OK)
    return -1;
  int fd = open(host, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  int result = fsync(fd);
  close(fd);
  return result == 0 ? 0 : -1;
}

// ---- The result placement ----

// The target's host path, mapped once by dos_pin_target: mapping it again
// after its deletion could find another file of a similar name.
static char target_host[PATH_MAX];
// Permission bits for the placed target: those of the file it replaces, or
// those of a new file.
static mode_t target_mode;

// Whether a file stood under the target name when it was pinned.
static bool target_existed;

int dos_pin_target(const char *dos) {
  int state = dos_map_name(dos, target_host, sizeof target_host);
  if (state != DOS_NAME_OK)
    return state;
  struct stat st;
  target_existed = lstat(target_host, &st) == 0;
  if (target_existed && stat(target_host, &st) == 0)
    target_mode = st.st_mode & 07777;
  else
    target_mode = 0666 & ~dos_umask;
  return DOS_NAME_OK;
}

bool dos_target_exists() {
  return target_existed;
}

void dos_remove_target() {
  unlink(target_host);
}

int dos_rename_to_target(const char *dos_from) {
  char host[PATH_MAX];
  if (dos_map_name(dos_from, host, sizeof host) != DOS_NAME_OK)
    return DOS_RENAME_FAILED;
  chmod(host, target_mode);
  if (rename(host, target_host) == 0) {
    guard_forget(host);
    sync_directory_of(target_host);
    return DOS_RENAMED;
  }
  if (errno == EXDEV)
    return DOS_DIFFERENT_DEVICES;
  if (errno == ENOENT || errno == ENOTDIR)
    return DOS_NOT_FOUND;
  return DOS_RENAME_FAILED;
}

// Copies all of `from` to `to`: -1 on any failure.
static int copy_bytes(int from, int to) {
  char *buffer = static_cast<char *>(std::malloc(COPY_BUFFER));
  if (buffer == nullptr)
    return -1;
  int result = 0;
  for (;;) {
    ssize_t got = read(from, buffer, COPY_BUFFER);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      result = got == 0 ? 0 : -1;
      break;
    }
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(to, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR)
        continue;
      if (put <= 0) {
        result = -1;
        break;
      }
      done += put;
    }
    if (result != 0)
      break;
  }
  std::free(buffer);
  return result;
}

// The copy command. The copy goes to a new file beside the target, is
// flushed to the disk and only then renamed onto the target's name, so that
// no half-copied file ever stands there. A failed copy removes its own file
// and leaves `from` as it was.
int dos_copy_to_target(const char *dos_from) {
  char host[PATH_MAX], dir[PATH_MAX], copy[PATH_MAX];
  if (dos_map_name(dos_from, host, sizeof host) != DOS_NAME_OK)
    return -1;
  directory_of(target_host, dir);
  if (std::snprintf(copy, sizeof copy, "%s/.TOLBRIKE-copy.XXXXXX", dir) >=
      static_cast<int>(sizeof copy))
    return -1;
  int from = open(host, O_RDONLY | O_CLOEXEC);
  if (from < 0)
    return -1;
  int to = mkostemp(copy, O_CLOEXEC);
  if (to < 0) {
    close(from);
    return -1;
  }
  bool failed = copy_bytes(from, to) != 0;
  failed |= fchmod(to, target_mode) != 0;
  failed |= fsync(to) != 0;
  failed |= close(to) != 0;
  close(from);
  if (failed || rename(copy, target_host) != 0) {
    unlink(copy);
    return -1;
  }
  sync_directory_of(target_host);
  return 0;
}
