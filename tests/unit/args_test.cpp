// SPDX-License-Identifier: MIT
// args_test.cpp: the command line. Tables of accepted lines with the
// settings they leave, rejected lines with the one message they print, the
// decimal reading of numbers, and the usage screen line for line.
#include <string>
#include <vector>

#include "unit.h"

namespace {

using unit::Key;

// A command line as the process receives it: writable strings, argv[0] the
// program's own name.
struct Line {
  std::vector<std::vector<char>> storage;
  std::vector<char *> argv;

  explicit Line(const std::vector<std::string> &args) {
    storage.emplace_back(std::vector<char>{'t', 'o', 'l', 'b', 'r', 'i', 'k', 'e', '\0'});
    for (const std::string &a : args) {
      std::vector<char> text(a.begin(), a.end());
      text.push_back('\0');
      storage.push_back(text);
    }
    for (auto &s : storage)
      argv.push_back(s.data());
    argv.push_back(nullptr);
  }

  int argc() const { return static_cast<int>(storage.size()); }
  std::string arg(size_t n) const { return std::string(storage[n].data()); }
};

std::string upper(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Runs invalidate_args on a fresh line the way main does, capturing what
// it prints.
short examine(Line &line, std::string *printed) {
  Merge_Dir[0] = '\0';
  Target_Name[0] = '\0';
  testing::internal::CaptureStdout();
  short result = invalidate_args(line.argc(), line.argv.data());
  *printed = testing::internal::GetCapturedStdout();
  return result;
}

std::vector<std::string> forty_keys() {
  std::vector<std::string> args = {"-FA", "-L10"};
  for (int k = 0; k < 40; k++)
    args.push_back(k % 2 ? "-d0,1" : "-A9,1");
  return args;
}

std::vector<Key> forty_key_table() {
  std::vector<Key> keys;
  for (int k = 0; k < 40; k++)
    keys.push_back(k % 2 ? Key{'D', 0, 1} : Key{'A', 9, 1});
  return keys;
}

// ---- Accepted lines ----

struct Accepted {
  const char *id;
  std::vector<std::string> args;
  std::string file, target, merge;
  short rec_size;
  short suppress;
  std::vector<Key> keys;
};

const std::vector<Accepted> &accepted_rows() {
  static const std::vector<Accepted> rows = {
      // Lower case is upper-cased in place; the target defaults to the input.
      {"lower_case_sorts_in_place", {"-fdata.dat", "-l10"}, "DATA.DAT", "DATA.DAT", "", 10, 0, {}},
      // -T replaces the default target.
      {"target_given", {"-FA", "-L10", "-tout.bin"}, "A", "OUT.BIN", "", 10, 0, {}},
      // -T before -F still wins over the default.
      {"target_before_file", {"-TOUT", "-FIN", "-L10"}, "IN", "OUT", "", 10, 0, {}},
      // A later -F replaces an earlier one, and the default target follows it.
      {"later_file_replaces", {"-L10", "-FA", "-FB"}, "B", "B", "", 10, 0, {}},
      // A later -L replaces an earlier one.
      {"later_length_replaces", {"-L10", "-L20", "-FA"}, "A", "A", "", 20, 0, {}},
      // Only a-z are upper-cased: bytes above 127 and digits stay as they are.
      {"upper_case_ascii_only", {"-fcaf\xc3\xa9_1.dat", "-l1"}, "CAF\xc3\xa9_1.DAT", "CAF\xc3\xa9_1.DAT", "", 1, 0, {}},
      // A drive alone is kept as it is: a colon ends a directory.
      {"merge_drive_alone", {"-FA", "-L1", "-MD:"}, "A", "A", "D:", 1, 0, {}},
      // A directory without a separator gets one backslash.
      {"merge_backslash_appended", {"-FA", "-L1", "-mc:\\tmp"}, "A", "A", "C:\\TMP\\", 1, 0, {}},
      // A directory ending in a backslash gets no second one.
      {"merge_backslash_kept", {"-FA", "-L1", "-MC:\\TMP\\"}, "A", "A", "C:\\TMP\\", 1, 0, {}},
      // A slash is not a separator: a backslash is appended after it.
      {"merge_slash_not_separator", {"-FA", "-L1", "-MC:/TMP/"}, "A", "A", "C:/TMP/\\", 1, 0, {}},
      // A later -M replaces an earlier one instead of appending to it.
      {"merge_later_replaces", {"-FA", "-L1", "-MONE", "-MTWO"}, "A", "A", "TWO\\", 1, 0, {}},
      // -S alone sets Suppress.
      {"suppress_alone", {"-S", "-FA", "-L1"}, "A", "A", "", 1, 1, {}},
      // Text after -S is ignored.
      {"suppress_with_text", {"-FA", "-SILENT", "-L1"}, "A", "A", "", 1, 1, {}},
      // -s is upper-cased like any switch.
      {"suppress_lower_case", {"-FA", "-L1", "-s"}, "A", "A", "", 1, 1, {}},
      // Trailing text after the digits is ignored.
      {"length_trailing_text", {"-FA", "-L128KB"}, "A", "A", "", 128, 0, {}},
      // Leading white space and a plus sign are read.
      {"length_space_and_sign", {"-FA", "-L \t+7"}, "A", "A", "", 7, 0, {}},
      // 65537 wraps to 1 in 16 bits and is accepted.
      {"length_wraps_to_one", {"-FA", "-L65537"}, "A", "A", "", 1, 0, {}},
      // 98303 wraps to 32767, the longest record.
      {"length_wraps_to_max", {"-FA", "-L98303"}, "A", "A", "", 32767, 0, {}},
      // -65535 negated and wrapped is 1.
      {"length_negative_wraps", {"-FA", "-L-65535"}, "A", "A", "", 1, 0, {}},
      // 2^32 + 1 wraps in 32 bits first, then in 16.
      {"length_wraps_32_bits", {"-FA", "-L4294967297"}, "A", "A", "", 1, 0, {}},
      // A key filling the whole record is accepted.
      {"key_whole_record", {"-FA", "-L10", "-A0,10"}, "A", "A", "", 10, 0, {{'A', 0, 10}}},
      // A key on the last byte is accepted.
      {"key_last_byte", {"-FA", "-L10", "-D9,1"}, "A", "A", "", 10, 0, {{'D', 9, 1}}},
      // A value opening with a comma starts at 0 and takes the next token.
      {"key_leading_comma", {"-FA", "-L10", "-A,5,3"}, "A", "A", "", 10, 0, {{'A', 0, 3}}},
      // A start that is not a number reads as 0.
      {"key_start_not_number", {"-FA", "-L10", "-AX,3"}, "A", "A", "", 10, 0, {{'A', 0, 3}}},
      // A run of commas separates like one.
      {"key_comma_run", {"-FA", "-L10", "-A5,,3"}, "A", "A", "", 10, 0, {{'A', 5, 3}}},
      // Text after the length is ignored.
      {"key_third_token_ignored", {"-FA", "-L10", "-A5,3,9"}, "A", "A", "", 10, 0, {{'A', 5, 3}}},
      // Keys stand in the order given, each with its own direction.
      {"keys_in_order", {"-FA", "-L10", "-A0,4", "-d2,2"}, "A", "A", "", 10, 0, {{'A', 0, 4}, {'D', 2, 2}}},
      // A later -L that grows the record keeps an earlier key.
      {"key_then_longer_record", {"-FA", "-L5", "-A0,5", "-L10"}, "A", "A", "", 10, 0, {{'A', 0, 5}}},
      // A later -L that still holds the key keeps it.
      {"key_then_record_just_fits", {"-FA", "-L10", "-A0,5", "-L5"}, "A", "A", "", 5, 0, {{'A', 0, 5}}},
      // Forty keys fill the table and are all accepted.
      {"forty_keys", forty_keys(), "A", "A", "", 10, 0, forty_key_table()},
      // The longest input and target names are accepted whole.
      {"longest_names", {"-F" + std::string(MAX_NAME, 'f'), "-T" + std::string(MAX_NAME, 't'), "-L1"},
       std::string(MAX_NAME, 'F'), std::string(MAX_NAME, 'T'), "", 1, 0, {}},
      // The longest merge directory, its backslash included, is accepted.
      {"longest_merge_dir",
       {"-FA", "-L1", "-M" + std::string(MAX_NAME - RUN_NAME_ROOM - 1, 'm')}, "A", "A",
       std::string(MAX_NAME - RUN_NAME_ROOM - 1, 'M') + "\\", 1, 0, {}},
  };
  return rows;
}

class CommandLineAccepted : public unit::SortState, public testing::WithParamInterface<Accepted> {};

TEST_P(CommandLineAccepted, Settings) {
  const Accepted &row = GetParam();
  Line line(row.args);
  std::string printed;
  ASSERT_EQ(examine(line, &printed), 0);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(std::string(File_Name), row.file);
  EXPECT_EQ(std::string(Target_Name), row.target);
  EXPECT_EQ(std::string(Merge_Dir), row.merge);
  EXPECT_EQ(Rec_Size, row.rec_size);
  EXPECT_EQ(Suppress, row.suppress);
  ASSERT_EQ(Num_Sort_Fields, static_cast<short>(row.keys.size()));
  for (size_t k = 0; k < row.keys.size(); k++) {
    EXPECT_EQ(Sort_Type[k], row.keys[k].type) << "key " << k;
    EXPECT_EQ(Sort_Fields[k][0], row.keys[k].start) << "key " << k;
    EXPECT_EQ(Sort_Fields[k][1], row.keys[k].length) << "key " << k;
  }
  // Every argument was upper-cased in place; the program's name was not.
  EXPECT_EQ(line.arg(0), "tolbrike");
  for (size_t n = 0; n < row.args.size(); n++) {
    EXPECT_EQ(line.arg(n + 1), upper(row.args[n])) << "argument " << n + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineAccepted, testing::ValuesIn(accepted_rows()),
                         unit::RowId());

// ---- Rejected lines ----

const char *const NEED_BOTH = "Both file name and length are required for TOLBRIKE.\n";
const char *const BAD_LENGTH = "Invalid record length.\n";
const char *const BAD_KEY = "Invalid sort field specification\n";

struct Rejected {
  const char *id;
  std::vector<std::string> args;
  std::string message;
  // Arguments examined, and so upper-cased, from argv[1] on; those after
  // them must be left as they were given.
  size_t examined;
};

std::vector<std::string> forty_one_keys() {
  std::vector<std::string> args = forty_keys();
  args.push_back("-A0,1");
  args.push_back("-xtra");
  return args;
}

const std::vector<Rejected> &rejected_rows() {
  static const std::vector<Rejected> rows = {
      // No arguments at all: only the final test runs.
      {"no_arguments", {}, NEED_BOTH, 0},
      // A record length alone is not enough.
      {"no_file", {"-L10"}, NEED_BOTH, 1},
      // A file name alone is not enough.
      {"no_length", {"-fa"}, NEED_BOTH, 1},
      // -F without a value fails the shape test silently.
      {"shape_file_without_value", {"-f", "-lx"}, "", 1},
      // -L without a value fails the shape test silently.
      {"shape_length_without_value", {"-FA", "-L"}, "", 2},
      // A letter without a value is refused silently even if unknown.
      {"shape_unknown_without_value", {"-x"}, "", 1},
      // A lone dash has no switch letter.
      {"shape_lone_dash", {"-", "-fa"}, "", 1},
      // Two dashes are a letter '-' without a value.
      {"shape_two_dashes", {"--"}, "", 1},
      // An argument without a dash is refused silently.
      {"shape_no_dash", {"data.dat", "-l1"}, "", 1},
      // A slash does not start a switch.
      {"shape_slash", {"/fdata.dat"}, "", 1},
      // An empty argument is refused silently.
      {"shape_empty", {""}, "", 1},
      // An unknown switch is echoed whole, with its dash.
      {"unknown_switch", {"-XYZ"}, "Unknown switch: -XYZ\n", 1},
      // The echo is upper-cased, like the argument.
      {"unknown_switch_lower", {"-xyz"}, "Unknown switch: -XYZ\n", 1},
      // Digits are not switch letters.
      {"unknown_switch_digit", {"-12"}, "Unknown switch: -12\n", 1},
      // A dash as the letter, with a value, is an unknown switch.
      {"unknown_switch_dash", {"--f"}, "Unknown switch: --F\n", 1},
      // A byte above 127 as the letter is an unknown switch, echoed as is.
      {"unknown_switch_high_byte", {"-\xe9x"}, "Unknown switch: -\xe9X\n", 1},
      // Zero is not a record length.
      {"length_zero", {"-L0"}, BAD_LENGTH, 1},
      // A negative number is not a record length.
      {"length_negative", {"-L-5"}, BAD_LENGTH, 1},
      // No digits read as 0.
      {"length_not_number", {"-LABC"}, BAD_LENGTH, 1},
      // 65536 wraps to 0.
      {"length_wraps_to_zero", {"-L65536"}, BAD_LENGTH, 1},
      // 32768 reads as -32768.
      {"length_wraps_negative", {"-L32768"}, BAD_LENGTH, 1},
      // 98304 wraps to -32768.
      {"length_wraps_negative_above", {"-L98304"}, BAD_LENGTH, 1},
      // A key before any -L lies beyond a record of length 0.
      {"key_before_length", {"-A0,4", "-L10", "-FA"}, BAD_KEY, 1},
      // A key that ends beyond the record.
      {"key_beyond_record", {"-L10", "-A5,6"}, BAD_KEY, 2},
      // A negative start.
      {"key_negative_start", {"-L10", "-A-1,3"}, BAD_KEY, 2},
      // A length of zero.
      {"key_zero_length", {"-L10", "-A3,0"}, BAD_KEY, 2},
      // No second token.
      {"key_no_length", {"-L10", "-A5"}, BAD_KEY, 2},
      // A comma but still no second token.
      {"key_comma_no_length", {"-L10", "-A5,"}, BAD_KEY, 2},
      // After a leading comma, 5 is the first token and nothing follows.
      {"key_leading_comma_only", {"-L10", "-A,5"}, BAD_KEY, 2},
      // Commas only: no first token.
      {"key_commas_only", {"-L10", "-d,,,"}, BAD_KEY, 2},
      // Start plus length is formed without 16-bit overflow.
      {"key_sum_no_overflow", {"-L32767", "-A32767,32767"}, BAD_KEY, 2},
      // A start above 32767 reads as negative.
      {"key_start_wraps_negative", {"-L10", "-A40000,1"}, BAD_KEY, 2},
      // A key left beyond the record by a later, shorter -L.
      {"key_beyond_later_length", {"-FA", "-L10", "-A0,10", "-L5"}, BAD_KEY, 4},
      // A 41st key does not fit the table; what follows is not examined.
      {"key_forty_first", forty_one_keys(), "Too many sort fields: at most 40.\n", 43},
      // A file name of 4096 characters does not fit.
      {"file_name_too_long", {"-F" + std::string(4096, 'f'), "-l1"},
       "File name is too long: at most 4095 characters.\n", 1},
      // A target name of 4096 characters does not fit.
      {"target_name_too_long", {"-FA", "-T" + std::string(4096, 't'), "-l1"},
       "Target name is too long: at most 4095 characters.\n", 2},
      // A merge directory of 4096 characters leaves no room for run names.
      {"merge_dir_too_long", {"-M" + std::string(4096, 'm'), "-fa"},
       "Merge directory name is too long: at most " + std::to_string(MAX_NAME - RUN_NAME_ROOM) +
           " characters.\n",
       1},
      // One character more than the longest merge directory, with its
      // appended backslash, is refused.
      {"merge_dir_one_too_long", {"-M" + std::string(MAX_NAME - RUN_NAME_ROOM, 'm')},
       "Merge directory name is too long: at most " + std::to_string(MAX_NAME - RUN_NAME_ROOM) +
           " characters.\n",
       1},
      // The first failure ends the examination: -q is neither examined nor
      // upper-cased.
      {"first_failure_stops", {"-L0", "-q"}, BAD_LENGTH, 1},
      // A silent failure stops as well: the unknown switch is never echoed.
      {"silent_failure_stops", {"-f", "-xyz"}, "", 1},
      // An unknown switch stops before the file name is taken.
      {"unknown_stops", {"-xyz", "-fa", "-l1"}, "Unknown switch: -XYZ\n", 1},
      // -S does not silence the command line's messages.
      {"suppress_then_error", {"-S", "-L0"}, BAD_LENGTH, 2},
  };
  return rows;
}

class CommandLineRejected : public unit::SortState, public testing::WithParamInterface<Rejected> {};

TEST_P(CommandLineRejected, Message) {
  const Rejected &row = GetParam();
  Line line(row.args);
  std::string printed;
  EXPECT_EQ(examine(line, &printed), 1);
  EXPECT_EQ(printed, row.message);
  for (size_t n = 0; n < row.args.size(); n++) {
    std::string expected = n < row.examined ? upper(row.args[n]) : row.args[n];
    EXPECT_EQ(line.arg(n + 1), expected) << "argument " << n + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineRejected, testing::ValuesIn(rejected_rows()),
                         unit::RowId());

// ---- Why a line was rejected ----

// Each rejected line also says on standard error, in one line, which
// argument was wrong and why; standard output is as above.
struct Why {
  const char *id;
  std::vector<std::string> args;
  std::string message;  // standard output, unchanged
  std::string why;      // standard error
};

const std::vector<Why> &why_rows() {
  static const std::vector<Why> rows = {
      {"value_apart", {"-F", "u.dat", "-L100"}, "", "tolbrike: -F needs its value attached, as -Fu.dat\n"},
      {"value_apart_lower", {"-l", "100"}, "", "tolbrike: -l needs its value attached, as -l100\n"},
      {"value_missing_at_end", {"-Fa", "-L"}, "", "tolbrike: -L needs its value attached, as -L100\n"},
      {"letter_alone", {"-x"}, "", "tolbrike: unknown switch -x\n"},
      {"no_dash", {"data.dat"}, "",
       "tolbrike: data.dat is not a switch: each is a dash, a letter and its value, as -Fdata.bin\n"},
      {"unknown", {"-X"}, "", "tolbrike: unknown switch -X\n"},
      {"unknown_with_value", {"-xyz"}, "Unknown switch: -XYZ\n", "tolbrike: unknown switch -x\n"},
      {"key_past_record", {"-Fu.dat", "-L100", "-A90,20"}, BAD_KEY,
       "tolbrike: the key -A90,20 ends past the record length 100\n"},
      {"key_before_length", {"-d0,4", "-L10"}, BAD_KEY, "tolbrike: the key -d0,4 comes before -L, which it must follow\n"},
      {"key_past_later_length", {"-FA", "-L10", "-A0,10", "-L5"}, BAD_KEY,
       "tolbrike: the key -A0,10 ends past the record length 5\n"},
      {"key_no_length", {"-L10", "-A5"}, BAD_KEY, "tolbrike: the key -A5 needs a position and a length, as -A0,10\n"},
      {"key_zero_length", {"-L10", "-A3,0"}, BAD_KEY,
       "tolbrike: the key -A3,0 needs a position of 0 or more and a length of 1 or more\n"},
      {"key_forty_first", forty_one_keys(), "Too many sort fields: at most 40.\n",
       "tolbrike: the key -A0,1 is one more than the 40 a sort takes\n"},
      {"length_zero", {"-L0"}, BAD_LENGTH, "tolbrike: -L0 is no record length: it is read as 0, and a length is 1 to 32767\n"},
      {"no_length", {"-fa"}, NEED_BOTH, "tolbrike: -L, the record length, is required\n"},
      {"no_file", {"-L10"}, NEED_BOTH, "tolbrike: -F, the file to sort, is required\n"},
      {"neither", {}, NEED_BOTH, "tolbrike: -F, the file to sort, and -L, the record length, are required\n"},
      {"file_name_too_long", {"-F" + std::string(4096, 'f')}, "File name is too long: at most 4095 characters.\n",
       "tolbrike: the name of -F is 4096 characters long, and at most 4095 are taken\n"},
  };
  return rows;
}

class CommandLineWhy : public unit::SortState, public testing::WithParamInterface<Why> {};

TEST_P(CommandLineWhy, Reason) {
  const Why &row = GetParam();
  Line line(row.args);
  std::string printed;
  testing::internal::CaptureStderr();
  EXPECT_EQ(examine(line, &printed), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), row.why);
  EXPECT_EQ(printed, row.message);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineWhy, testing::ValuesIn(why_rows()), unit::RowId());

// ---- Decimal reading ----

struct Decimal {
  const char *id;
  const char *text;
  short value;
};

const Decimal decimal_rows[] = {
    // Plain digits.
    {"plain", "128", 128},
    // 65536 wraps to 0 in 16 bits.
    {"wraps_to_zero", "65536", 0},
    // Reading stops at the first character that is not a digit.
    {"stops_at_letter", "12AB", 12},
    // No digits give 0.
    {"no_digits", "X", 0},
    // Empty text gives 0.
    {"empty", "", 0},
    // All six white-space characters are skipped.
    {"leading_white_space", " \t\n\v\f\r42", 42},
    // A plus sign is taken.
    {"plus_sign", "+5", 5},
    // A minus sign negates.
    {"minus_sign", "-5", -5},
    // White space after the sign ends the number.
    {"space_after_sign", "- 5", 0},
    // Only one sign is taken.
    {"two_signs", "--5", 0},
    // A trailing minus is not a sign.
    {"trailing_minus", "5-", 5},
    // The largest 16-bit value.
    {"largest", "32767", 32767},
    // One above reads as the smallest.
    {"one_above_largest", "32768", -32768},
    // The smallest, written out.
    {"smallest", "-32768", -32768},
    // One below wraps to the largest.
    {"one_below_smallest", "-32769", 32767},
    // 65535 reads as -1.
    {"all_bits", "65535", -1},
    // 2^32 wraps to 0 in 32 bits.
    {"two_to_32", "4294967296", 0},
    // 2^32 - 1 is all bits set, -1.
    {"two_to_32_less_one", "4294967295", -1},
    // Overflowing 32 bits keeps accumulating modulo 2^32.
    {"overflow_32_bits", "99999999999", -6145},
    // Leading zeros do not matter.
    {"leading_zeros", "000000000000000000042", 42},
    // A comma ends the number, as in a key.
    {"stops_at_comma", "17,3", 17},
};

class DecimalReading : public unit::SortState, public testing::WithParamInterface<Decimal> {};

TEST_P(DecimalReading, Value) {
  EXPECT_EQ(decimal_value(GetParam().text), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Table, DecimalReading, testing::ValuesIn(decimal_rows),
                         unit::RowId());

// ---- Usage screen ----

class UsageScreen : public unit::SortState {};

// Every line but the banner is fixed, and -S does not silence it.
TEST_F(UsageScreen, LineForLine) {
  for (short suppress : {short{0}, short{1}}) {
    Suppress = suppress;
    testing::internal::CaptureStdout();
    show_usage();
    std::string text = testing::internal::GetCapturedStdout();
    size_t banner_end = text.find('\n');
    ASSERT_NE(banner_end, std::string::npos);
    EXPECT_EQ(text.compare(0, 8, "TOLBRIKE"), 0) << text.substr(0, banner_end);
    EXPECT_EQ(text.substr(banner_end + 1),
              "\n"
              "TOLBRIKE -- Usage:\n"
              "TOLBRIKE -F<File Name> -L<Record Length> [-T<Target Name>]\n"
              "         [-M<Merge Directory>] [-A<Character Position, Length>]*\n"
              "         [-D<Character Position, Length>]* -S\n"
              "-F specifies the original file name, -L specifies the record length.\n"
              "These two fields are required.\n"
              "\n"
              "Additionally, you can specify -T for the destination file name,\n"
              "-M for a directory to store temporary files, -A to sort a field in\n"
              "ascending order, and -D for descending (starting from 0).\n"
              "-S can be used to suppress messages.\n");
  }
}

}  // namespace
