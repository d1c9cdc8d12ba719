// SPDX-License-Identifier: MIT
// comp.h: the comparator type and the whole-record comparator `compare`.
// The byte comparison is inline here as well, so that the sort and merge
// loops can compare without a call; `compare` itself is the same code.
#ifndef COMP_H
#define COMP_H

#include <bit>
#include <cstdint>
#include <cstring>

// A comparator orders record a against record b, both len bytes long: the
// result is negative, zero or positive as a orders before, with or after b.
typedef short (*comparator)(const unsigned char *a, const unsigned char *b, short len);

short compare(const unsigned char *a, const unsigned char *b, short len);

static_assert(std::endian::native == std::endian::little,
              "compare_bytes finds the first differing byte of a little-endian word");

// Compares n bytes of a and b as unsigned numbers. The result is the
// difference of the first pair of bytes that differ (-255 to 255), or 0.
// Eight bytes are tested at a time; the lowest set bit of their exclusive
// or, on a little-endian machine, marks the first byte that differs.
inline int compare_bytes(const unsigned char *a, const unsigned char *b, long n) {
  long k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    if (x != y) {
      int d = std::countr_zero(x ^ y) >> 3;
      return a[k + d] - b[k + d];
    }
  }
  for (; k < n; k++)
    if (a[k] != b[k])
      return a[k] - b[k];
  return 0;
}

#endif
