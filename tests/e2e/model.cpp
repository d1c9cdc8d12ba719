// model.cpp: a model of the whole sort, written for the end-to-end tests
// from the program's documented rules and sharing no code with it. Given
// the free-memory report, the record length, the keys and an input, it
// writes the result the program must write, byte for byte: not only in
// order, but with records that compare equal in the very order the sort
// leaves them (the heap sort's moves, the lowest block first in a run, the
// newest run first in a merge step).
//
//   tolbrike-model REPORT -L<length> [-A<pos>,<len>]... [-D<pos>,<len>]... INPUT OUTPUT
//
// Exit 0 with OUTPUT written; 1 when the plan could not work (the program
// refuses it); 2 on bad arguments or files.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

typedef std::vector<unsigned char> bytes;

struct key_field {
  long start, length;
  bool descending;
};

static long L;                       // record length
static std::vector<key_field> keys;  // none: the whole record is the key

// The sign of the order of records a and b: the first key that differs
// decides, reversed when it descends; without keys, the whole record.
static int order(const unsigned char *a, const unsigned char *b) {
  if (keys.empty()) {
    int r = std::memcmp(a, b, L);
    return (r > 0) - (r < 0);
  }
  for (const key_field &k : keys) {
    int r = std::memcmp(a + k.start, b + k.start, k.length);
    if (r != 0)
      return ((r > 0) - (r < 0)) * (k.descending ? -1 : 1);
  }
  return 0;
}

// The heap sort of one block, move for move: a max-heap whose sift-down
// lifts the record into a scratch copy, moves the hole down past every
// larger child (the left of two equal ones), and stops at a child that is
// not larger.
static unsigned char *at(bytes &block, long i) {
  return block.data() + i * L;
}

static void adjust(bytes &block, long i, long n, bytes &item) {
  long child = 2 * i + 1;
  std::memcpy(item.data(), at(block, i), L);
  while (child < n) {
    if (child < n - 1 && order(at(block, child), at(block, child + 1)) < 0)
      child++;
    if (order(item.data(), at(block, child)) >= 0)
      break;
    std::memcpy(at(block, (child - 1) / 2), at(block, child), L);
    child = 2 * child + 1;
  }
  std::memcpy(at(block, (child - 1) / 2), item.data(), L);
}

static void heap_sort(bytes &block, long n) {
  bytes item(L);
  for (long i = n / 2 - 1; i >= 0; i--)
    adjust(block, i, n, item);
  for (long k = n - 1; k >= 1; k--) {
    std::memcpy(item.data(), at(block, k), L);
    std::memcpy(at(block, k), at(block, 0), L);
    std::memcpy(at(block, 0), item.data(), L);
    adjust(block, 0, k, item);
  }
}

// One run from the sorted blocks of a pass: the smallest head each time,
// the lowest-numbered block among equal heads.
static bytes write_run(std::vector<bytes> &blocks, const std::vector<long> &counts) {
  bytes run;
  std::vector<long> pos(blocks.size(), 0);
  for (;;) {
    long chosen = -1;
    for (size_t k = 0; k < blocks.size(); k++) {
      if (pos[k] >= counts[k])
        continue;
      if (chosen < 0 || order(at(blocks[k], pos[k]), at(blocks[chosen], pos[chosen])) < 0)
        chosen = static_cast<long>(k);
    }
    if (chosen < 0)
      return run;
    run.insert(run.end(), at(blocks[chosen], pos[chosen]), at(blocks[chosen], pos[chosen]) + L);
    pos[chosen]++;
  }
}

// One merge step: the smallest head of the inputs each time, the
// highest-numbered input (the newest run) among equal heads.
static bytes merge_step(std::vector<bytes *> &inputs) {
  bytes out;
  std::vector<size_t> pos(inputs.size(), 0);
  for (;;) {
    long chosen = -1;
    for (size_t k = 0; k < inputs.size(); k++) {
      if (pos[k] >= inputs[k]->size())
        continue;
      if (chosen < 0 ||
          order(inputs[k]->data() + pos[k], inputs[chosen]->data() + pos[chosen]) <= 0)
        chosen = static_cast<long>(k);
    }
    if (chosen < 0)
      return out;
    out.insert(out.end(), inputs[chosen]->data() + pos[chosen],
               inputs[chosen]->data() + pos[chosen] + L);
    pos[chosen] += L;
  }
}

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

// The whole sort of `input` for a free-memory report: false when the
// program would refuse the plan.
static bool sort_all(long long report, const bytes &input, bytes *result) {
  long long count = static_cast<long long>(input.size()) / L;
  if (count < 2) {
    *result = input;
    return true;
  }

  // The memory plan.
  long long budget = report - L - 5000;
  if (budget <= 0)
    return false;
  long long limit = budget < 140000 ? budget / 3 : 65000;
  long long in_memory = std::min(budget / L, count);
  long long per_block = limit / L;
  if (per_block == 0)
    return false;
  long long blocks = (in_memory + per_block - 1) / per_block;
  long long passes = (count + in_memory - 1) / in_memory;
  if (blocks < 3 && passes > 1)
    return false;

  // The passes: fill the blocks in turn, sort each, write one run.
  std::vector<bytes> runs;
  long long next = 0;
  for (long long p = 0; p < passes; p++) {
    std::vector<bytes> filled;
    std::vector<long> counts;
    long long taken = 0;
    for (long long b = 0; b < blocks; b++) {
      long long n = std::min(in_memory - taken, count - next);
      if (n <= 0)
        break;
      n = std::min(n, per_block);
      bytes block(input.begin() + next * L, input.begin() + (next + n) * L);
      heap_sort(block, static_cast<long>(n));
      filled.push_back(std::move(block));
      counts.push_back(static_cast<long>(n));
      taken += n;
      next += n;
    }
    runs.push_back(write_run(filled, counts));
  }

  // The merge: oldest runs first, at most 16 and one fewer than the blocks
  // a step, each step's output the newest run.
  long long low = 0, high = passes - 1;
  while (low < high) {
    high++;
    long long n = std::min({high - low, 16LL, blocks - 1});
    std::vector<bytes *> inputs;
    for (long long k = 0; k < n; k++)
      inputs.push_back(&runs[low + k]);
    bytes merged = merge_step(inputs);
    runs.push_back(std::move(merged));
    for (long long k = 0; k < n; k++)
      bytes().swap(runs[low + k]);
    low += n;
  }
  *result = std::move(runs[high]);
  return true;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: tolbrike-model REPORT -L<length> [-A<pos>,<len>]... [-D<pos>,<len>]... INPUT OUTPUT\n");
    return 2;
  }
  long long report = std::strtoll(argv[1], nullptr, 10);
  int arg = 2;
  for (; arg < argc && argv[arg][0] == '-'; arg++) {
    char letter = argv[arg][1];
    if (letter == 'L' || letter == 'l') {
      L = std::strtol(argv[arg] + 2, nullptr, 10);
    } else if (letter == 'A' || letter == 'a' || letter == 'D' || letter == 'd') {
      key_field k;
      if (std::sscanf(argv[arg] + 2, "%ld,%ld", &k.start, &k.length) != 2)
        return 2;
      k.descending = letter == 'D' || letter == 'd';
      keys.push_back(k);
    } else {
      return 2;
    }
  }
  if (argc - arg != 2 || L <= 0)
    return 2;
  bytes result;
  if (!sort_all(report, read_all(argv[arg]), &result))
    return 1;
  FILE *out = std::fopen(argv[arg + 1], "wb");
  if (out == nullptr || std::fwrite(result.data(), 1, result.size(), out) != result.size() ||
      std::fclose(out) != 0) {
    std::perror(argv[arg + 1]);
    return 2;
  }
  return 0;
}
