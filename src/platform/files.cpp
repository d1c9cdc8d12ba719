// files.cpp: the DOS file services on Linux. Files are stdio streams in
// binary mode. A stream that is written gets a large buffer of its own, so
// that writing a run one record at a time costs no system call per record;
// a stream that is read has none, being read a block at a time straight
// into the block. Every name is a DOS name and goes through the name
// mapping first. Here too: the checks of the places the sort writes, the
// watch on the input, and names as messages show them. The result
// placement has a file of its own (placement.cpp).
#include <dirent.h>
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

void directory_of(const char *path, char *dir) {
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

void sync_directory_of(const char *path) {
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
  if (!host_path(dos, host))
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

int64_t dos_read_at(void *buffer, size_t size, size_t count, FILE *f, int64_t offset) {
  char *to = static_cast<char *>(buffer);
  size_t want = size * count, got = 0;
  while (got < want) {
    ssize_t n = pread(fileno(f), to + got, want - got, offset + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    got += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(got / size);
}

int dos_write_at(const void *buffer, size_t bytes, FILE *f, int64_t offset) {
  const char *from = static_cast<const char *>(buffer);
  size_t done = 0;
  while (done < bytes) {
    ssize_t n = pwrite(fileno(f), from + done, bytes - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return -1;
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
  return ftruncate(fileno(f), bytes) == 0;
}

int64_t dos_length(FILE *f) {
  struct stat st;
  return fstat(fileno(f), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void dos_seek(FILE *f, int64_t offset) {
  fseeko(f, offset, SEEK_SET);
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

// The input's host path, and its identity, size and times of change when
// it was measured, if it was remembered. The path is kept, not found again:
// the input is looked at where it was read.
static char input_host[PATH_MAX];
static struct stat input_stat;
static bool input_remembered;

void dos_remember_input(const char *dos, FILE *f) {
  input_remembered = host_path(dos, input_host) && fstat(fileno(f), &input_stat) == 0;
}

static bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A rewrite of the same size can set the modification time back, but not
// the status-change time, which every write and every touch moves on.
int dos_input_state() {
  struct stat st;
  if (!input_remembered)
    return DOS_INPUT_SAME;
  if (stat(input_host, &st) != 0 || st.st_dev != input_stat.st_dev ||
      st.st_ino != input_stat.st_ino)
    return DOS_INPUT_CHANGED;
  if (st.st_size > input_stat.st_size)
    return DOS_INPUT_GREW;
  if (st.st_size != input_stat.st_size || !same_time(st.st_mtim, input_stat.st_mtim) ||
      !same_time(st.st_ctim, input_stat.st_ctim))
    return DOS_INPUT_CHANGED;
  return DOS_INPUT_SAME;
}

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

bool dos_exists(const char *dos) {
  char host[PATH_MAX];
  struct stat st;
  return host_path(dos, host) && stat(host, &st) == 0;
}

bool dos_same_file(const char *a, const char *b) {
  char host_a[PATH_MAX], host_b[PATH_MAX];
  struct stat st_a, st_b;
  return host_path(a, host_a) && host_path(b, host_b) && stat(host_a, &st_a) == 0 &&
         stat(host_b, &st_b) == 0 && st_a.st_dev == st_b.st_dev && st_a.st_ino == st_b.st_ino;
}

bool dos_in_directory(const char *dos, const char *dos_dir) {
  char host[PATH_MAX], dir[PATH_MAX], host_dir[PATH_MAX];
  struct stat st_a, st_b;
  if (!host_path(dos, host) || !host_path(dos_dir, host_dir))
    return false;
  directory_of(host, dir);
  return stat(dir, &st_a) == 0 && stat(host_dir, &st_b) == 0 && st_a.st_dev == st_b.st_dev &&
         st_a.st_ino == st_b.st_ino;
}

// ---- Reasons, and names as messages show them ----

// The reason of the last failed check or copy.
static char error_text[256];

void set_error_text(const char *why) {
  std::snprintf(error_text, sizeof error_text, "%s", why);
}

void set_error_number(int error) {
  set_error_text(std::strerror(error));
}

const char *dos_error_text() {
  return error_text;
}

int dos_check_directory(const char *dos_dir) {
  char host[PATH_MAX];
  if (!host_path(dos_dir, host)) {
    set_error_text("its name cannot be resolved");
    return -1;
  }
  return check_directory(host, "it does not exist", "it is not a directory");
}

int check_directory(const char *host, const char *missing, const char *not_directory) {
  struct stat st;
  if (stat(host, &st) != 0) {
    if (errno == ENOENT)
      set_error_text(missing);
    else if (errno == ENOTDIR)
      set_error_text("a part of its path is not a directory");
    else
      set_error_number(errno);
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    set_error_text(not_directory);
    return -1;
  }
  return 0;
}

// Characters a shell takes as they stand; a name with any other is quoted.
static bool plain_for_shell(const char *name) {
  static const char plain[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./+-,:=@%^";
  return *name != '\0' && std::strspn(name, plain) == std::strlen(name);
}

// A name holding a blank or a quote is shown in single quotes, each single
// quote in it written as '\'', so that a shell reads it back as it is.
static void quote_for_shell(const char *name, char *shown, size_t room) {
  if (plain_for_shell(name)) {
    std::snprintf(shown, room, "%s", name);
    return;
  }
  size_t used = 0;
  auto put = [&](const char *text) {
    for (; *text != '\0' && used + 1 < room; text++)
      shown[used++] = *text;
  };
  put("'");
  for (const char *p = name; *p != '\0'; p++) {
    char one[2] = {*p, '\0'};
    put(*p == '\'' ? "'\\''" : one);
  }
  put("'");
  shown[used] = '\0';
}

// A name that cannot be mapped (a directory on its way cannot be listed,
// or several spellings match it) is shown as far as it was found, the rest
// as given.
void dos_show_name(const char *dos, bool absolute, char *shown, size_t room) {
  char host[PATH_MAX], whole[2 * PATH_MAX];
  if (!host_path(dos, host)) {
    std::snprintf(host, sizeof host, "%s", past_drive(dos));
    if (host[0] == '\0')
      std::strcpy(host, ".");
    for (char *p = host; *p != '\0'; p++)
      if (*p == '\\')
        *p = '/';
  }
  const char *name = host;
  char cwd[PATH_MAX];
  if (absolute && host[0] != '/' && getcwd(cwd, sizeof cwd) != nullptr) {
    const char *rest = std::strncmp(host, "./", 2) == 0 ? host + 2 : host;
    if (std::strcmp(rest, ".") == 0)
      std::snprintf(whole, sizeof whole, "%s", cwd);
    else
      std::snprintf(whole, sizeof whole, "%s%s%s", cwd, std::strcmp(cwd, "/") == 0 ? "" : "/",
                    rest);
    name = whole;
  }
  quote_for_shell(name, shown, room);
}

// The entries are looked at as they are, links not followed: a run file is
// created afresh at its name, so only a file that is itself at that name,
// or a link from the input to it, or a second hard link of it, would be
// overwritten or deleted by the sort.
bool dos_same_as_entry(const char *dos, const char *dos_dir, bool (*wanted)(const char *),
                       char *found, size_t room) {
  char host[PATH_MAX], host_dir[PATH_MAX];
  struct stat st, entry;
  if (!host_path(dos, host) || !host_path(dos_dir, host_dir) || stat(host, &st) != 0)
    return false;
  DIR *d = opendir(host_dir);
  if (d == nullptr)
    return false;
  int dir = dirfd(d);
  bool same = false;
  while (struct dirent *e = readdir(d)) {
    if (!wanted(e->d_name) || fstatat(dir, e->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        entry.st_dev != st.st_dev || entry.st_ino != st.st_ino)
      continue;
    same = true;
    char path[2 * PATH_MAX];
    if (std::strcmp(host_dir, ".") == 0)
      std::snprintf(path, sizeof path, "%s", e->d_name);
    else
      std::snprintf(path, sizeof path, "%s%s%s", host_dir,
                    host_dir[std::strlen(host_dir) - 1] == '/' ? "" : "/", e->d_name);
    quote_for_shell(path, found, room);
    break;
  }
  closedir(d);
  return same;
}
