// SPDX-License-Identifier: MIT
// compare_test.cpp: the two comparators. `compare` orders whole records and
// `field_compare` orders them by the sort key table; both give the exact
// difference of the first pair of unsigned bytes that differ. The byte
// comparison tests eight bytes at a time, so the sweeps put the difference
// in every byte lane of a word and in the tail after the last whole word.
#include <string>
#include <vector>

#include "unit.h"

namespace {

using unit::bytes;
using unit::Key;
using unit::uc;

// ---- compare ----

struct Whole {
  const char *id;
  std::string a, b;
  short len;
  short result;
};

const std::vector<Whole> &whole_rows() {
  static const std::vector<Whole> rows = {
      // The result is the difference of the first differing bytes, not just a sign.
      {"last_byte_less", "ABC", "ABD", 3, -1},
      // The same pair the other way round.
      {"last_byte_greater", "ABD", "ABC", 3, 1},
      // Equal records.
      {"equal", "ABC", "ABC", 3, 0},
      // Bytes are unsigned: 0xFF orders after 0x01.
      {"unsigned_high_byte", bytes({0xFF}), bytes({0x01}), 1, 254},
      // The widest difference in one direction.
      {"widest_negative", bytes({0x00}), bytes({0xFF}), 1, -255},
      // The widest difference in the other.
      {"widest_positive", bytes({0xFF}), bytes({0x00}), 1, 255},
      // A byte of 0x80 is not negative.
      {"unsigned_0x80", bytes({0x80}), bytes({0x7F}), 1, 1},
      // A blank orders before the digits.
      {"blank_before_digit", " ", "0", 1, -16},
      // Every capital orders before every small letter.
      {"capital_before_small", "Z", "a", 1, -7},
      // The first difference decides; a later, larger one is never read.
      {"first_difference_decides", "AAz", "ABa", 3, -1},
      // A length of 0 compares nothing.
      {"length_zero", "A", "B", 0, 0},
      // Bytes after the length are not compared.
      {"difference_beyond_length", "ABC", "ABD", 2, 0},
      // A zero byte is an ordinary byte, not the end of a string.
      {"zero_byte_inside", bytes({'A', 0, 'B'}), bytes({'A', 0, 'C'}), 3, -1},
  };
  return rows;
}

class CompareTable : public unit::SortState, public testing::WithParamInterface<Whole> {};

TEST_P(CompareTable, Result) {
  const Whole &row = GetParam();
  EXPECT_EQ(compare(uc(row.a), uc(row.b), row.len), row.result);
}

INSTANTIATE_TEST_SUITE_P(Table, CompareTable, testing::ValuesIn(whole_rows()),
                         unit::RowId());

// Byte pairs put at the difference of a sweep: each with its exact result.
struct Pair {
  unsigned char a, b;
  short result;
};
const Pair sweep_pairs[] = {{'C', 'D', -1}, {0xFF, 0x00, 255}, {0x00, 0x80, -128}, {0x81, 0x7F, 2}};

class CompareSweep : public unit::SortState {};

// Records of 1 to 24 bytes, a difference at every position: the exact
// difference comes back whichever byte of a word, or of the tail, it is in;
// a later difference of the other sign never wins; and a length that stops
// before the difference sees none.
TEST_F(CompareSweep, DifferenceAtEveryPosition) {
  for (short len = 1; len <= 24; len++)
    for (short p = 0; p < len; p++)
      for (const Pair &pair : sweep_pairs) {
        std::string a(static_cast<size_t>(len), 'M'), b = a;
        a[static_cast<size_t>(p)] = static_cast<char>(pair.a);
        b[static_cast<size_t>(p)] = static_cast<char>(pair.b);
        for (size_t q = static_cast<size_t>(p) + 1; q < a.size(); q++) {
          a[q] = pair.result < 0 ? '\xFF' : '\x00';
          b[q] = pair.result < 0 ? '\x00' : '\xFF';
        }
        SCOPED_TRACE("len " + std::to_string(len) + " position " + std::to_string(p));
        EXPECT_EQ(compare(uc(a), uc(b), len), pair.result);
        EXPECT_EQ(compare(uc(b), uc(a), len), -pair.result);
        EXPECT_EQ(compare(uc(a), uc(b), p), 0);
      }
}

// ---- field_compare ----

struct Keyed {
  const char *id;
  std::vector<Key> keys;
  std::string a, b;
  short result;
};

const std::vector<Keyed> &keyed_rows() {
  static const std::vector<Keyed> rows = {
      // Bytes outside the keys never matter: records equal on the key are equal.
      {"equal_keys_other_bytes_differ", {{'A', 0, 2}}, "AAXX", "AAYY", 0},
      // A descending key reverses the sign when it decides.
      {"descending_second_key_decides", {{'A', 0, 2}, {'D', 2, 2}}, "AAZZ", "AAYY", -1},
      // The same pair the other way round.
      {"descending_second_key_reversed", {{'A', 0, 2}, {'D', 2, 2}}, "AAYY", "AAZZ", 1},
      // A descending key that does not decide leaves the sign of the next alone.
      {"descending_key_equal_passes_on", {{'D', 0, 2}, {'A', 2, 2}}, "AAXX", "AAYY", -1},
      // A descending key gives the exact negated difference of unsigned bytes.
      {"descending_unsigned", {{'D', 0, 1}}, bytes({0xFF}), bytes({0x01}), -254},
      // An ascending key gives the exact difference.
      {"ascending_exact", {{'A', 1, 1}}, "AC", "AA", 2},
      // A key that repeats an earlier one never decides.
      {"repeated_key_never_decides", {{'A', 0, 2}, {'D', 0, 2}}, "AB", "AC", -1},
      // A two-byte integer stored low byte first orders by its low byte first.
      {"little_endian_integer", {{'A', 0, 2}}, bytes({0x00, 0x01}), bytes({0x01, 0x00}), -1},
      // With no keys in use every pair is equal.
      {"no_keys", {}, "AB", "BA", 0},
      // The first key that differs decides; a later key is not read.
      {"first_key_decides", {{'A', 3, 1}, {'D', 0, 1}}, "AxxB", "ZxxC", -1},
      // Keys may overlap: the second sees its own bytes from its own start.
      {"overlapping_keys", {{'A', 0, 2}, {'D', 1, 3}}, "ABCD", "ABCE", 1},
      // A key longer than eight bytes finds a difference in its tail.
      {"long_key_tail", {{'A', 2, 12}}, "xxAAAAAAAAAAAB", "yyAAAAAAAAAAAC", -1},
      // A key longer than eight bytes, descending, difference in its first word.
      {"long_key_first_word_descending", {{'D', 1, 10}}, "xAAAAZAAAAA", "yAAAAAAAAAA", -25},
  };
  return rows;
}

class FieldCompareTable : public unit::SortState, public testing::WithParamInterface<Keyed> {};

TEST_P(FieldCompareTable, Result) {
  const Keyed &row = GetParam();
  set_keys(row.keys);
  Rec_Size = static_cast<short>(row.a.size());
  EXPECT_EQ(field_compare(uc(row.a), uc(row.b), Rec_Size), row.result);
}

// The length argument is never used: any value gives the same result.
TEST_P(FieldCompareTable, LengthIgnored) {
  const Keyed &row = GetParam();
  set_keys(row.keys);
  for (short len : {short{0}, short{1}, short{-1}, short{32767}}) {
    EXPECT_EQ(field_compare(uc(row.a), uc(row.b), len), row.result) << "length " << len;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FieldCompareTable, testing::ValuesIn(keyed_rows()),
                         unit::RowId());

class FieldCompareSweep : public unit::SortState {};

// Keys of 1 to 21 bytes at two starts, each direction, a difference at
// every byte of the key: the exact difference, its sign reversed for a
// descending key; and a difference just outside the key is not seen.
TEST_F(FieldCompareSweep, DifferenceAtEveryKeyPosition) {
  for (short start : {short{0}, short{3}})
    for (short length = 1; length <= 21; length++)
      for (char type : {'A', 'D'}) {
        set_keys({{type, start, length}});
        size_t size = static_cast<size_t>(start + length + 2);
        for (short p = 0; p < length; p++)
          for (const Pair &pair : sweep_pairs) {
            std::string a(size, 'M'), b = a;
            size_t at = static_cast<size_t>(start + p);
            a[at] = static_cast<char>(pair.a);
            b[at] = static_cast<char>(pair.b);
            short expected = type == 'D' ? static_cast<short>(-pair.result) : pair.result;
            SCOPED_TRACE(std::string(1, type) + " key " + std::to_string(start) + "," +
                         std::to_string(length) + " position " + std::to_string(p));
            EXPECT_EQ(field_compare(uc(a), uc(b), 0), expected);
          }
        // Differences right before and right after the key.
        std::string a(size, 'M'), b = a;
        if (start > 0)
          b[static_cast<size_t>(start - 1)] = 'Z';
        b[static_cast<size_t>(start + length)] = 'Z';
        EXPECT_EQ(field_compare(uc(a), uc(b), 0), 0);
      }
}

}  // namespace
