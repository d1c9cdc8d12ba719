// SPDX-License-Identifier: MIT
// reasons.cpp: why a check or a copy failed, in words to follow a colon,
// and names as messages show them: the host path, quoted as a shell would
// need it. The other files of the platform layer leave their reasons here;
// this one calls none of them but the name mapping.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/dos.h"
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

int dos_check_directory(const char *dos_dir) {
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
    set_error_number(errno);
    return -1;
  }
  return 0;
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
