// SPDX-License-Identifier: MIT
// utf8.h: how long the UTF-8 sequence at the start of some bytes is, for
// the writers of JSON (the run account, tolbrike-plan --json): a name may
// hold any bytes, and a JSON reader takes UTF-8 alone.
#pragma once

#include <cstddef>

// Bytes of the well-formed UTF-8 sequence at text[0..length-1], or 0 when
// it starts with a byte no such sequence takes. Plain reads alone: a stop
// signal's handler calls it too.
inline size_t utf8_sequence(const unsigned char *text, size_t length) {
  unsigned char c = text[0];
  size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || n > length)
    return 0;
  // The second byte's range rules out overlong forms, surrogates and
  // code points past U+10FFFF.
  unsigned char low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
  unsigned char high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
  if (n > 1 && (text[1] < low || text[1] > high))
    return 0;
  for (size_t k = 2; k < n; k++)
    if (text[k] < 0x80 || text[k] > 0xBF)
      return 0;
  return n;
}
