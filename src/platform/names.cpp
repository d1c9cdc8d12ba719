// names.cpp: DOS file names on a Linux file system. The program upper-cases
// every name it is given and may be handed drive letters and backslashes;
// this file turns such a name into the host path it means, finding each
// component of the path in its directory regardless of case, as DOS would.
#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>

#include "platform/dos.h"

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
  DIR *d = opendir(dir);
  if (d == nullptr)
    return DOS_NAME_OK;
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

// C:\TMP\RUNS becomes /tmp/runs when those directories exist in that case;
// D: alone is the current directory.
int dos_map_name(const char *dos, char *host, size_t room) {
  const char *p = dos;
  if (((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':')
    p += 2;
  char out[PATH_MAX];
  size_t used = 0;
  out[0] = '\0';
  if (*p == '\\' || *p == '/') {
    out[used++] = '/';
    out[used] = '\0';
  }
  while (*p) {
    while (*p == '\\' || *p == '/')
      p++;
    size_t length = std::strcspn(p, "\\/");
    if (length == 0)
      break;
    if (length > NAME_MAX)
      return DOS_NAME_TOO_LONG;
    char name[NAME_MAX + 1], found[NAME_MAX + 1];
    std::memcpy(name, p, length);
    name[length] = '\0';
    p += length;
    int state = find_component(used == 0 ? "." : out, name, found);
    if (state != DOS_NAME_OK)
      return state;
    size_t need = std::strlen(found) + (used > 0 && out[used - 1] != '/' ? 1 : 0);
    if (used + need + 1 > sizeof out)
      return DOS_NAME_TOO_LONG;
    if (used > 0 && out[used - 1] != '/')
      out[used++] = '/';
    std::strcpy(out + used, found);
    used += std::strlen(found);
  }
  if (used == 0)
    std::strcpy(out, ".");
  if (std::strlen(out) + 1 > room)
    return DOS_NAME_TOO_LONG;
  std::strcpy(host, out);
  return DOS_NAME_OK;
}

int dos_name_state(const char *dos) {
  char host[PATH_MAX];
  return dos_map_name(dos, host, sizeof host);
}
