// SPDX-License-Identifier: MIT
// blocks.h: memory for the blocks of records and the other large tables of
// the sort: each one an allocation of its own, carved from regions the
// kernel may back with huge pages.
#ifndef BLOCKS_H
#define BLOCKS_H

#include <cstddef>

// An allocation of `bytes`; nullptr when the memory cannot be had.
void *alloc_block(size_t bytes);
void free_block(void *block);

#endif
