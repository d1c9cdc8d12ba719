// SPDX-License-Identifier: MIT
// names.cpp: DOS file names on a Linux file system. The program upper-cases
// every name it is given and may be handed drive letters and backslashes;
// this file turns such a name into the host path it means, finding each
// component of the path in its directory regardless of case, as DOS would.
// Here too the random letters of the names the program makes for itself.
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/dos.h"
#include "platform/own_dirs.h"
#include "platform/platform.h"

// ASCII case-insensitive equality; DOS knows no other letters.
static bool same_ignoring_case(const char *a, const char *b) {
  for (;; a++, b++) {
    char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 'a' + 'A') : *a;
    char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 'a' + 'A') : *b;
    if (x != y)
      return false;
    if (x == '\0')
      return true;
  }
}

// Finds component `name` in directory `dir` and copies the spelling to use
// into `found` (NAME_MAX + 1 bytes): the exact name when it exists, else the
// one name that matches ignoring case, else the name as given. Several
// matches and no exact one is ambiguous: upper-casing lost the spelling the
// user typed, and guessing could pick the wrong file.
static int find_component(const char *dir, const char *name, char *found) {
  std::strcpy(found, name);
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
    return DOS_NAME_OK;
  char path[PATH_MAX];
  struct stat st;
  if (std::snprintf(path, sizeof path, "%s/%s", dir, name) >= static_cast<int>(sizeof path))
    return DOS_NAME_TOO_LONG;
  if (lstat(path, &st) == 0)
    return DOS_NAME_OK;
  // A directory that cannot be listed may hold the name in another case:
  // taking it as spelled could make a second file beside the user's.
  DIR *d = opendir(dir);
  if (d == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR)
      return DOS_NAME_OK;
    note_failure(errno, dir);
    return DOS_NAME_UNREADABLE;
  }
  int matches = 0;
  while (struct dirent *e = readdir(d)) {
    if (same_ignoring_case(e->d_name, name)) {
      if (++matches == 1)
        std::strcpy(found, e->d_name);
    }
  }
  closedir(d);
  if (matches > 1) {
    std::strcpy(found, name);
    return DOS_NAME_AMBIGUOUS;
  }
  return DOS_NAME_OK;
}

// Appends the components of p[0 .. length - 1] to the host path out, which
// holds `*used` characters, each found in the directory before it. With
// `as_given_last` the last component is taken as spelled.
static int map_components(const char *p, size_t length, bool as_given_last, char *out,
                          size_t *used) {
  const char *end = p + length;
  while (p < end) {
    while (p < end && (*p == '\\' || *p == '/'))
      p++;
    size_t n = 0;
    while (p + n < end && p[n] != '\\' && p[n] != '/')
      n++;
    if (n == 0)
      break;
    if (n > NAME_MAX)
      return DOS_NAME_TOO_LONG;
    char name[NAME_MAX + 1], found[NAME_MAX + 1];
    std::memcpy(name, p, n);
    name[n] = '\0';
    p += n;
    bool last = std::strspn(p, "\\/") == static_cast<size_t>(end - p);
    if (last && as_given_last) {
      std::strcpy(found, name);
    } else {
      int state = find_component(*used == 0 ? "." : out, name, found);
      if (state != DOS_NAME_OK)
        return state;
    }
    size_t sep = *used > 0 && out[*used - 1] != '/' ? 1 : 0;
    if (*used + sep + std::strlen(found) + 1 > PATH_MAX)
      return DOS_NAME_TOO_LONG;
    if (sep)
      out[(*used)++] = '/';
    std::strcpy(out + *used, found);
    *used += std::strlen(found);
  }
  return DOS_NAME_OK;
}

// C:\TMP is \TMP, and D: alone the current directory: a leading drive
// prefix, a letter and a colon, is passed over.
const char *past_drive(const char *dos) {
  bool letter = (dos[0] >= 'A' && dos[0] <= 'Z') || (dos[0] >= 'a' && dos[0] <= 'z');
  return letter && dos[1] == ':' ? dos + 2 : dos;
}

// The directory part of the last name mapped, as the program spelled it and
// as found on the disk. The run files of a sort all lie in one directory,
// and finding each component of it again for every run would read every
// directory on the way once per run: a merge directory in a /tmp of fifty
// thousand files would make a sort of many runs crawl.
static char known_dos_dir[PATH_MAX];
static char known_host_dir[PATH_MAX];

// Whether names are host paths as given (the library's jobs).
static bool names_as_host;

void dos_take_host_names(bool host) {
  names_as_host = host;
  known_dos_dir[0] = '\0';
  known_host_dir[0] = '\0';
}

static int map_name(const char *dos, char *host, size_t room, bool as_given_last) {
  if (names_as_host) {
    const char *given = dos[0] != '\0' ? dos : ".";
    if (std::strlen(given) + 1 > room)
      return DOS_NAME_TOO_LONG;
    std::strcpy(host, given);
    return DOS_NAME_OK;
  }
  const char *p = past_drive(dos);
  const char *last_sep = nullptr;
  for (const char *q = p; *q; q++)
    if (*q == '\\' || *q == '/')
      last_sep = q;
  char out[PATH_MAX];
  size_t used = 0;
  out[0] = '\0';
  const char *rest = p;
  if (last_sep != nullptr) {
    size_t dir_length = static_cast<size_t>(last_sep + 1 - dos);
    if (dir_length < sizeof known_dos_dir && known_dos_dir[0] != '\0' &&
        std::strncmp(dos, known_dos_dir, dir_length) == 0 && known_dos_dir[dir_length] == '\0') {
      std::strcpy(out, known_host_dir);
      used = std::strlen(out);
    } else {
      if (*p == '\\' || *p == '/') {
        out[used++] = '/';
        out[used] = '\0';
      }
      int state = map_components(p, static_cast<size_t>(last_sep - p), false, out, &used);
      if (state != DOS_NAME_OK)
        return state;
      // Only a directory that is there is remembered: one that is not may
      // yet be made in another case.
      struct stat st;
      if (dir_length < sizeof known_dos_dir && stat(used == 0 ? "." : out, &st) == 0 &&
          S_ISDIR(st.st_mode)) {
        std::memcpy(known_dos_dir, dos, dir_length);
        known_dos_dir[dir_length] = '\0';
        std::strcpy(known_host_dir, out);
      }
    }
    rest = last_sep + 1;
  }
  int state = map_components(rest, std::strlen(rest), as_given_last, out, &used);
  if (state != DOS_NAME_OK)
    return state;
  if (used == 0)
    std::strcpy(out, ".");
  if (std::strlen(out) + 1 > room)
    return DOS_NAME_TOO_LONG;
  std::strcpy(host, out);
  return DOS_NAME_OK;
}

// C:\TMP\RUNS becomes /tmp/runs when those directories exist in that case;
// D: alone is the current directory.
int dos_map_name(const char *dos, char *host, size_t room) {
  return map_name(dos, host, room, false);
}

// A name the program makes for itself, such as a run file's, is created as
// spelled: a file of the user's that differs from it only in case is
// another file, and is left alone.
int dos_map_new_name(const char *dos, char *host, size_t room) {
  return map_name(dos, host, room, true);
}

bool host_path(const char *dos, char *host) {
  return dos_map_name(dos, host, PATH_MAX) == DOS_NAME_OK;
}

int dos_name_state(const char *dos) {
  char host[PATH_MAX];
  return dos_map_name(dos, host, sizeof host);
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

// Absolute host paths are what the processes of a job share where their
// working directories differ.
bool dos_absolute_path(const char *path, char *host, size_t room) {
  if (path[0] == '/')
    return std::snprintf(host, room, "%s", path) < static_cast<int>(room);
  char here[PATH_MAX];
  if (getcwd(here, sizeof here) == nullptr)
    return false;
  const char *rest = std::strncmp(path, "./", 2) == 0 ? path + 2 : path;
  return std::snprintf(host, room, "%s%s%s", here, std::strcmp(here, "/") == 0 ? "" : "/", rest) <
         static_cast<int>(room);
}

bool dos_absolute_host(const char *dos, char *host, size_t room) {
  char mapped[PATH_MAX];
  return dos_map_name(dos, mapped, sizeof mapped) == DOS_NAME_OK && dos_absolute_path(mapped, host, room);
}

// A linear congruential sequence seeded once from the clock and the process
// number: the names need only differ from those that stand, and a name
// taken is tried again with the next letters.
void random_letters(char *at, int count) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static uint64_t seed;
  if (seed == 0) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    seed = (static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(getpid()) << 32) | 1;
  }
  for (int k = 0; k < count; k++) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    at[k] = letters[(seed >> 33) % (sizeof letters - 1)];
  }
}
