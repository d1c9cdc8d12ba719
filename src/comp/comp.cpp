// SPDX-License-Identifier: MIT
// comp.cpp: `compare`, the comparator of a sort without keys, which orders
// whole records byte by byte as unsigned numbers.
#include "comp/comp.h"

// ABC against ABD gives -1, 'C' minus 'D'; a length of 0 gives 0.
short compare(const unsigned char *a, const unsigned char *b, short len) {
  return static_cast<short>(compare_bytes(a, b, len));
}
