// SPDX-License-Identifier: MIT
// reasons.cpp: why a check or a copy failed, in words to follow a colon;
// the system's own reason for the call that failed, with the host path it
// failed on, for the line the messages add on standard error; and names as
// messages show them: the host path, quoted as a shell would need it. The
// other files of the platform layer leave their reasons here; this one
// calls none of them but the name mapping.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/dos.h"
#include "platform/own_dirs.h"
#include "platform/platform.h"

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

void set_error_number(int error, const char *host) {
  set_error_number(error);
  note_failure(error, host);
}

void dos_note_failure(int error, const char *host) {
  set_error_number(error, host);
}

// ---- The system's reason, for the line on standard error ----
// A call that fails leaves its errno and the host path it was given. The
// first failure since the record was last forgotten is kept: what fails
// after it (another thread's write into the same full disk, the cleanup
// that follows) is its consequence, and the message that the sort ends
// with is about the first. Worker threads fail too, so the record is
// taken under a lock, and each thread notes the errno of its own call.
// One exception follows the rule of which failure a step ends with
// (first_failure): a failed write is told once its step has ended, while
// a failed read ends the process with a message of its own; so a read
// that fails after a write, on another thread of the same step, takes the
// write's place, as its message takes the place of the write's.

// Over the record and the descriptors' paths.
static std::mutex failure_lock;
// The errno of the first failing call since the record was forgotten; 0
// when none failed.
static int failure_error;
// The host path that call was given; empty when it named none.
static char failure_path[PATH_MAX];
// Whether the failure kept is a write's, which a later read's replaces.
static bool failure_written;
// The reason in the program's own words, where no call failed with an
// errno but a check of the file did; empty for the errno's text.
static char failure_words[64];

static void note(int error, const char *host, bool written) {
  if (error == 0 || host == nullptr || host[0] == '\0')
    return;
  std::lock_guard<std::mutex> hold(failure_lock);
  if (failure_error != 0 && (written || !failure_written))
    return;
  failure_error = error;
  failure_written = written;
  failure_words[0] = '\0';
  std::snprintf(failure_path, sizeof failure_path, "%s", host);
}

void note_failure_words(const char *why, const char *host) {
  std::lock_guard<std::mutex> hold(failure_lock);
  if (failure_error != 0)
    return;
  failure_error = -1;
  failure_written = false;
  std::snprintf(failure_words, sizeof failure_words, "%s", why);
  std::snprintf(failure_path, sizeof failure_path, "%s", host);
}

void note_failure(int error, const char *host) {
  note(error, host, false);
}

void dos_forget_failure() {
  std::lock_guard<std::mutex> hold(failure_lock);
  failure_error = 0;
  failure_path[0] = '\0';
}

bool dos_take_failure(char *path, size_t room, const char **reason) {
  std::lock_guard<std::mutex> hold(failure_lock);
  if (failure_error == 0)
    return false;
  quote_for_shell(failure_path, path, room);
  static char words[sizeof failure_words];
  std::memcpy(words, failure_words, sizeof words);
  *reason = failure_error < 0 ? words : std::strerror(failure_error);
  failure_error = 0;
  failure_path[0] = '\0';
  return true;
}

// The host paths of the descriptors the streams and the placement opened,
// so that a failed read or write can name its file. A descriptor not
// found here names none, and so gets no line. The paths are allocated as
// they come: the program's fixed memory stays small under a tight ulimit
// -d, and a path that cannot be had names nothing.
static constexpr int NAMED_DESCRIPTORS = 64;
struct named_descriptor {
  int fd;      // the descriptor, while host is set
  char *host;  // the host path it was opened by, allocated; nullptr for a free slot
};
static named_descriptor named[NAMED_DESCRIPTORS];

void name_descriptor(int fd, const char *host) {
  if (fd < 0)
    return;
  std::lock_guard<std::mutex> hold(failure_lock);
  named_descriptor *free_slot = nullptr;
  for (named_descriptor &n : named) {
    if (n.host != nullptr && n.fd == fd) {
      free_slot = &n;
      break;
    }
    if (n.host == nullptr && free_slot == nullptr)
      free_slot = &n;
  }
  if (free_slot == nullptr)
    return;
  std::free(free_slot->host);
  free_slot->fd = fd;
  free_slot->host = strdup(host);
}

void unname_descriptor(int fd) {
  std::lock_guard<std::mutex> hold(failure_lock);
  for (named_descriptor &n : named)
    if (n.host != nullptr && n.fd == fd) {
      std::free(n.host);
      n.host = nullptr;
    }
}

static void named_path(int fd, char *host);

void named_host(int fd, char *host) {
  named_path(fd, host);
}

// The host path tied to a descriptor, into host (PATH_MAX bytes); empty
// when none is.
static void named_path(int fd, char *host) {
  host[0] = '\0';
  std::lock_guard<std::mutex> hold(failure_lock);
  for (named_descriptor &n : named)
    if (n.host != nullptr && n.fd == fd)
      std::snprintf(host, PATH_MAX, "%s", n.host);
}

void note_failure_at(int error, int fd) {
  char host[PATH_MAX];
  named_path(fd, host);
  note(error, host, false);
}

void note_write_failure_at(int error, int fd) {
  char host[PATH_MAX];
  named_path(fd, host);
  note(error, host, true);
}

int dos_check_directory(const char *dos_dir) {
  dos_forget_failure();
  char host[PATH_MAX];
  if (!host_path(dos_dir, host)) {
    set_error_text("its name cannot be resolved");
    return -1;
  }
  if (check_directory(host, "it does not exist", "it is not a directory") != 0)
    return -1;
  // The runs are made there: a directory the sort may not write would stop
  // it at its first run, after the whole first pass was read and sorted.
  // Provoke with -M on a read-only file system.
  if (access(host, W_OK | X_OK) != 0) {
    set_error_number(errno, host);
    return -1;
  }
  return 0;
}

int check_directory(const char *host, const char *missing, const char *not_directory) {
  struct stat st;
  if (stat(host, &st) != 0) {
    int error = errno;
    note_failure(error, host);
    errno = error;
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

// The bytes of a name that must not reach a terminal as they are: a
// control character, DEL, a C1 control (U+0080 to U+009F, two bytes in
// UTF-8) and a byte that is no part of valid UTF-8 would move the cursor,
// start an escape sequence, or break the message in two. Gives the length
// of the sequence at p that is shown as it stands (1 to 4), or 0 where its
// first byte is to be escaped.
static int shown_as_is(const unsigned char *p) {
  unsigned char c = p[0];
  if (c < 0x20 || c == 0x7f)
    return 0;
  if (c < 0x80)
    return 1;
  int length = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  for (int k = 1; k < length; k++)
    if ((p[k] & 0xc0) != 0x80)
      return 0;
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  if ((c == 0xe0 && p[1] < 0xa0) || (c == 0xed && p[1] > 0x9f) || (c == 0xf0 && p[1] < 0x90) ||
      (c == 0xf4 && p[1] > 0x8f))
    return 0;
  if (c == 0xc2 && p[1] < 0xa0)
    return 0;
  return length;
}

static bool needs_escapes(const char *name) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != '\0';) {
    int length = shown_as_is(p);
    if (length == 0)
      return true;
    p += length;
  }
  return false;
}

// A name holding a blank or a quote is shown in single quotes, each single
// quote in it written as '\'', so that a shell reads it back as it is. A
// name holding a byte that must not reach a terminal is shown as bash
// reads $'...': that byte escaped (\n, \t, \r, \033, \177, \x80), and
// with it the backslash and the single quote, and nothing else, so that a
// name in UTF-8 stays readable.
void quote_for_shell(const char *name, char *shown, size_t room) {
  if (plain_for_shell(name)) {
    std::snprintf(shown, room, "%s", name);
    return;
  }
  size_t used = 0;
  auto put = [&](const char *text) {
    for (; *text != '\0' && used + 1 < room; text++)
      shown[used++] = *text;
  };
  if (needs_escapes(name)) {
    put("$'");
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != '\0';) {
      int length = shown_as_is(p);
      char one[8];
      if (length > 0) {
        for (int k = 0; k < length; k++) {
          char byte[3] = {static_cast<char>(p[k]), '\0', '\0'};
          if (p[k] == '\\' || p[k] == '\'')
            byte[0] = '\\', byte[1] = static_cast<char>(p[k]);
          put(byte);
        }
        p += length;
        continue;
      }
      if (*p == '\n' || *p == '\t' || *p == '\r')
        std::snprintf(one, sizeof one, "\\%c", *p == '\n' ? 'n' : *p == '\t' ? 't' : 'r');
      else if (*p < 0x80)
        std::snprintf(one, sizeof one, "\\%03o", *p);
      else
        std::snprintf(one, sizeof one, "\\x%02x", *p);
      put(one);
      p++;
    }
    put("'");
    shown[used] = '\0';
    return;
  }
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

char *dos_shown_room(int which) {
  static char rooms[2][DOS_SHOWN_ROOM];
  return rooms[which != 0];
}

void dos_show_path(const char *host, char *shown, size_t room) {
  static char whole[2 * PATH_MAX];
  if (!dos_absolute_path(host, whole, sizeof whole))
    std::snprintf(whole, sizeof whole, "%s", host);
  quote_for_shell(whole, shown, room);
}

void dos_show_host(const char *host, char *shown, size_t room) {
  quote_for_shell(host, shown, room);
}
