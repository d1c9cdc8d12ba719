// SPDX-License-Identifier: MIT
// order.h: the comparators in a form the sort and merge loops can inline.
// Callers hand every loop a comparator pointer; `with_order` turns the two
// comparators of the program into inline code once per call, and passes any
// other comparator (a test's counting one, say) through unchanged, so that
// the same loop runs either way and makes the same decisions.
#ifndef ORDER_H
#define ORDER_H

#include <cstring>

#include "tolbrike/tolbrike.h"

// The key comparison of field_compare: the first key that differs decides,
// its sign reversed when the key descends.
inline int compare_keys(const unsigned char *a, const unsigned char *b) {
  for (int k = 0; k < Num_Sort_Fields; k++) {
    int r = compare_bytes(a + Sort_Fields[k][0], b + Sort_Fields[k][0], Sort_Fields[k][1]);
    if (r != 0)
      return Sort_Type[k] == 'D' ? -r : r;
  }
  return 0;
}

// ---- Order-preserving key prefixes ----
// A record's prefix is its first eight key bytes in key order (the first
// eight bytes of the record without keys), each complemented when its key
// descends, read as one big-endian number. Two records whose prefixes differ
// order as their prefixes do; only equal prefixes need the comparator. The
// sort and the run writer compare prefixes held beside the records, so most
// decisions never touch the records themselves. plan_prefix (keys.cpp), their
// one writer, sets them from the comparator and the key table before each
// sort and merge.

// Key bytes in the prefix, 0 to 8; 0 for a comparator the program does not know.
inline int prefix_bytes;
// Where each prefix byte stands in the record.
inline short prefix_at[8];
// 0xFF for a byte of a descending key, else 0.
inline unsigned char prefix_flip[8];
// The eight bytes stand together and are all complemented alike, so one
// load makes the prefix.
inline bool prefix_in_one;
// The prefix holds every key byte: equal prefixes mean equal records.
inline bool prefix_complete;

void plan_prefix(comparator cmp);
// No prefix: as at the start of the process.
void reset_prefix();

inline uint64_t prefix_of(const unsigned char *record) {
  if (prefix_in_one) {
    uint64_t word;
    std::memcpy(&word, record + prefix_at[0], 8);
    return __builtin_bswap64(word) ^ (prefix_flip[0] != 0 ? ~uint64_t{0} : 0);
  }
  uint64_t prefix = 0;
  for (int b = 0; b < prefix_bytes; b++)
    prefix = prefix << 8 | (record[prefix_at[b]] ^ prefix_flip[b]);
  return prefix_bytes == 0 ? 0 : prefix << (8 * (8 - prefix_bytes));
}

// The order of record a, with prefix pa, against record b, with prefix pb.
template <typename Order>
inline int order_by_prefix(uint64_t pa, const unsigned char *a, uint64_t pb,
                           const unsigned char *b, Order order) {
  if (pa != pb)
    return pa < pb ? -1 : 1;
  return prefix_complete ? 0 : order(a, b, Rec_Size);
}

// ---- The records of a pass ----

// One record of a block being sorted: its key prefix and where it lies.
struct sort_entry {
  uint64_t prefix;
  const unsigned char *record;
};

// Record p of block k of a pass, and its key prefix: the block holds the
// records themselves, or, where the input is mapped, their entries in
// order (the block then has room for 16 bytes a record).
inline const unsigned char *pass_record(int64_t k, int64_t p) {
  if (blocks_hold_entries)
    return reinterpret_cast<const sort_entry *>(data[k])[p].record;
  return data[k] + p * Rec_Size;
}

inline uint64_t pass_prefix(int64_t k, int64_t p) {
  if (blocks_hold_entries)
    return reinterpret_cast<const sort_entry *>(data[k])[p].prefix;
  return prefix_of(data[k] + p * Rec_Size);
}

// Calls run(order), where order(a, b, len) is cmp itself or its inline twin.
template <typename Run>
inline void with_order(comparator cmp, Run run) {
  if (cmp == compare)
    run([](const unsigned char *a, const unsigned char *b, short len) {
      return compare_bytes(a, b, len);
    });
  else if (cmp == field_compare)
    run([](const unsigned char *a, const unsigned char *b, short) { return compare_keys(a, b); });
  else
    run(cmp);
}

#endif
