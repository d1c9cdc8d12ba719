// SPDX-License-Identifier: MIT
// fuzz_blocks.cpp: memory blocks for the sanitizer build of the fuzz
// targets, each one a malloc of its own. The program carves its blocks out
// of large mapped regions, where a block that overran into its neighbour
// would go unseen; here AddressSanitizer guards both ends of every block.
#include <cstdlib>

#include "platform/blocks.h"

void *alloc_block(size_t bytes) {
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void free_block(void *block) {
  std::free(block);
}

// The fuzz targets' blocks are the heap's: no region is mapped.
size_t block_bytes_mapped() {
  return 0;
}
