// SPDX-License-Identifier: MIT
// gen.cpp: tolbrike-gen, which writes sample data for tolbrike: N records of
// 100 bytes in the layout of the sort benchmark's ASCII records. Each record
// is a 10-byte key of printable characters, two blanks, the row number as 32
// hex digits, two blanks, 52 filler bytes and CR LF, so each record is also
// a text line.
//
//   tolbrike-gen [-s SEED] [-k KEYS] N FILE
//   tolbrike-gen --help | --version
//
// -s (--seed) picks the pseudo-random sequence (the same seed, the same
// file; 1 unless given); -k (--keys) draws the keys from only KEYS
// different values, for files with many equal keys. Numbers are decimal
// digits alone, checked whole. Exit 0 when FILE is written, 1 when it
// cannot be, 2 on bad arguments.
#include <getopt.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "numbers.h"
#include "output.h"

// How the program ends.
enum gen_status {
  GEN_OK = 0,       // FILE holds the records, or help was asked for
  GEN_FAILED = 1,   // FILE could not be created or written
  GEN_USAGE = 2,    // the command line is wrong
};

// What the command line asks for.
enum gen_action { GEN_RUN, GEN_HELP, GEN_VERSION, GEN_BAD };

// The command line, read.
struct gen_options {
  uint64_t seed = 1;           // the start of the pseudo-random sequence
  uint64_t keys = 0;           // different keys to draw from; 0 for any
  uint64_t count = 0;          // records to write
  const char *path = nullptr;  // the file to write
};

static const char USAGE[] =
    "Usage: tolbrike-gen [-s SEED] [-k KEYS] N FILE\n"
    "Writes N sample records of 100 bytes to FILE: a 10-byte key of printable\n"
    "characters, two blanks, the row number in 32 hex digits, two blanks, 52\n"
    "filler letters and CR LF. The same arguments always give the same file.\n"
    "\n"
    "  -s, --seed=SEED  the pseudo-random sequence, 0 to 18446744073709551615\n"
    "                   (default 1)\n"
    "  -k, --keys=KEYS  draw the keys from only KEYS different values (1 or more)\n"
    "  -h, --help       show this help and exit\n"
    "  -V, --version    show the version and exit\n"
    "\n"
    "Exit status: 0 written, 1 FILE could not be written, 2 bad arguments.\n";

// splitmix64: small, fast, and the same on every machine.
static uint64_t next_random(uint64_t *state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// Says what is wrong with the command line, in one line.
static void complain(const char *what, const char *value) {
  std::fprintf(stderr, "tolbrike-gen: %s '%s'\n", what, value);
}

// Reads the command line into *options. --help and --version act as soon as
// they are seen; whatever follows them is not read.
static gen_action read_options(int argc, char **argv, gen_options *options) {
  static const option longs[] = {
      {"seed", required_argument, nullptr, 's'}, {"keys", required_argument, nullptr, 'k'},
      {"help", no_argument, nullptr, 'h'},       {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // getopt's own messages would name the program by its path
  int c;
  while ((c = getopt_long(argc, argv, ":s:k:hV", longs, nullptr)) != -1) {
    switch (c) {
    case 's':
      if (!read_number(optarg, 0, UINT64_MAX, &options->seed)) {
        complain("invalid seed", optarg);  // Provoke with -s abc or -s -1.
        return GEN_BAD;
      }
      break;
    case 'k':
      if (!read_number(optarg, 1, UINT64_MAX, &options->keys)) {
        complain("invalid number of keys", optarg);  // Provoke with -k 0.
        return GEN_BAD;
      }
      break;
    case 'h':
      return GEN_HELP;
    case 'V':
      return GEN_VERSION;
    case ':':
      complain("missing value for", argv[optind - 1]);
      return GEN_BAD;
    default: {
      // getopt gives an unknown letter in optopt; an unknown long option,
      // or a known one given a value it does not take, is named by the
      // argument it came in.
      char letter[3] = {'-', static_cast<char>(optopt), '\0'};
      bool by_letter = optopt != 0 && std::strchr("skhV", optopt) == nullptr;
      complain("unknown option", by_letter ? letter : argv[optind - 1]);
      return GEN_BAD;
    }
    }
  }
  if (argc - optind != 2) {
    std::fprintf(stderr, "tolbrike-gen: %s\n",
                 argc - optind < 2 ? "N and FILE are required" : "too many arguments");
    return GEN_BAD;
  }
  if (!read_number(argv[optind], 0, UINT64_MAX, &options->count)) {
    complain("invalid number of records", argv[optind]);  // Provoke with 10x.
    return GEN_BAD;
  }
  options->path = argv[optind + 1];
  return GEN_RUN;
}

// Writes the records. On failure the reason is on standard error, and the
// file may hold part of the records.
static gen_status write_records(const gen_options &options) {
  FILE *out = std::fopen(options.path, "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "tolbrike-gen: %s: %s\n", options.path, std::strerror(errno));
    return GEN_FAILED;
  }
  static char buffer[1 << 20];
  std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
  uint64_t seed = options.seed, keys = options.keys;
  uint64_t state = seed;
  for (uint64_t row = 0; row < options.count; row++) {
    char record[101];
    // With -k the key is one of KEYS values, each drawn from its own seed.
    uint64_t key_state = keys ? seed * 1000003u + next_random(&state) % keys : next_random(&state);
    for (int b = 0; b < 10; b++) {
      if (b % 8 == 0 && b > 0)
        key_state = next_random(&key_state);
      record[b] = static_cast<char>(' ' + (key_state >> (8 * (b % 8))) % 95);
    }
    std::snprintf(record + 10, sizeof record - 10, "  %016" PRIX64 "%016" PRIX64 "  ", uint64_t{0}, row);
    for (int b = 0; b < 52; b++)
      record[46 + b] = static_cast<char>('A' + (row + static_cast<uint64_t>(b) / 4) % 26);
    record[98] = '\r';
    record[99] = '\n';
    if (std::fwrite(record, 1, 100, out) != 100) {
      std::fprintf(stderr, "tolbrike-gen: %s: %s\n", options.path, std::strerror(errno));
      std::fclose(out);
      return GEN_FAILED;
    }
  }
  if (std::fclose(out) != 0) {
    std::fprintf(stderr, "tolbrike-gen: %s: %s\n", options.path, std::strerror(errno));
    return GEN_FAILED;
  }
  return GEN_OK;
}

int main(int argc, char **argv) {
  check_output_on_exit("tolbrike-gen", 1);
  gen_options options;
  switch (read_options(argc, argv, &options)) {
  case GEN_HELP:
    std::fputs(USAGE, stdout);
    return GEN_OK;
  case GEN_VERSION:
    std::printf("tolbrike-gen %s\n", TOLBRIKE_VERSION);
    return GEN_OK;
  case GEN_BAD:
    std::fputs("Try 'tolbrike-gen --help'.\n", stderr);
    return GEN_USAGE;
  case GEN_RUN:
    break;
  }
  return write_records(options);
}
