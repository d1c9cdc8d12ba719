// check.cpp: checks a sort's result against its input, in one streaming
// read of each, whatever their size.
//
//   tolbrike-check -L<length> [-A<pos>,<len>]... [-D<pos>,<len>]... SORTED INPUT
//
// SORTED must be in order by the keys (by whole records without keys) and
// hold exactly the records of INPUT: the same count, and the same sum of a
// 128-bit hash of each record, which no reordering changes and almost any
// lost, doubled or altered record does. Exit 0 when both hold, 1 when not
// (with the reason on standard error), 2 on bad arguments or unreadable files.
// It shares no code with the program, so that the two cannot agree by mistake.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

struct key_field {
  long start, length;
  bool descending;
};

static long record_length;
static std::vector<key_field> keys;

// -1, 0 or 1 as a orders before, with or after b.
static int order(const unsigned char *a, const unsigned char *b) {
  if (keys.empty()) {
    int r = std::memcmp(a, b, record_length);
    return (r > 0) - (r < 0);
  }
  for (const key_field &k : keys) {
    int r = std::memcmp(a + k.start, b + k.start, k.length);
    if (r != 0)
      return ((r > 0) - (r < 0)) * (k.descending ? -1 : 1);
  }
  return 0;
}

// Two independent 64-bit FNV-1a style hashes of one record.
static void hash_record(const unsigned char *r, uint64_t *h1, uint64_t *h2) {
  uint64_t a = 0xcbf29ce484222325u, b = 0x84222325cbf29ce4u;
  for (long k = 0; k < record_length; k++) {
    a = (a ^ r[k]) * 0x100000001b3u;
    b = (b ^ r[k] ^ 0x5a) * 0x100000001b3u + 0x9e3779b97f4a7c15u;
  }
  a ^= a >> 29;
  b ^= b >> 31;
  *h1 = a * 0xbf58476d1ce4e5b9u;
  *h2 = b * 0x94d049bb133111ebu;
}

struct summary {
  uint64_t records = 0, sum1 = 0, sum2 = 0;
};

// Reads a file of records; checks their order when `ordered`.
static bool read_file(const char *path, bool ordered, summary *s) {
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::perror(path);
    std::exit(2);
  }
  static char buffer[1 << 20];
  std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
  std::vector<unsigned char> previous(record_length), current(record_length);
  bool in_order = true;
  size_t got;
  while ((got = std::fread(current.data(), 1, record_length, f)) == static_cast<size_t>(record_length)) {
    if (ordered && s->records > 0 && in_order && order(previous.data(), current.data()) > 0) {
      std::fprintf(stderr, "%s: record %" PRIu64 " orders before record %" PRIu64 "\n", path,
                   s->records, s->records - 1);
      in_order = false;
    }
    uint64_t h1, h2;
    hash_record(current.data(), &h1, &h2);
    s->sum1 += h1;
    s->sum2 += h2;
    s->records++;
    previous.swap(current);
  }
  if (std::ferror(f)) {
    std::perror(path);
    std::exit(2);
  }
  std::fclose(f);
  if (got != 0) {
    std::fprintf(stderr, "%s: ends in a partial record of %zu bytes\n", path, got);
    return false;
  }
  return in_order;
}

int main(int argc, char **argv) {
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-'; arg++) {
    char letter = argv[arg][1];
    if (letter == 'L' || letter == 'l') {
      record_length = std::strtol(argv[arg] + 2, nullptr, 10);
    } else if (letter == 'A' || letter == 'a' || letter == 'D' || letter == 'd') {
      key_field k;
      if (std::sscanf(argv[arg] + 2, "%ld,%ld", &k.start, &k.length) != 2)
        break;
      k.descending = letter == 'D' || letter == 'd';
      keys.push_back(k);
    } else {
      break;
    }
  }
  if (argc - arg != 2 || record_length <= 0) {
    std::fprintf(stderr, "usage: tolbrike-check -L<length> [-A<pos>,<len>]... [-D<pos>,<len>]... SORTED INPUT\n");
    return 2;
  }
  for (const key_field &k : keys)
    if (k.start < 0 || k.length < 1 || k.start + k.length > record_length) {
      std::fprintf(stderr, "tolbrike-check: key %ld,%ld lies outside the record\n", k.start, k.length);
      return 2;
    }
  summary sorted, input;
  bool ok = read_file(argv[arg], true, &sorted);
  ok &= read_file(argv[arg + 1], false, &input);
  if (sorted.records != input.records || sorted.sum1 != input.sum1 || sorted.sum2 != input.sum2) {
    std::fprintf(stderr, "%s holds other records than %s (%" PRIu64 " against %" PRIu64 ")\n",
                 argv[arg], argv[arg + 1], sorted.records, input.records);
    ok = false;
  }
  if (ok)
    std::printf("%s: %" PRIu64 " records in order, the same records as %s\n", argv[arg],
                sorted.records, argv[arg + 1]);
  return ok ? 0 : 1;
}
