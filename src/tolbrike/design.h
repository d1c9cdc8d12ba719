// SPDX-License-Identifier: MIT
// design.h: the numbers of the program's design and its exit statuses,
// which every concern of the sort shares. (The numbers chosen by
// measurement stand apart, in tuning.h.)
#ifndef DESIGN_H
#define DESIGN_H

#include <cstdint>

// Exit statuses of the program. Scripts read them, so the numbers are fixed.
enum exit_status {
  EXIT_SORTED = 0,        // sorted, or fewer than two records (nothing to do)
  EXIT_USAGE = 1,         // command line rejected; the usage screen was shown
  EXIT_NO_MEMORY = 2,     // a memory block could not be had, or the plan cannot work
  EXIT_CANNOT_OPEN = 3,   // the input, a run file or a named place cannot be used
  EXIT_WRITE_FAILED = 4,  // a write to a run file failed
  EXIT_READ_FAILED = 5,   // a read from the input or from a run file failed
  EXIT_BAD_SIZE = 6,      // the input is not a whole number of records
  EXIT_NOT_PLACED = 7,    // sorted, but the result could not be put under the target name
};

// Longest name the program takes for a file or directory: the Linux limit.
constexpr int MAX_NAME = 4095;
// Room a run-file name needs after the merge directory ("TOLBRIKE." and the
// run number); -M values are refused when they leave less than this.
constexpr int RUN_NAME_ROOM = 20;
// Most bytes one memory block may take.
constexpr int64_t BLOCK_BYTES = 65000;
// Budgets below this many bytes get blocks of a third of the budget.
constexpr int64_t SMALL_BUDGET = 140000;
// Bytes the plan holds back from the free-memory report, besides one
// record, for the scratch record and the small tables of the run writer and
// merge. The platform's own working memory (stream buffers, the heap sort's
// tables, a directory listing) is held back from the report before it.
constexpr int64_t MEMORY_RESERVE = 5000;
// Most runs merged in one merge step.
constexpr int MAX_FAN_IN = 16;
// Most sort keys on one command line.
constexpr int MAX_KEYS = 40;
// Most blocks for which the run writer scans the heads one by one; above it
// a selection tree finds the smallest head.
constexpr int64_t SCAN_BLOCKS = 50;

#endif
