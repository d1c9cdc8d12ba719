// SPDX-License-Identifier: MIT
// order.cpp: the model's key order, and the switches that give it as the
// checking tools read them.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model.h"

// The sign of a memcmp result, which memcmp itself leaves to any size.
static int sign(int r) {
  return (r > 0) - (r < 0);
}

int model_compare(const model_order &order, const unsigned char *a, const unsigned char *b) {
  if (order.keys.empty())
    return sign(std::memcmp(a, b, static_cast<size_t>(order.length)));
  for (const model_key &k : order.keys) {
    int r = sign(std::memcmp(a + k.start, b + k.start, static_cast<size_t>(k.length)));
    if (r != 0)
      return k.descending ? -r : r;
  }
  return 0;
}

int model_read_switches(int argc, char **argv, int arg, model_order *order) {
  for (; arg < argc && argv[arg][0] == '-'; arg++) {
    char letter = argv[arg][1];
    if (letter == 'L' || letter == 'l') {
      order->length = std::strtol(argv[arg] + 2, nullptr, 10);
    } else if (letter == 'A' || letter == 'a' || letter == 'D' || letter == 'd') {
      model_key k;
      if (std::sscanf(argv[arg] + 2, "%ld,%ld", &k.start, &k.length) != 2)
        break;
      k.descending = letter == 'D' || letter == 'd';
      order->keys.push_back(k);
    } else {
      break;
    }
  }
  return arg;
}

int model_key_outside(const model_order &order) {
  for (size_t n = 0; n < order.keys.size(); n++) {
    const model_key &k = order.keys[n];
    // Compared without forming start + length, which could overflow.
    if (k.start < 0 || k.length < 1 || k.start > order.length || k.length > order.length - k.start)
      return static_cast<int>(n);
  }
  return -1;
}
