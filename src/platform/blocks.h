// SPDX-License-Identifier: MIT
// blocks.h: memory for the blocks of records and the other large tables of
// the sort: each one an allocation of its own, carved from regions the
// kernel may back with huge pages.
#ifndef BLOCKS_H
#define BLOCKS_H

#include <cstddef>
#include <cstdint>

// Bytes of the regions blocks are carved from: four huge pages. Each is
// taken whole when its first block is, which a data limit counts at once.
constexpr size_t BLOCK_REGION_BYTES = 8u << 20;

// An allocation of `bytes`; nullptr when the memory cannot be had.
void *alloc_block(size_t bytes);
void free_block(void *block);
// Bytes of the regions mapped now, the pages of which a memory cgroup
// counts only once they are touched.
size_t block_bytes_mapped();

#endif
