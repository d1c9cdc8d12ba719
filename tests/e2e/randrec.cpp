// SPDX-License-Identifier: MIT
// randrec.cpp: writes pseudo-random fixed-length records for the end-to-end
// tests, of any length, from a chosen alphabet and seed.
//
//   tolbrike-randrec [-s SEED] [-a ALPHABET] [-d DISTINCT] [-t] LENGTH COUNT FILE
//
// -a draws every byte from only ALPHABET different values (2 to 256, spread
// from 0x00 to 0xFF so that both ends of the unsigned order occur): a small
// alphabet gives many records that are equal on a short key and differ
// elsewhere. -d draws each record from a pool of DISTINCT records, for many
// records equal as a whole. -t makes text records: printable bytes (at most
// 95 values, from the blank to the tilde) and a line feed as the last byte,
// so that sort(1) under LC_ALL=C orders them exactly as a whole-record sort
// does. The same arguments always give the same file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// splitmix64: small, fast, and the same on every machine.
static uint64_t next_random(uint64_t *state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

static void usage() {
  std::fprintf(stderr,
               "usage: tolbrike-randrec [-s SEED] [-a ALPHABET] [-d DISTINCT] [-t] LENGTH COUNT FILE\n");
  std::exit(2);
}

// Fills one record of `length` bytes from the alphabet.
static void make_record(unsigned char *record, long length, const std::vector<unsigned char> &alphabet,
                        bool text, uint64_t *state) {
  for (long b = 0; b < length; b++)
    record[b] = alphabet[next_random(state) % alphabet.size()];
  if (text)
    record[length - 1] = '\n';
}

int main(int argc, char **argv) {
  uint64_t seed = 1;
  long letters = 256, distinct = 0;
  bool text = false;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-'; arg++) {
    if (std::strcmp(argv[arg], "-t") == 0) {
      text = true;
      continue;
    }
    if (arg + 1 >= argc)
      usage();
    if (std::strcmp(argv[arg], "-s") == 0)
      seed = std::strtoull(argv[arg + 1], nullptr, 10);
    else if (std::strcmp(argv[arg], "-a") == 0)
      letters = std::strtol(argv[arg + 1], nullptr, 10);
    else if (std::strcmp(argv[arg], "-d") == 0)
      distinct = std::strtol(argv[arg + 1], nullptr, 10);
    else
      usage();
    arg++;
  }
  if (argc - arg != 3)
    usage();
  long length = std::strtol(argv[arg], nullptr, 10);
  long count = std::strtol(argv[arg + 1], nullptr, 10);
  long most = text ? 95 : 256;
  if (length < 1 || count < 0 || distinct < 0 || letters < 1)
    usage();
  if (letters > most)
    letters = most;

  // The alphabet: `letters` values spread evenly over the byte range, or
  // over the printable characters for text records.
  std::vector<unsigned char> alphabet;
  int low = text ? 0x20 : 0x00, high = text ? 0x7E : 0xFF;
  for (long k = 0; k < letters; k++)
    alphabet.push_back(static_cast<unsigned char>(
        letters == 1 ? (low + high) / 2 : low + k * (high - low) / (letters - 1)));

  uint64_t state = seed;
  std::vector<unsigned char> pool(static_cast<size_t>(distinct * length));
  for (long d = 0; d < distinct; d++)
    make_record(pool.data() + d * length, length, alphabet, text, &state);

  FILE *out = std::fopen(argv[arg + 2], "wb");
  if (out == nullptr) {
    std::perror(argv[arg + 2]);
    return 1;
  }
  static char buffer[1 << 20];
  std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
  std::vector<unsigned char> record(static_cast<size_t>(length));
  for (long r = 0; r < count; r++) {
    const unsigned char *put = record.data();
    if (distinct > 0)
      put = pool.data() + static_cast<long>(next_random(&state) % static_cast<uint64_t>(distinct)) * length;
    else
      make_record(record.data(), length, alphabet, text, &state);
    if (std::fwrite(put, 1, static_cast<size_t>(length), out) != static_cast<size_t>(length)) {
      std::perror(argv[arg + 2]);
      return 1;
    }
  }
  if (std::fclose(out) != 0) {
    std::perror(argv[arg + 2]);
    return 1;
  }
  return 0;
}
