// SPDX-License-Identifier: MIT
// passes.h: the counters of the pass loop. Their one writer is the pass
// loop (passes.cpp); the run writer reads them.
#ifndef PASSES_H
#define PASSES_H

#include <cstdint>

// ---- Pass loop counters ----

// Records of the input not yet read.
inline int64_t num_recs_left;
// Passes done, 0 to num_files.
inline int64_t j;
// Block being filled; once a pass stops filling, the blocks used in it.
inline int64_t current_block;
// Records read into the block just filled; once a pass stops filling, the
// records in the last block used.
inline int64_t num_read;
// Run number of the next run the passes write; 0 when the process starts.
inline int64_t current_file;
// While a pass's blocks hold its records sorted as entries (a key prefix
// and where the record lies in the mapped input) rather than the records
// themselves: from the first pass to the last, where the input is mapped.
inline bool blocks_hold_entries;

// The counters as they are before the first pass; current_file numbers the
// runs from 0.
void reset_pass_counters();

#endif
