// SPDX-License-Identifier: MIT
// lines.cpp: where the lines the sort shows go. The program's go to
// standard output (its messages) and standard error (the reasons, the
// notes); a host program that calls the library has every one kept for it
// in memory instead, in order, so that nothing of the sort's reaches its
// descriptors 1 and 2.
#include <cstdio>
#include <cstring>

#include "tolbrike/tolbrike.h"

// Where the lines go while the library sorts for a host: room[0..size-1],
// used bytes of it, NUL-terminated; nullptr while they go to standard
// output and standard error, as the program's do.
static char *kept_lines;
static size_t kept_size, kept_used;
// Set once a line did not fit whole: the lines after it are dropped too,
// so that what is kept is the first lines, each whole.
static bool kept_full;

void keep_lines(char *room, size_t size) {
  kept_lines = room != nullptr && size > 0 ? room : nullptr;
  kept_size = size;
  kept_used = 0;
  kept_full = false;
  if (kept_lines != nullptr)
    kept_lines[0] = '\0';
}

bool lines_kept() {
  return kept_lines != nullptr;
}

static void keep_text(const char *text) {
  size_t length = std::strlen(text);
  if (kept_full || kept_used + length + 1 > kept_size) {
    kept_full = true;
    return;
  }
  std::memcpy(kept_lines + kept_used, text, length + 1);
  kept_used += length;
}

void put_out(const char *text) {
  if (kept_lines != nullptr)
    keep_text(text);
  else
    std::fputs(text, stdout);
}

void put_err(const char *text) {
  if (kept_lines != nullptr)
    keep_text(text);
  else
    std::fputs(text, stderr);
}
