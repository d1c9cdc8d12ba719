// SPDX-License-Identifier: MIT
// streams.cpp: the DOS file services on Linux. Files are stdio streams in
// binary mode. A stream that is written gets a large buffer of its own, so
// that writing a run one record at a time costs no system call per record;
// a stream that is read has none, being read a block at a time straight
// into the block. Every name is a DOS name and goes through the name
// mapping first. A call that fails notes its errno and the file's host
// path (reasons.cpp), for the line that follows the sort's message.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/dos.h"
#include "platform/guard.h"
#include "platform/placement.h"
#include "platform/platform.h"
#include "tuning.h"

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

// Every stream the sort opened and has not closed, so that a sort that
// ended early closes them before the next sort of the same process.
static std::vector<FILE *> open_streams;
static std::mutex open_streams_guard;

static FILE *opened(FILE *f) {
  std::lock_guard<std::mutex> hold(open_streams_guard);
  open_streams.push_back(f);
  return f;
}

static void closing(FILE *f) {
  std::lock_guard<std::mutex> hold(open_streams_guard);
  auto found = std::find(open_streams.begin(), open_streams.end(), f);
  if (found != open_streams.end())
    open_streams.erase(found);
}

// Frees a buffer once its stream is closed, never before.
static void release_buffer(int slot) {
  if (slot >= 0) {
    std::free(stream_buffer[slot]);
    buffered_stream[slot] = nullptr;
    stream_buffer[slot] = nullptr;
  }
}
FILE *dos_open_read(const char *dos) {
  dos_forget_failure();
  char host[PATH_MAX];
  if (!host_path(dos, host))
    return nullptr;
  // Another user's link in a sticky directory anyone may write is not
  // followed (the kernel's protected_symlinks, whatever the machine sets).
  struct stat link;
  if (lstat(host, &link) == 0 && S_ISLNK(link.st_mode) && !link_trusted(host, &link)) {
    note_failure(EACCES, host);
    return nullptr;
  }
  // A named pipe would wait here for a writer; opened without waiting, it
  // is then refused as an input that cannot be measured.
  int fd = open(host, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    note_failure(errno, host);
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  posix_fadvise(fd, 0, 0, pages_behind() ? POSIX_FADV_NORMAL : POSIX_FADV_SEQUENTIAL);
  FILE *f = fdopen(fd, "rb");
  if (f == nullptr) {
    note_failure(errno, host);
    close(fd);
    return nullptr;
  }
  name_descriptor(fd, host);
  // Records are read a block at a time, straight into the block: a buffer
  // would only add a copy of every byte.
  setvbuf(f, nullptr, _IONBF, 0);
  return opened(f);
}

// An existing file of the name, or a symbolic link, is removed first, and
// the run is created exclusively: in a shared directory nobody can aim the
// sort's writes at a file of theirs, or read the records. Where the old file
// cannot be removed (another user's, in a sticky /tmp) the create fails.
FILE *dos_create_run(const char *dos) {
  dos_forget_failure();
  char host[PATH_MAX];
  if (dos_map_new_name(dos, host, sizeof host) != DOS_NAME_OK)
    return nullptr;
  guard_hold();
  int removed = unlink(host) == 0 ? 0 : errno;
  int fd = open(host, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  int error = errno;
  if (fd >= 0)
    guard_remember(host);
  guard_release();
  if (fd < 0) {
    // A file that could not be removed is why the create found one there.
    note_failure(error == EEXIST && removed != 0 && removed != ENOENT ? removed : error, host);
    return nullptr;
  }
  FILE *f = fdopen(fd, "wb");
  if (f == nullptr) {
    note_failure(errno, host);
    close(fd);
    return nullptr;
  }
  name_descriptor(fd, host);
  return opened(buffer_stream(f));
}

// ---- The result sent to the disk as it is written ----
// The run that becomes the result is flushed before it is named, and the
// flush waits for every byte of it to reach the disk. Its pages are sent
// as soon as they are written instead, so that the disk works while the
// sort still merges and the flush finds little left to do. A stream
// written front to back is sent up to EARLY_LAG bytes behind its end, by
// then out of its buffer; a write at a place in the file, each thread's,
// is sent at once. Sending costs no wait for the disk, and a failure shows
// at the flush, which checks every byte again.

// The stream marked, or nullptr; the bytes written to it front to back,
// and how many of them were sent.
static FILE *early_stream;
static int64_t early_written, early_sent;
static constexpr int64_t EARLY_LAG = 16 << 20;

// ---- Pages let go behind the sort ----
// Under a memory cgroup's limit every page of the page cache the sort
// touches is charged to it, and cgroup v1 holds back no writer whose
// dirty pages fill it: a pass's run would fill the cgroup with pages the
// kernel must write before it can take them back, and the sort would wait
// on every page it asks for. There, every run's pages are sent to the
// disk as they are written and let go once they are there, BEHIND_LAG
// bytes behind the writer; and the pages of any file the sort has read,
// the input's and the runs', are let go behind the reader. This is no
// flush: nothing waits for the disk's own cache.

// Whether pages are let go behind the sort (dos_pages_behind), and whether
// the writers wait for their pages to reach the disk before they let them
// go: under a cgroup's limit they must, for no page is taken back while it
// is dirty; elsewhere the pages a writer wrote long enough ago are on the
// disk by then, and those that are not stay in the cache.
static bool behind, behind_waits;
// How far behind the writer a writer that does not wait lets go.
static constexpr int64_t BEHIND_FAR = 16 << 20;
// Bytes written ahead of the pages let go: what one writer keeps dirty
// (limits.cpp counts it among a thread's pages in flight).
static constexpr int64_t BEHIND_LAG = 512 << 10;
// The stream written front to back while pages are let go, and its bytes
// written and let go so far: one stream at a time is written so.
static FILE *behind_stream;
static int64_t behind_written, behind_gone;

void dos_pages_behind(bool on, bool wait) {
  behind = on;
  behind_waits = on && wait;
  behind_stream = nullptr;
}

// The bytes of fd from `from` on, `bytes` of them, were just written:
// they are sent, and those BEHIND_LAG before them, sent by then, are
// waited for and let go.
static void written_behind(int fd, int64_t from, int64_t bytes) {
  sync_file_range(fd, from, bytes, SYNC_FILE_RANGE_WRITE);
  // The stretch as long as this write that ends `lag` bytes before its
  // end: written at least that long ago, never the write just sent.
  int64_t lag = behind_waits ? BEHIND_LAG : BEHIND_FAR;
  int64_t end = from + bytes - lag, back = std::max<int64_t>(0, end - bytes);
  if (end <= back)
    return;
  if (behind_waits)
    sync_file_range(fd, back, end - back,
                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  posix_fadvise(fd, back, end - back, POSIX_FADV_DONTNEED);
}

// A stream written front to back: its last STREAM_BUFFER bytes may still
// be in its buffer, not yet in the file.
static void stream_behind(FILE *f, int64_t bytes) {
  if (f != behind_stream) {
    behind_stream = f;
    behind_written = behind_gone = 0;
  }
  behind_written += bytes;
  int64_t in_file = behind_written - static_cast<int64_t>(STREAM_BUFFER);
  if (in_file - behind_gone < BEHIND_LAG)
    return;
  written_behind(fileno(f), behind_gone, in_file - behind_gone);
  behind_gone = in_file;
}

bool pages_behind() {
  return behind;
}

bool dos_pages_let_go() {
  return behind;
}

// Read pages the sort will not read again, a megabyte at a time: the
// megabyte that a read ends is let go, by whichever thread's read ends
// it. Letting go of pages takes a lock of the file's cache, and a call for
// every block from every thread would keep them all waiting on it.
static constexpr int64_t READ_CHUNK = 1 << 20;
static void read_behind(int fd, int64_t from, int64_t bytes) {
  if (!behind || bytes <= 0)
    return;
  for (int64_t end = (from / READ_CHUNK + 1) * READ_CHUNK; end <= from + bytes; end += READ_CHUNK)
    posix_fadvise(fd, end - READ_CHUNK, READ_CHUNK, POSIX_FADV_DONTNEED);
}

void dos_let_go(FILE *f, int64_t offset, int64_t bytes) {
  if (behind && bytes > 0)
    posix_fadvise(fileno(f), offset, bytes, POSIX_FADV_DONTNEED);
}

void dos_write_early(FILE *f) {
  early_stream = f;
  early_written = early_sent = 0;
}

static void written_early(FILE *f, int64_t bytes) {
  early_written += bytes;
  if (early_written - early_sent < 2 * EARLY_LAG)
    return;
  int64_t upto = early_written - EARLY_LAG;
  sync_file_range(fileno(f), early_sent, upto - early_sent, SYNC_FILE_RANGE_WRITE);
  early_sent = upto;
}

// A closed stream's FILE may be handed out again for another file.
static void forget_early(FILE *f) {
  if (f == early_stream)
    early_stream = nullptr;
  if (f == behind_stream)
    behind_stream = nullptr;
}

// A written file is closed: what is left of it in the cache is sent and,
// once written, let go (pages still dirty stay).
static void close_behind(int fd) {
  if (!behind)
    return;
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

// A write that failed before noted its reason; the last bytes reach the
// file only at the flush, and a full disk may show there, or at the close.
int dos_close_written(FILE *f) {
  closing(f);
  forget_early(f);
  int slot = buffer_slot(f);
  int fd = fileno(f);
  bool failed = std::ferror(f) != 0;
  if (std::fflush(f) != 0) {
    note_write_failure_at(errno, fd);
    failed = true;
  }
  close_behind(fd);
  if (std::fclose(f) != 0) {
    note_write_failure_at(errno, fd);
    failed = true;
  }
  unname_descriptor(fd);
  release_buffer(slot);
  return failed ? -1 : 0;
}

void dos_close(FILE *f) {
  closing(f);
  forget_early(f);
  int slot = buffer_slot(f);
  unname_descriptor(fileno(f));
  std::fclose(f);
  release_buffer(slot);
}

void dos_close_streams() {
  std::vector<FILE *> left;
  {
    std::lock_guard<std::mutex> hold(open_streams_guard);
    left.swap(open_streams);
  }
  for (FILE *f : left) {
    forget_early(f);
    int slot = buffer_slot(f);
    unname_descriptor(fileno(f));
    std::fclose(f);
    release_buffer(slot);
  }
}

size_t dos_read(void *buffer, size_t size, size_t count, FILE *f) {
  size_t got = fread_unlocked(buffer, size, count, f);
  if (got < count && std::ferror(f))
    note_failure_at(errno, fileno(f));
  // The streams that are read have no buffer: the position is where the
  // read ended.
  if (behind && got > 0) {
    int64_t bytes = static_cast<int64_t>(got * size);
    read_behind(fileno(f), ftello(f) - bytes, bytes);
  }
  return got;
}

size_t dos_write(const void *buffer, size_t size, size_t count, FILE *f) {
  size_t done = fwrite_unlocked(buffer, size, count, f);
  if (done < count)
    note_write_failure_at(errno, fileno(f));
  if (f == early_stream)
    written_early(f, static_cast<int64_t>(done * size));
  if (behind)
    stream_behind(f, static_cast<int64_t>(done * size));
  return done;
}

int64_t dos_read_fd_at(int fd, void *buffer, size_t bytes, int64_t offset) {
  char *to = static_cast<char *>(buffer);
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = pread(fd, to + got, bytes - got, offset + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      note_failure_at(errno, fd);
      return -1;
    }
    if (n == 0)
      break;
    got += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(got);
}

int dos_keep_descriptor(FILE *f) {
  return fcntl(fileno(f), F_DUPFD_CLOEXEC, 0);
}

bool dos_host_exists(const char *host) {
  struct stat st;
  return lstat(host, &st) == 0;
}

int64_t dos_read_at(void *buffer, size_t size, size_t count, FILE *f, int64_t offset) {
  int64_t got = dos_read_fd_at(fileno(f), buffer, size * count, offset);
  if (got < 0)
    return -1;
  read_behind(fileno(f), offset, got);
  return got / static_cast<int64_t>(size);
}

int dos_write_at(const void *buffer, size_t bytes, FILE *f, int64_t offset) {
  int status = dos_write_fd_at(fileno(f), buffer, bytes, offset);
  if (status == 0 && behind)
    written_behind(fileno(f), offset, static_cast<int64_t>(bytes));
  else if (status == 0 && f == early_stream)
    sync_file_range(fileno(f), offset, static_cast<int64_t>(bytes), SYNC_FILE_RANGE_WRITE);
  return status;
}

int dos_write_fd_early(int fd, const void *buffer, size_t bytes, int64_t offset) {
  int status = dos_write_fd_at(fd, buffer, bytes, offset);
  if (status == 0)
    sync_file_range(fd, offset, static_cast<int64_t>(bytes), SYNC_FILE_RANGE_WRITE);
  return status;
}

int dos_write_fd_at(int fd, const void *buffer, size_t bytes, int64_t offset) {
  const char *from = static_cast<const char *>(buffer);
  size_t done = 0;
  while (done < bytes) {
    ssize_t n = pwrite(fd, from + done, bytes - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      // A write of nothing at all is a disk that has no room left.
      note_write_failure_at(n < 0 ? errno : ENOSPC, fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

void dos_cut_to(FILE *f, int64_t bytes) {
  std::fflush(f);
  if (ftruncate(fileno(f), bytes) != 0) {
    // A file that cannot be cut keeps what it holds; it is of no use to
    // anyone either way, and the sort has failed already.
  }
}

bool dos_extend(FILE *f, int64_t bytes) {
  std::fflush(f);
  return dos_extend_fd(fileno(f), bytes);
}

// The new bytes are given their blocks at once where the file system can
// (the threads that write them then find them there), and are a hole
// where it cannot or the disk is full: a write into the hole then fails
// as it would have.
bool dos_extend_fd(int fd, int64_t bytes) {
  if (bytes > 0 && fallocate(fd, 0, 0, bytes) == 0)
    return true;
  if (ftruncate(fd, bytes) == 0)
    return true;
  note_write_failure_at(errno, fd);
  return false;
}

int64_t dos_length(FILE *f) {
  struct stat st;
  return fstat(fileno(f), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void dos_seek(FILE *f, int64_t offset) {
  fseeko(f, offset, SEEK_SET);
}

// File systems whose files report a size they do not keep: what /proc,
// /sys and their kind hold is made as it is read, and a file of them that
// says it holds 0 bytes may hold many.
static bool size_unknown(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0)
    return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
  case 0x9fa0:      // proc
  case 0x62656572:  // sysfs
  case 0x64626720:  // debugfs
  case 0x74726163:  // tracefs
  case 0x62656570:  // configfs
  case 0x73636673:  // securityfs
  case 0x27e0eb:    // cgroup
  case 0x63677270:  // cgroup2
  case 0xcafe4a11:  // bpf
  case 0xde5e81e4:  // efivarfs
  case 0x6165676c:  // pstore
    return true;
  }
  return false;
}

// A pipe cannot be measured and a directory has no records: neither may be
// taken for an empty file; nor may a file whose size is not what it holds.
int64_t dos_file_size(FILE *f) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0)
    return -1;
  if (S_ISREG(st.st_mode) && size_unknown(fileno(f))) {
    char host[PATH_MAX];
    named_host(fileno(f), host);
    note_failure_words("its size is not known", host);
    return DOS_SIZE_UNKNOWN;
  }
  if (!S_ISREG(st.st_mode)) {
    // A directory opens, and a read of it is what fails: the system's
    // reason (EISDIR) is the one to give.
    char one;
    if (S_ISDIR(st.st_mode) && read(fileno(f), &one, 1) < 0)
      note_failure_at(errno, fileno(f));
    return -1;
  }
  fseeko(f, 0, SEEK_END);
  int64_t size = ftello(f);
  fseeko(f, 0, SEEK_SET);
  return size;
}

// The input's host path, and its identity, size and times of change when
bool dos_grew(FILE *f, int64_t size) {
  struct stat st;
  return fstat(fileno(f), &st) == 0 && st.st_size > size;
}

int dos_remove(const char *dos) {
  char host[PATH_MAX];
  if (!host_path(dos, host))
    return -1;
  if (unlink(host) != 0)
    return -1;
  guard_forget(host);
  return 0;
}

void dos_remove_host(const char *host) {
  if (unlink(host) == 0 || errno == ENOENT)
    guard_forget(host);
}

bool dos_exists(const char *dos) {
  char host[PATH_MAX];
  struct stat st;
  return host_path(dos, host) && stat(host, &st) == 0;
}

// Opened anew through /proc, the terminal gets an open file of its own, so
// that O_NONBLOCK is this descriptor's alone: set on standard error itself
// it would reach the shell and every other program sharing the terminal.
int dos_open_line_stream() {
  int fd = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  return fd >= 0 ? fd : STDERR_FILENO;
}

void dos_close_line_stream(int fd) {
  if (fd != STDERR_FILENO)
    close(fd);
}
