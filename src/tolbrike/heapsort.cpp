// SPDX-License-Identifier: MIT
// heapsort.cpp: puts the records of one memory block in ascending order of
// the comparator, in place, with a heap sort over a max-heap laid out in the
// block itself, through the scratch record `item`, or for the program's
// own comparators over small entries in tables taken with the blocks;
// not stable. Records that stay in the mapped input are sorted as entries
// alone, which the block then holds in their order. The exact moves
// matter: they decide the order in which records that compare equal leave
// the block (A, B, C, D, E all equal come out B, C, D, E, A).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/blocks.h"
#include "platform/dos.h"
#include "tolbrike/order.h"

// The sift-down of `adjust`: the record at position i is lifted into `item`,
// leaving a hole that moves down past every child that orders after it,
// one record copy per level; then `item` drops into the hole. Of two equal
// children the left is taken, and a child equal to the lifted record stays.
template <typename Order>
static void sift_down(unsigned char *block, int64_t i, int64_t n, short len, Order order) {
  int64_t child = 2 * i + 1;
  std::memcpy(item, block + i * len, len);
  while (child < n) {
    if (child < n - 1 && order(block + child * len, block + (child + 1) * len, len) < 0)
      child++;
    if (order(item, block + child * len, len) >= 0)
      break;
    std::memcpy(block + (child - 1) / 2 * len, block + child * len, len);
    child = 2 * child + 1;
  }
  std::memcpy(block + (child - 1) / 2 * len, item, len);
}

template <typename Order>
static void build_heap(unsigned char *block, int64_t count, short len, Order order) {
  for (int64_t k = count / 2 - 1; k >= 0; k--)
    sift_down(block, k, count, len, order);
}

// Moves the largest record of the heap to the end of the unsorted part,
// again and again. There is no early exit, even for a block in order.
template <typename Order>
static void sort_block(unsigned char *block, int64_t count, short len, Order order) {
  build_heap(block, count, len, order);
  for (int64_t k = count - 1; k >= 1; k--) {
    std::memcpy(item, block + k * len, len);
    std::memcpy(block + k * len, block, len);
    std::memcpy(block, item, len);
    sift_down(block, 0, k, len, order);
  }
}

// ---- The same heap sort over entries ----
// For the program's own comparators the sort runs on small entries, each a
// record's key prefix and its place in the block, so that a move copies 16
// bytes and most comparisons are one comparison of prefixes. The moves and
// the comparisons are those of the record sort above, decision for
// decision, so the records leave the block in the very same order; they
// are then copied into that order once.

// The tables of the main thread: taken at start-up with the blocks
// (allocate_sort_tables), not built into the program, since a megabyte of
// fixed tables would end the program before main under a tight ulimit -d.
// Each worker thread has tables of its own (workers.cpp).
static sort_tables main_tables;

template <typename Order>
static bool before(const sort_entry &a, const sort_entry &b, Order order) {
  return order_by_prefix(a.prefix, a.record, b.prefix, b.record, order) < 0;
}

// The larger child is picked by arithmetic, not by a branch: which child
// is larger is a coin toss the processor cannot predict.
template <typename Order>
static void sift_down_entries(sort_entry *entries, int64_t i, int64_t n, Order order) {
  int64_t child = 2 * i + 1;
  sort_entry lifted = entries[i];
  while (child < n) {
    if (child < n - 1) {
      const sort_entry &left = entries[child], &right = entries[child + 1];
      if (left.prefix != right.prefix) [[likely]]
        child += left.prefix < right.prefix;
      else
        child += before(left, right, order);
    }
    if (!before(lifted, entries[child], order))
      break;
    entries[(child - 1) / 2] = entries[child];
    child = 2 * child + 1;
  }
  entries[(child - 1) / 2] = lifted;
}

// ---- A block that has one order only ----
// The heap sort decides the order of records that compare equal; any
// other order of a block is the same where no two of its records compare
// equal, for then the block has one order only. So a block is first put
// in order by a faster sort, and its neighbours compared: where no two
// are equal the block is done, and where two are, the heap sort puts the
// block in its own order from the records' first arrangement. Records
// equal on the whole record are equal bytes: in any order they make the
// same run, and a sort without keys needs no check at all.

template <typename Order>
static bool fast_order(sort_entry *entries, int64_t count, Order order, bool ties_alike) {
  auto before = [&](const sort_entry &a, const sort_entry &b) {
    if (a.prefix != b.prefix)
      return a.prefix < b.prefix;
    return !prefix_complete && order(a.record, b.record, Rec_Size) < 0;
  };
  std::sort(entries, entries + count, before);
  if (ties_alike)
    return true;
  for (int64_t k = 1; k < count; k++)
    if (entries[k - 1].prefix == entries[k].prefix &&
        (prefix_complete || order(entries[k - 1].record, entries[k].record, Rec_Size) == 0))
      return false;
  return true;
}

// Puts the entries of `count` records that lie back to back at `records`
// in their order; `ties_alike` where records that compare equal are equal
// bytes.
template <typename Order>
static void order_entries(sort_entry *entries, const unsigned char *records, int64_t count,
                          short len, Order order, bool ties_alike) {
  for (int64_t k = 0; k < count; k++)
    entries[k] = {prefix_of(records + k * len), records + k * len};
  if (fast_order(entries, count, order, ties_alike))
    return;
  for (int64_t k = 0; k < count; k++)
    entries[k] = {prefix_of(records + k * len), records + k * len};
  for (int64_t k = count / 2 - 1; k >= 0; k--)
    sift_down_entries(entries, k, count, order);
  for (int64_t k = count - 1; k >= 1; k--) {
    std::swap(entries[0], entries[k]);
    sift_down_entries(entries, 0, k, order);
  }
}

template <typename Order>
static void sort_entries(sort_tables &t, unsigned char *block, int64_t count, short len,
                         Order order, bool ties_alike) {
  order_entries(t.entries, block, count, len, order, ties_alike);
  const sort_entry *entries = t.entries;
  for (int64_t k = 0; k < count; k++)
    std::memcpy(t.sorted_records + k * len, entries[k].record, len);
  std::memcpy(block, t.sorted_records, count * len);
}

// The same order for records that stay where they lie (the mapped
// input): the entries end in the order in which heap_sort_with would have
// left copies of the records, and nothing is copied. Only for the
// program's own comparators, on any thread once plan_prefix has been
// called for cmp.
void heap_sort_entries(sort_entry *entries, const unsigned char *records, int64_t count,
                       short len, comparator cmp) {
  with_order(cmp, [&](auto order) { order_entries(entries, records, count, len, order, cmp == compare); });
}

// The tables are small (a block's records and entries), and taken from
// the heap: carved from the blocks' regions, the first worker's might take
// a whole new region, which a tight limit counts at once.
bool take_sort_tables(sort_tables *t, int64_t records, short len) {
  drop_sort_tables(t);
  t->entries = static_cast<sort_entry *>(std::malloc(records * sizeof *t->entries));
  t->sorted_records = static_cast<unsigned char *>(std::malloc(records * len));
  if (t->entries == nullptr || t->sorted_records == nullptr) {
    drop_sort_tables(t);
    return false;
  }
  t->records = records;
  t->bytes = records * len;
  return true;
}

void drop_sort_tables(sort_tables *t) {
  std::free(t->entries);
  std::free(t->sorted_records);
  *t = sort_tables{};
}

int64_t sort_table_bytes(int64_t records, short len) {
  return records * static_cast<int64_t>(sizeof(sort_entry) + len);
}

// Tables for blocks of up to `records` records of `len` bytes; false when
// the memory cannot be had.
bool allocate_sort_tables(int64_t records, short len) {
  return take_sort_tables(&main_tables, records, len);
}

void free_sort_tables() {
  drop_sort_tables(&main_tables);
}

sort_tables *main_sort_tables() {
  return &main_tables;
}

void adjust(unsigned char *block, int64_t i, int64_t n, short len, comparator cmp) {
  with_order(cmp, [&](auto order) { sift_down(block, i, n, len, order); });
}

void make_heap(unsigned char *block, int64_t count, short len, comparator cmp) {
  with_order(cmp, [&](auto order) { build_heap(block, count, len, order); });
}

// Blocks of the memory plan go through the entries; any other comparator,
// or a block larger than the tables, through the record sort itself.
void heap_sort(unsigned char *block, int64_t count, short len, comparator cmp) {
  plan_prefix(cmp);
  if (!heap_sort_with(&main_tables, block, count, len, cmp))
    with_order(cmp, [&](auto order) { sort_block(block, count, len, order); });
}

// The entry sort on tables `t`, which needs no scratch record and so may
// run on any thread once plan_prefix has been called for cmp; false, and
// the block untouched, where it does not apply.
bool heap_sort_with(sort_tables *t, unsigned char *block, int64_t count, short len,
                    comparator cmp) {
  if ((cmp != compare && cmp != field_compare) || count > t->records || count * len > t->bytes)
    return false;
  with_order(cmp, [&](auto order) { sort_entries(*t, block, count, len, order, cmp == compare); });
  return true;
}
