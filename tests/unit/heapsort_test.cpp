// SPDX-License-Identifier: MIT
// heapsort_test.cpp: the heap sort of one block. A counting comparator, a
// plain function that the sort cannot recognise, makes it take its generic
// path and shows every call; the tables pin the moves exactly, since they
// decide where equal records land. The program's own two comparators take
// a path of their own, which must leave every block byte for byte as the
// generic path does: a randomized sweep sorts the same blocks both ways.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tolbrike/order.h"
#include "unit.h"

namespace {

using unit::bytes;
using unit::Key;

int calls;
int wrong_lengths;
short expected_length;

// Counts its calls and checks the length it is handed, then lets the real
// comparator decide.
short counting_compare(const unsigned char *a, const unsigned char *b, short len) {
  calls++;
  if (len != expected_length)
    wrong_lengths++;
  return compare(a, b, len);
}

short counting_keys(const unsigned char *a, const unsigned char *b, short len) {
  calls++;
  if (len != expected_length)
    wrong_lengths++;
  return field_compare(a, b, len);
}

// Plain pass-throughs: the generic path without the counting.
short plain_compare(const unsigned char *a, const unsigned char *b, short len) {
  return compare(a, b, len);
}

short plain_keys(const unsigned char *a, const unsigned char *b, short len) {
  return field_compare(a, b, len);
}

std::string joined(const std::vector<std::string> &records) {
  std::string s;
  for (const std::string &r : records)
    s += r;
  return s;
}

// A block of records with guard bytes behind it, and the scratch record.
class HeapSortBase : public unit::SortState {
protected:
  // Fills the block, sets Rec_Size and the keys, and picks the counting
  // comparator that fits.
  comparator prepare(short len, const std::vector<Key> &keys, const std::string &records) {
    Rec_Size = len;
    set_keys(keys);
    make_blocks({static_cast<int64_t>(records.size() / static_cast<size_t>(len))});
    fill_block(0, records);
    calls = 0;
    wrong_lengths = 0;
    expected_length = len;
    return keys.empty() ? counting_compare : counting_keys;
  }

  std::string block_now(size_t records) const {
    return std::string(reinterpret_cast<const char *>(blocks_[0].data()),
                       records * static_cast<size_t>(Rec_Size));
  }
};

// ---- heap_sort ----

struct Sorting {
  const char *id;
  short len;
  std::vector<Key> keys;
  std::vector<std::string> records, sorted;
  int calls;
};

const std::vector<Sorting> &sorting_rows() {
  static const std::vector<Sorting> rows = {
      // No record: nothing is compared or copied.
      {"count_zero", 1, {}, {}, {}, 0},
      // One record: nothing is compared or copied.
      {"count_one", 3, {}, {"QRS"}, {"QRS"}, 0},
      // Two records in order: the one comparison of the heap construction.
      {"two_in_order", 1, {}, {"A", "B"}, {"A", "B"}, 1},
      // Two records out of order come out in order.
      {"two_reversed", 1, {}, {"B", "A"}, {"A", "B"}, 1},
      // Two equal records come out exchanged.
      {"two_equal_exchanged", 2, {{'A', 0, 1}}, {"K1", "K2"}, {"K2", "K1"}, 1},
      // Five equal records: the first goes to the end, the rest move up one.
      {"five_equal_rotate",
       2,
       {{'A', 0, 1}},
       {"KA", "KB", "KC", "KD", "KE"},
       {"KB", "KC", "KD", "KE", "KA"},
       9},
      // A block in order still goes through every step: three comparisons, not two.
      {"ordered_no_early_exit", 1, {}, {"1", "2", "3"}, {"1", "2", "3"}, 3},
      // A block in order of equal keys is still reordered by the moves.
      {"ordered_equal_keys_move", 2, {{'A', 0, 1}}, {"KA", "KB", "KC"}, {"KB", "KC", "KA"}, 3},
      // A descending key: ascending by the comparator, descending by the key.
      {"descending_key", 1, {{'D', 0, 1}}, {"A", "C", "B"}, {"C", "B", "A"}, 3},
      // Bytes are unsigned: 0x80 and 0xFF sort after 0x01.
      {"unsigned_bytes", 1, {}, {bytes({0xFF}), bytes({0x01}), bytes({0x80})},
       {bytes({0x01}), bytes({0x80}), bytes({0xFF})}, 3},
      // Records longer than a word, differing in their tails.
      {"long_records",
       12,
       {},
       {"AAAAAAAAAAAZ", "AAAAAAAAAAAB", "AAAAAAAAAAAM"},
       {"AAAAAAAAAAAB", "AAAAAAAAAAAM", "AAAAAAAAAAAZ"},
       3},
      // Keys decide and other bytes travel with their records.
      {"key_carries_record",
       3,
       {{'A', 2, 1}},
       {"aaC", "bbA", "ccB", "ddA"},
       {"bbA", "ddA", "ccB", "aaC"},
       6},
  };
  return rows;
}

class HeapSort : public HeapSortBase, public testing::WithParamInterface<Sorting> {};

// The generic path, call for call.
TEST_P(HeapSort, Counted) {
  const Sorting &row = GetParam();
  comparator cmp = prepare(row.len, row.keys, joined(row.records));
  std::memset(item, 'I', static_cast<size_t>(row.len));
  heap_sort(data[0], static_cast<int64_t>(row.records.size()), row.len, cmp);
  EXPECT_EQ(block_now(row.records.size()), joined(row.sorted));
  if (row.calls >= 0) {
    EXPECT_EQ(calls, row.calls);
  }
  EXPECT_EQ(wrong_lengths, 0) << "the comparator was not handed the record length";
  if (row.records.size() < 2) {
    EXPECT_EQ(std::string(reinterpret_cast<char *>(item), static_cast<size_t>(row.len)),
              std::string(static_cast<size_t>(row.len), 'I'))
        << "item touched by a sort with nothing to do";
  }
  expect_guards_intact();
}

// The program's own comparator: the same bytes.
TEST_P(HeapSort, OwnComparator) {
  const Sorting &row = GetParam();
  prepare(row.len, row.keys, joined(row.records));
  heap_sort(data[0], static_cast<int64_t>(row.records.size()), row.len,
            row.keys.empty() ? compare : field_compare);
  EXPECT_EQ(block_now(row.records.size()), joined(row.sorted));
  expect_guards_intact();
}

INSTANTIATE_TEST_SUITE_P(Table, HeapSort, testing::ValuesIn(sorting_rows()),
                         unit::RowId());

// ---- adjust and make_heap ----

struct Sifting {
  const char *id;
  short len;
  std::vector<Key> keys;
  std::vector<std::string> records;
  // For adjust: the position sifted down and the heap size; for make_heap
  // (i of -1) the heap size alone.
  int64_t i, n;
  std::vector<std::string> after;
  int calls;
};

const std::vector<Sifting> &sifting_rows() {
  static const std::vector<Sifting> rows = {
      // The hole moves down past every larger child to a leaf.
      {"adjust_to_leaf", 1, {}, {"1", "5", "4", "3", "2"}, 0, 5, {"5", "3", "4", "1", "2"}, 4},
      // The right child is taken when it is larger.
      {"adjust_right_larger", 1, {}, {"1", "2", "3"}, 0, 3, {"3", "2", "1"}, 2},
      // Of two equal children the left moves up.
      {"adjust_equal_children_left", 2, {{'A', 0, 1}}, {"0x", "9L", "9R"}, 0, 3,
       {"9L", "0x", "9R"}, 2},
      // A child equal to the lifted record stays where it is.
      {"adjust_equal_child_stays", 2, {{'A', 0, 1}}, {"5a", "5b", "5c"}, 0, 3,
       {"5a", "5b", "5c"}, 2},
      // A position with only a left child: one comparison a level.
      {"adjust_left_child_only", 1, {}, {"9", "1", "8", "5"}, 1, 4, {"9", "5", "8", "1"}, 1},
      // Records at and beyond the heap size are not looked at.
      {"adjust_outside_heap", 1, {}, {"1", "9"}, 0, 1, {"1", "9"}, 0},
      // The heap is built from the last parent down to the root.
      {"make_heap_five", 1, {}, {"1", "2", "3", "4", "5"}, -1, 5, {"5", "4", "3", "1", "2"}, 6},
      // One record is a heap already.
      {"make_heap_one", 1, {}, {"7", "3"}, -1, 1, {"7", "3"}, 0},
  };
  return rows;
}

class HeapSteps : public HeapSortBase, public testing::WithParamInterface<Sifting> {};

TEST_P(HeapSteps, Moves) {
  const Sifting &row = GetParam();
  comparator cmp = prepare(row.len, row.keys, joined(row.records));
  if (row.i < 0)
    make_heap(data[0], row.n, row.len, cmp);
  else
    adjust(data[0], row.i, row.n, row.len, cmp);
  EXPECT_EQ(block_now(row.records.size()), joined(row.after));
  EXPECT_EQ(calls, row.calls);
  EXPECT_EQ(wrong_lengths, 0);
  expect_guards_intact();
}

INSTANTIATE_TEST_SUITE_P(Table, HeapSteps, testing::ValuesIn(sifting_rows()),
                         unit::RowId());

// ---- The program's comparators against the generic path ----

// The heap sort as its algorithm is written, record by record, with the
// comparator called directly: the oracle of the moves.
void reference_sift(std::vector<std::string> &r, int64_t i, int64_t n, comparator cmp) {
  short len = static_cast<short>(r[0].size());
  auto at = [&](int64_t k) { return unit::uc(r[static_cast<size_t>(k)]); };
  int64_t child = 2 * i + 1;
  std::string lifted = r[static_cast<size_t>(i)];
  while (child < n) {
    if (child < n - 1 && cmp(at(child), at(child + 1), len) < 0)
      child++;
    if (cmp(unit::uc(lifted), at(child), len) >= 0)
      break;
    r[static_cast<size_t>((child - 1) / 2)] = r[static_cast<size_t>(child)];
    child = 2 * child + 1;
  }
  r[static_cast<size_t>((child - 1) / 2)] = lifted;
}

void reference_sort(std::vector<std::string> &r, comparator cmp) {
  int64_t count = static_cast<int64_t>(r.size());
  for (int64_t k = count / 2 - 1; k >= 0; k--)
    reference_sift(r, k, count, cmp);
  for (int64_t k = count - 1; k >= 1; k--) {
    std::swap(r[0], r[static_cast<size_t>(k)]);
    reference_sift(r, 0, k, cmp);
  }
}

class HeapSortPaths : public HeapSortBase {};

// Blocks with many ties, records of 1 to 40 bytes, with and without keys
// (short, long, overlapping, mixed directions): the program's comparators
// and a plain function in their place leave the same bytes, and both are
// the oracle's; so do the entries of records sorted where they lie. Some
// blocks are as large as a memory block can be, and a few larger still.
TEST_F(HeapSortPaths, SameBytesEitherWay) {
  std::mt19937 random(20240611);
  auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const unsigned char alphabet[] = {0x00, 0x01, 0x41, 0x7F, 0x80, 0xFE, 0xFF};
  for (int round = 0; round < 1500; round++) {
    short len = static_cast<short>(1 + below(40));
    int64_t count;
    switch (round % 10) {
    case 0:
      count = 65000 / len;  // a full memory block
      break;
    case 1:
      count = 65000 / len + 1 + below(50);  // larger than any memory block
      break;
    default:
      count = below(120);
    }
    // Few symbols make many ties; bytes outside the keys vary more.
    int symbols = 2 + below(3);
    std::vector<Key> keys;
    if (round % 3 != 0) {
      int key_count = 1 + below(4);
      for (int k = 0; k < key_count; k++) {
        short start = static_cast<short>(below(len));
        short length = static_cast<short>(1 + below(len - start));
        keys.push_back({below(2) ? 'D' : 'A', start, length});
      }
    }
    std::vector<std::string> records(static_cast<size_t>(count));
    for (std::string &r : records) {
      r.resize(static_cast<size_t>(len));
      for (char &c : r)
        c = static_cast<char>(alphabet[below(keys.empty() ? symbols : 7)]);
      for (const Key &key : keys)
        for (short b = 0; b < key.length; b++)
          r[static_cast<size_t>(key.start + b)] = static_cast<char>(alphabet[below(symbols)]);
    }
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(count) +
                 " records of " + std::to_string(len) + " bytes, " +
                 std::to_string(keys.size()) + " keys");
    prepare(len, keys, joined(records));
    heap_sort(data[0], count, len, keys.empty() ? compare : field_compare);
    std::string own = block_now(records.size());

    // Records that stay where they lie, as in a mapped input: their
    // entries name them in the very same order.
    const std::string lying = joined(records);
    std::vector<sort_entry> entries(static_cast<size_t>(count));
    heap_sort_entries(entries.data(), reinterpret_cast<const unsigned char *>(lying.data()), count, len,
                      keys.empty() ? compare : field_compare);
    std::string named;
    for (const sort_entry &e : entries)
      named.append(reinterpret_cast<const char *>(e.record), static_cast<size_t>(len));

    fill_block(0, joined(records));
    heap_sort(data[0], count, len, keys.empty() ? plain_compare : plain_keys);
    std::string generic = block_now(records.size());

    reference_sort(records, keys.empty() ? plain_compare : plain_keys);
    ASSERT_EQ(generic, joined(records)) << "the generic path left the algorithm's moves";
    ASSERT_EQ(own, generic) << "the program's comparator sorted differently";
    ASSERT_EQ(named, own) << "the entries of records left in place are in another order";
    expect_guards_intact();
  }
}

}  // namespace
