// SPDX-License-Identifier: MIT
// model.cpp: the command-line face of the test model (tests/model/), for
// the end-to-end tests. Given the free-memory report, the record length,
// the keys and an input, it writes the result the program must write, byte
// for byte: not only in order, but with records that compare equal in the
// very order the sort leaves them (the heap sort's moves, the lowest block
// first in a run, the newest run first in a merge step).
//
//   tolbrike-model REPORT -L<length> [-A<pos>,<len>]... [-D<pos>,<len>]... INPUT OUTPUT
//
// With the word "stable" for REPORT it writes the stable sort instead:
// records that compare equal in their input order, which is what
// tolbrike-cluster must write.
//
// Exit 0 with OUTPUT written; 1 when the plan could not work (the program
// refuses it); 2 on bad arguments or files.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "model.h"

typedef std::vector<unsigned char> bytes;

static bytes read_all(const char *path) {
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::perror(path);
    std::exit(2);
  }
  bytes all;
  unsigned char buffer[1 << 16];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    all.insert(all.end(), buffer, buffer + got);
  std::fclose(f);
  return all;
}

// The records of `input` in order, those that compare equal as they stand
// in the input; false when it is not whole records.
static bool stable_sort(const model_order &order, const bytes &input, bytes *result) {
  size_t length = static_cast<size_t>(order.length), count = input.size() / length;
  if (count * length != input.size())
    return false;
  std::vector<size_t> at(count);
  std::iota(at.begin(), at.end(), size_t{0});
  std::stable_sort(at.begin(), at.end(), [&](size_t a, size_t b) {
    return model_compare(order, &input[a * length], &input[b * length]) < 0;
  });
  for (size_t k : at)
    result->insert(result->end(), &input[k * length], &input[k * length] + length);
  return true;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: tolbrike-model REPORT -L<length> [-A<pos>,<len>]... [-D<pos>,<len>]... INPUT OUTPUT\n");
    return 2;
  }
  long long report = std::strtoll(argv[1], nullptr, 10);
  model_order order;
  int arg = model_read_switches(argc, argv, 2, &order);
  // A switch the reader did not take is a bad argument, not the input.
  if (arg < argc && argv[arg][0] == '-')
    return 2;
  if (argc - arg != 2 || order.length <= 0 || model_key_outside(order) >= 0)
    return 2;
  bytes result;
  if (std::strcmp(argv[1], "stable") == 0) {
    if (!stable_sort(order, read_all(argv[arg]), &result))
      return 2;
  } else {
    // A negative report leaves no budget, as a report of nothing does.
    uint64_t free_bytes = report < 0 ? 0 : static_cast<uint64_t>(report);
    if (!model_sort(order, free_bytes, read_all(argv[arg]), &result))
      return 1;
  }
  FILE *out = std::fopen(argv[arg + 1], "wb");
  if (out == nullptr || std::fwrite(result.data(), 1, result.size(), out) != result.size() ||
      std::fclose(out) != 0) {
    std::perror(argv[arg + 1]);
    return 2;
  }
  return 0;
}
