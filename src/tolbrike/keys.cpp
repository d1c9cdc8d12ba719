// keys.cpp: `field_compare`, the comparator of a sort with keys. It orders
// two records by the keys of the sort key table alone; bytes outside the
// keys never matter, and records equal on every key compare equal.
#include "tolbrike/order.h"

// The length is not used: the key table says which bytes to read, and the
// command line made sure every key lies inside the record.
short field_compare(const unsigned char *a, const unsigned char *b, short) {
  return static_cast<short>(compare_keys(a, b));
}
