// SPDX-License-Identifier: MIT
// numbers.h: how the companions (tolbrike-check, tolbrike-gen,
// tolbrike-plan) read a number from their command line: whole, or not at
// all. Unlike the sort, which reads numbers as it always has, a companion
// refuses a typing slip rather than read it as something else.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>

// Reads `text` as a decimal number of `low` to `high`: digits alone. A
// sign, a blank or a trailing letter makes it no number.
inline bool read_number(const char *text, uint64_t low, uint64_t high, uint64_t *value) {
  if (*text < '0' || *text > '9')
    return false;
  char *end;
  errno = 0;
  unsigned long long got = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || got < low || got > high)
    return false;
  *value = got;
  return true;
}
