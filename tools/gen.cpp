// gen.cpp: writes sample data for tolbrike: N records of 100 bytes in the
// layout of the sort benchmark's ASCII records. Each record is a 10-byte key
// of printable characters, two blanks, the row number as 32 hex digits, two
// blanks, 52 filler bytes and CR LF, so each record is also a text line.
//
//   tolbrike-gen [-s SEED] [-k KEYS] N FILE
//
// -s picks the pseudo-random sequence (the same seed, the same file); -k
// draws the keys from only KEYS different values, for files with many equal
// keys.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// splitmix64: small, fast, and the same on every machine.
static uint64_t next_random(uint64_t *state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

static void usage() {
  std::fprintf(stderr, "usage: tolbrike-gen [-s SEED] [-k KEYS] N FILE\n");
  std::exit(2);
}

int main(int argc, char **argv) {
  uint64_t seed = 1, keys = 0;
  int arg = 1;
  for (; arg + 1 < argc && argv[arg][0] == '-'; arg += 2) {
    if (std::strcmp(argv[arg], "-s") == 0)
      seed = std::strtoull(argv[arg + 1], nullptr, 10);
    else if (std::strcmp(argv[arg], "-k") == 0)
      keys = std::strtoull(argv[arg + 1], nullptr, 10);
    else
      usage();
  }
  if (argc - arg != 2)
    usage();
  uint64_t count = std::strtoull(argv[arg], nullptr, 10);
  FILE *out = std::fopen(argv[arg + 1], "wb");
  if (out == nullptr) {
    std::perror(argv[arg + 1]);
    return 1;
  }
  static char buffer[1 << 20];
  std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
  uint64_t state = seed;
  for (uint64_t row = 0; row < count; row++) {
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
      std::perror(argv[arg + 1]);
      return 1;
    }
  }
  if (std::fclose(out) != 0) {
    std::perror(argv[arg + 1]);
    return 1;
  }
  return 0;
}
