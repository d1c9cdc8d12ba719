// SPDX-License-Identifier: MIT
// check.cpp: tolbrike-check, which checks a sort's result, in one streaming
// read of each file, whatever its size.
//
//   tolbrike-check -L LEN [-A POS,LEN]... [-D POS,LEN]... SORTED INPUT
//   tolbrike-check -L LEN [-A POS,LEN]... [-D POS,LEN]... -c FILE
//   tolbrike-check --help | --version
//
// The first form checks that SORTED is in order by the keys (by whole
// records without keys) and holds exactly the records of INPUT: the same
// count, and the same sum of a 128-bit hash of each record, which no
// reordering changes and almost any lost, doubled or altered record does.
// The second checks FILE's order alone and names the first record out of
// order. A file of zeros is in order, and is what a crash can leave of a
// file whose data never reached the disk; since this is what users run
// after one, the second form says how many records are all one byte
// value, and warns when every byte of the file is the same. Values may be attached (-L100, -A0,10) or separate (-L 100); the
// long names are --length, --ascending, --descending and --check. Numbers
// are decimal digits alone, checked whole. Exit 0 when all holds, 1 when
// not (with the reason on standard error), 2 on bad arguments or an
// unreadable file. The order is the test model's (tests/model/), which
// shares no code with the program, so that the two cannot agree by mistake.
#include <getopt.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "model.h"
#include "numbers.h"
#include "output.h"

// How the program ends.
enum check_status {
  CHECK_OK = 0,       // in order (and the same records), or help was asked for
  CHECK_FAILED = 1,   // out of order, a partial record, or other records
  CHECK_TROUBLE = 2,  // bad arguments, or a file that cannot be read
};

// What the command line asks for.
enum check_action { CHECK_RUN, CHECK_HELP, CHECK_VERSION, CHECK_BAD };

// Longest record the sort takes: its length is a signed 16-bit number.
static constexpr uint64_t MAX_LENGTH = 32767;

// Most keys the sort takes.
static constexpr size_t MAX_KEYS = 40;

// The command line, read.
struct check_options {
  model_order order;             // the record length and the keys
  const char *alone = nullptr;   // -c's file, checked for order alone
  const char *sorted = nullptr;  // the result, in the two-file form
  const char *input = nullptr;   // the sort's input, in the two-file form
};

// What one read of a file found.
struct summary {
  uint64_t records = 0;         // whole records read
  uint64_t sum1 = 0, sum2 = 0;  // the sums of the two halves of their hashes
  uint64_t uniform = 0;         // records whose bytes are all one value
  int only_byte = -1;           // the one value of every byte read so far; -2 when there are two
};

// Notes whether a record's bytes are all one value, and whether every
// byte read so far is.
static void note_bytes(const unsigned char *r, size_t length, summary *s) {
  bool uniform = true;
  for (size_t k = 1; k < length && uniform; k++)
    uniform = r[k] == r[0];
  if (uniform)
    s->uniform++;
  if (s->only_byte == -1)
    s->only_byte = r[0];
  if (!uniform || r[0] != s->only_byte)
    s->only_byte = -2;
}

static const char USAGE[] =
    "Usage: tolbrike-check -L LEN [-A POS,LEN]... [-D POS,LEN]... SORTED INPUT\n"
    "  or:  tolbrike-check -L LEN [-A POS,LEN]... [-D POS,LEN]... -c FILE\n"
    "Checks a sort's result. The first form checks that SORTED is in order and\n"
    "holds exactly the records of INPUT, in any order; the second checks only\n"
    "that FILE is in order, and names the first record out of order.\n"
    "\n"
    "  -L, --length=LEN          records of LEN bytes, 1 to 32767 (required)\n"
    "  -A, --ascending=POS,LEN   a key of LEN bytes from byte POS (counting\n"
    "                            from 0), in ascending order\n"
    "  -D, --descending=POS,LEN  a key in descending order\n"
    "  -c, --check=FILE          check FILE's order alone\n"
    "  -h, --help                show this help and exit\n"
    "  -V, --version             show the version and exit\n"
    "\n"
    "Keys decide in the order given, up to 40, and must lie inside the record;\n"
    "without keys the whole record is the key. Bytes compare as unsigned\n"
    "numbers. A file that ends in a partial record is never in order.\n"
    "\n"
    "Exit status: 0 in order (and the same records), 1 not, 2 bad arguments or\n"
    "a file that cannot be read.\n";

// Reads POS,LEN into *key; false unless both are there and whole.
static bool read_key(const char *text, bool descending, model_key *key) {
  const char *comma = std::strchr(text, ',');
  if (comma == nullptr)
    return false;
  std::string start(text, comma);
  uint64_t pos, len;
  if (!read_number(start.c_str(), 0, MAX_LENGTH - 1, &pos) ||
      !read_number(comma + 1, 1, MAX_LENGTH, &len))
    return false;
  *key = model_key{static_cast<long>(pos), static_cast<long>(len), descending};
  return true;
}

// Says what is wrong with the command line, in one line.
static void complain(const char *what, const char *value) {
  std::fprintf(stderr, "tolbrike-check: %s '%s'\n", what, value);
}

// Reads the command line into *options, and checks that it makes sense.
// --help and --version act as soon as they are seen; whatever follows them
// is not read.
static check_action read_options(int argc, char **argv, check_options *options) {
  static const option longs[] = {
      {"length", required_argument, nullptr, 'L'},
      {"ascending", required_argument, nullptr, 'A'},
      {"descending", required_argument, nullptr, 'D'},
      {"check", required_argument, nullptr, 'c'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // getopt's own messages would name the program by its path
  model_order &order = options->order;
  int c;
  while ((c = getopt_long(argc, argv, ":L:A:D:c:hV", longs, nullptr)) != -1) {
    switch (c) {
    case 'L': {
      uint64_t length;
      if (!read_number(optarg, 1, MAX_LENGTH, &length)) {
        complain("invalid record length", optarg);  // Provoke with -L0 or -L100x.
        return CHECK_BAD;
      }
      order.length = static_cast<long>(length);  // a later -L wins, as in the sort
      break;
    }
    case 'A':
    case 'D': {
      model_key key;
      if (!read_key(optarg, c == 'D', &key)) {
        // Provoke with -A5, -A0,10x or -A0,0.
        std::fprintf(stderr, "tolbrike-check: invalid key '%s': POS,LEN wanted, LEN 1 or more\n", optarg);
        return CHECK_BAD;
      }
      if (order.keys.size() == MAX_KEYS) {
        std::fprintf(stderr, "tolbrike-check: too many keys: '%s' would be key %zu of at most %zu\n", optarg,
                     MAX_KEYS + 1, MAX_KEYS);
        return CHECK_BAD;
      }
      order.keys.push_back(key);
      break;
    }
    case 'c':
      options->alone = optarg;
      break;
    case 'h':
      return CHECK_HELP;
    case 'V':
      return CHECK_VERSION;
    case ':':
      complain("missing value for", argv[optind - 1]);
      return CHECK_BAD;
    default: {
      // getopt gives an unknown letter in optopt; an unknown long option,
      // or a known one given a value it does not take, is named by the
      // argument it came in.
      char letter[3] = {'-', static_cast<char>(optopt), '\0'};
      bool by_letter = optopt != 0 && std::strchr("LADchV", optopt) == nullptr;
      complain("unknown option", by_letter ? letter : argv[optind - 1]);
      return CHECK_BAD;
    }
    }
  }
  if (order.length == 0) {
    std::fputs("tolbrike-check: the record length, -L LEN, is required\n", stderr);
    return CHECK_BAD;
  }
  // Checked once all is read, as a later -L may shorten the record.
  int outside = model_key_outside(order);
  if (outside >= 0) {
    const model_key &k = order.keys[static_cast<size_t>(outside)];
    std::fprintf(stderr, "tolbrike-check: key '%ld,%ld' lies outside the record of %ld bytes\n", k.start,
                 k.length, order.length);
    return CHECK_BAD;
  }
  int files = argc - optind;
  if (options->alone != nullptr ? files != 0 : files != 2) {
    std::fprintf(stderr, "tolbrike-check: %s\n",
                 options->alone != nullptr ? "-c FILE takes no other file"
                 : files < 2               ? "SORTED and INPUT are required"
                                           : "too many arguments");
    return CHECK_BAD;
  }
  if (options->alone == nullptr) {
    options->sorted = argv[optind];
    options->input = argv[optind + 1];
  }
  return CHECK_RUN;
}

// Two independent 64-bit FNV-1a style hashes of one record.
static void hash_record(const model_order &order, const unsigned char *r, uint64_t *h1, uint64_t *h2) {
  uint64_t a = 0xcbf29ce484222325u, b = 0x84222325cbf29ce4u;
  for (long k = 0; k < order.length; k++) {
    a = (a ^ r[k]) * 0x100000001b3u;
    b = (b ^ r[k] ^ 0x5a) * 0x100000001b3u + 0x9e3779b97f4a7c15u;
  }
  a ^= a >> 29;
  b ^= b >> 31;
  *h1 = a * 0xbf58476d1ce4e5b9u;
  *h2 = b * 0x94d049bb133111ebu;
}

// Reads a file of records into *s, checking their order when `ordered`.
// CHECK_FAILED names on standard error the first record out of order, or a
// partial record at the end; CHECK_TROUBLE says why the file cannot be
// read. With `whole`, the file is read to its end even when out of order,
// for *s to hold every record; without it the read stops there.
static check_status read_records(const model_order &order, const char *path, bool ordered, bool whole,
                                 summary *s) {
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "tolbrike-check: %s: %s\n", path, std::strerror(errno));
    return CHECK_TROUBLE;
  }
  static char buffer[1 << 20];
  std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
  const size_t length = static_cast<size_t>(order.length);
  std::vector<unsigned char> previous(length), current(length);
  check_status status = CHECK_OK;
  size_t got;
  while ((got = std::fread(current.data(), 1, length, f)) == length) {
    if (ordered && s->records > 0 && status == CHECK_OK &&
        model_compare(order, previous.data(), current.data()) > 0) {
      std::fprintf(stderr,
                   "tolbrike-check: %s: record %" PRIu64 " (byte %" PRIu64
                   ") is out of order: it orders before record %" PRIu64 "\n",
                   path, s->records, s->records * length, s->records - 1);
      status = CHECK_FAILED;
      if (!whole)
        break;
    }
    uint64_t h1, h2;
    hash_record(order, current.data(), &h1, &h2);
    note_bytes(current.data(), length, s);
    s->sum1 += h1;
    s->sum2 += h2;
    s->records++;
    previous.swap(current);
  }
  if (std::ferror(f)) {
    std::fprintf(stderr, "tolbrike-check: %s: %s\n", path, std::strerror(errno));
    std::fclose(f);
    return CHECK_TROUBLE;
  }
  std::fclose(f);
  if (got != 0 && got != length) {
    std::fprintf(stderr,
                 "tolbrike-check: %s: ends in a partial record of %zu bytes (record %" PRIu64 ", byte %" PRIu64
                 ")\n",
                 path, got, s->records, s->records * length);
    status = CHECK_FAILED;
  }
  return status;
}

// -c FILE: FILE's order alone. When it holds: silent, but for a line on
// standard output with the records that are all one byte value (records
// of one byte always are, and are not counted), and a warning on standard
// error when every byte of the file is one value.
static check_status check_alone(const check_options &options) {
  summary s;
  check_status status = read_records(options.order, options.alone, true, false, &s);
  if (status != CHECK_OK)
    return status;
  if (s.records > 0 && s.only_byte >= 0)
    std::fprintf(stderr,
                 "tolbrike-check: warning: %s: every byte of its %" PRIu64
                 " records is 0x%02x, as in a file whose data never reached the disk\n",
                 options.alone, s.records, s.only_byte);
  if (options.order.length > 1 && s.uniform > 0)
    std::printf("%s: %" PRIu64 " records in order, %" PRIu64 " of them all one byte value\n", options.alone,
                s.records, s.uniform);
  return status;
}

// SORTED INPUT: SORTED in order and holding INPUT's records; one line on
// standard output when both hold.
static check_status check_pair(const check_options &options) {
  summary sorted, input;
  check_status status = read_records(options.order, options.sorted, true, true, &sorted);
  if (status == CHECK_TROUBLE)
    return status;
  check_status read = read_records(options.order, options.input, false, true, &input);
  if (read != CHECK_OK)
    return read;
  if (sorted.records != input.records || sorted.sum1 != input.sum1 || sorted.sum2 != input.sum2) {
    std::fprintf(stderr,
                 "tolbrike-check: %s holds other records than %s (%" PRIu64 " records against %" PRIu64 ")\n",
                 options.sorted, options.input, sorted.records, input.records);
    return CHECK_FAILED;
  }
  if (status == CHECK_OK)
    std::printf("%s: %" PRIu64 " records in order, the same records as %s\n", options.sorted, sorted.records,
                options.input);
  return status;
}

int main(int argc, char **argv) {
  check_output_on_exit("tolbrike-check", 2);
  check_options options;
  switch (read_options(argc, argv, &options)) {
  case CHECK_HELP:
    std::fputs(USAGE, stdout);
    return CHECK_OK;
  case CHECK_VERSION:
    std::printf("tolbrike-check %s\n", TOLBRIKE_VERSION);
    return CHECK_OK;
  case CHECK_BAD:
    std::fputs("Try 'tolbrike-check --help'.\n", stderr);
    return CHECK_TROUBLE;
  case CHECK_RUN:
    break;
  }
  return options.alone != nullptr ? check_alone(options) : check_pair(options);
}
