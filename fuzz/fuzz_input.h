// SPDX-License-Identifier: MIT
// fuzz_input.h: what the fuzz targets share: reading the fuzzer's bytes,
// and the check that stops the fuzzer when an invariant breaks.
#ifndef FUZZ_INPUT_H
#define FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>

// Reads the input front to back; past its end every byte reads as 0.
struct reader {
  const uint8_t *at;
  size_t left;

  uint8_t byte() {
    if (left == 0)
      return 0;
    left--;
    return *at++;
  }
};

// A broken invariant ends the run with a trap, which the fuzzer reports
// and the replay driver turns into a failed test.
inline void check(bool holds) {
  if (!holds)
    __builtin_trap();
}

#endif
