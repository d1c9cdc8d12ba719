// SPDX-License-Identifier: MIT
// runname.h: the names the sort gives its run files, TOLBRIKE, a point and
// digits; for the sort, which must not take one of them for its input or
// target, and for tolbrike-plan, which refuses what the sort refuses.
#pragma once

#include <cstring>

// Whether a file name, without its directory, is one the sort gives its
// run files. Names from the command line are upper case already.
inline bool is_run_name(const char *name) {
  const char *base = name;
  for (const char *p = name; *p; p++)
    if (*p == '\\' || *p == '/' || *p == ':')
      base = p + 1;
  static const char stem[] = "TOLBRIKE.";
  if (std::strncmp(base, stem, sizeof stem - 1) != 0)
    return false;
  const char *digits = base + sizeof stem - 1;
  return *digits != '\0' && std::strspn(digits, "0123456789") == std::strlen(digits);
}
