// SPDX-License-Identifier: MIT
// sources.h: what the run writer and the merge steps merge. A source is
// one sorted stretch of records: a block of a pass (its records, or its
// entries where the input is mapped), a block of a pass that kept its run
// in memory, or a run file mapped for a merge step. Every writer merges its
// sources in one order: by key, then by source, the lower-numbered first,
// then by place in the source. So a caller lists its sources in the order
// in which their equal keys must leave: the run writer its blocks in block
// order, a merge step its runs newest first.
//
// Interface:
//   write_sources()   merges sources into a run file just made, on the
//                     threads the work is worth (runwrite.cpp)
//   write_sources_at() the same into an open descriptor at a place, each
//                     record cut to its first bytes (tolbrike-cluster)
#ifndef SOURCES_H
#define SOURCES_H

#include <cstdint>
#include <cstdio>

#include "tolbrike/order.h"

struct merge_source {
  const sort_entry *entries;     // the entries in order, the records where they lie
  const unsigned char *records;  // where entries is nullptr: the records in order, back to back
  int64_t count;                 // records of the source, 0 or more
};

inline const unsigned char *source_record(const merge_source &s, int64_t p) {
  return s.entries != nullptr ? s.entries[p].record : s.records + p * Rec_Size;
}

inline uint64_t source_prefix(const merge_source &s, int64_t p) {
  return s.entries != nullptr ? s.entries[p].prefix : prefix_of(s.records + p * Rec_Size);
}

// The sources of the blocks 0 to blocks - 1 of the pass just filled: every
// block but the last holds per_block records, the last in_last; entries
// where the blocks hold entries, else records. Into sources[0..blocks-1].
void block_sources(merge_source *sources, int64_t per_block, int64_t in_last, int64_t blocks);

// Where a writer's records go: a run file (its stream), or an open
// descriptor from byte `offset` on, `kept` bytes of each record (the
// cluster's result, whose records lose their position tag).
struct merge_output {
  FILE *file;      // the run; nullptr for a descriptor
  int fd;          // without a file: written at places, its pages sent to the disk at once
  int64_t offset;  // without a file: where the first record goes
  short kept;      // without a file: bytes written of each record
};

// Merges sources[0..n-1] into `out`: 0, or 4 when a write failed; the file
// then keeps what was written whole, in order. A run file is made as long
// as the whole before threads write into it. Memory that cannot be had
// ends the process as the run writer's does.
int write_sources(const merge_output &out, const merge_source *sources, int64_t n, comparator cmp);

#endif
