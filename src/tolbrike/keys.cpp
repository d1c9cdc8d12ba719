// SPDX-License-Identifier: MIT
// keys.cpp: `field_compare`, the comparator of a sort with keys. It orders
// two records by the keys of the sort key table alone; bytes outside the
// keys never matter, and records equal on every key compare equal.
#include "tolbrike/order.h"

// The length is not used: the key table says which bytes to read, and the
// command line made sure every key lies inside the record.
short field_compare(const unsigned char *a, const unsigned char *b, short) {
  return static_cast<short>(compare_keys(a, b));
}

// Prefixes serve only the two comparators of the program; with any other
// the prefix is empty, and every decision goes to the comparator.
void plan_prefix(comparator cmp) {
  prefix_bytes = 0;
  int key_bytes = 0;
  if (cmp == compare) {
    key_bytes = Rec_Size;
    for (short b = 0; b < Rec_Size && prefix_bytes < 8; b++) {
      prefix_at[prefix_bytes] = b;
      prefix_flip[prefix_bytes++] = 0;
    }
  } else if (cmp == field_compare) {
    for (int k = 0; k < Num_Sort_Fields; k++) {
      key_bytes += Sort_Fields[k][1];
      for (short b = 0; b < Sort_Fields[k][1] && prefix_bytes < 8; b++) {
        prefix_at[prefix_bytes] = static_cast<short>(Sort_Fields[k][0] + b);
        prefix_flip[prefix_bytes++] = Sort_Type[k] == 'D' ? 0xFF : 0;
      }
    }
  }
  prefix_complete = prefix_bytes > 0 && key_bytes == prefix_bytes;
  prefix_in_one = prefix_bytes == 8;
  for (int b = 1; b < prefix_bytes; b++)
    prefix_in_one &= prefix_at[b] == prefix_at[0] + b && prefix_flip[b] == prefix_flip[0];
}

void reset_prefix() {
  prefix_bytes = 0;
  std::memset(prefix_at, 0, sizeof prefix_at);
  std::memset(prefix_flip, 0, sizeof prefix_flip);
  prefix_in_one = false;
  prefix_complete = false;
}
