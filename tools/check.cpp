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
// The order is the test model's (tests/model/), which shares no code with
// the program, so that the two cannot agree by mistake.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "model.h"

// The record length and the keys the result must be in order by.
static model_order order;

// Two independent 64-bit FNV-1a style hashes of one record.
static void hash_record(const unsigned char *r, uint64_t *h1, uint64_t *h2) {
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
  std::vector<unsigned char> previous(order.length), current(order.length);
  bool in_order = true;
  size_t got;
  while ((got = std::fread(current.data(), 1, order.length, f)) == static_cast<size_t>(order.length)) {
    if (ordered && s->records > 0 && in_order &&
        model_compare(order, previous.data(), current.data()) > 0) {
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
  int arg = model_read_switches(argc, argv, 1, &order);
  if (argc - arg != 2 || order.length <= 0) {
    std::fprintf(stderr, "usage: tolbrike-check -L<length> [-A<pos>,<len>]... [-D<pos>,<len>]... SORTED INPUT\n");
    return 2;
  }
  int outside = model_key_outside(order);
  if (outside >= 0) {
    const model_key &k = order.keys[static_cast<size_t>(outside)];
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
