// SPDX-License-Identifier: MIT
// blocks.cpp: memory for the sort's blocks of records. Each block is an
// allocation of its own, but the blocks are carved out of large regions that
// the kernel may back with huge pages: a gigabyte of 64 KB blocks costs a
// quarter of a million page faults in small pages and five hundred in huge
// ones, and the merge of the blocks, which reads their heads in no
// particular order, misses the address cache far less often.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "platform/blocks.h"

// Bytes of one region: a multiple of the 2 MiB huge page, small enough
// that the last region of a sort, taken whole, wastes little of a tight
// limit.
static constexpr size_t REGION_BYTES = BLOCK_REGION_BYTES;
// Blocks start on cache lines.
static constexpr size_t ALIGNMENT = 64;

// A region and the blocks still allocated in it.
struct region {
  char *base;
  size_t size;   // bytes mapped
  size_t used;   // bytes carved so far
  size_t live;   // blocks not yet freed
};

// The regions, the newest last; empty ones are unmapped.
static region *regions;
static size_t region_count, region_room;
// Bytes of the regions mapped now.
static size_t mapped_bytes;

size_t block_bytes_mapped() {
  return mapped_bytes;
}

static region *new_region(size_t bytes) {
  if (region_count == region_room) {
    size_t room = region_room == 0 ? 16 : 2 * region_room;
    region *grown = static_cast<region *>(std::realloc(regions, room * sizeof *grown));
    if (grown == nullptr)
      return nullptr;
    regions = grown;
    region_room = room;
  }
  void *base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED)
    return nullptr;
  madvise(base, bytes, MADV_HUGEPAGE);
  mapped_bytes += bytes;
  regions[region_count] = region{static_cast<char *>(base), bytes, 0, 0};
  return &regions[region_count++];
}

// A region cannot be had near a memory limit (ulimit -d counts the whole
// region at once); the block then comes from the ordinary heap. A block
// larger than a region gets a region of its own.
void *alloc_block(size_t bytes) {
  size_t size = (bytes + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
  if (size == 0)
    return std::malloc(1);
  if (size > REGION_BYTES) {
    region *r = new_region(size);
    if (r == nullptr)
      return std::malloc(bytes);
    r->used = size;
    r->live = 1;
    return r->base;
  }
  region *r = region_count > 0 ? &regions[region_count - 1] : nullptr;
  if (r == nullptr || r->size != REGION_BYTES || r->used + size > REGION_BYTES)
    r = new_region(REGION_BYTES);
  if (r == nullptr)
    return std::malloc(bytes);
  void *block = r->base + r->used;
  r->used += size;
  r->live++;
  return block;
}

void free_block(void *block) {
  if (block == nullptr)
    return;
  char *p = static_cast<char *>(block);
  for (size_t k = region_count; k-- > 0;) {
    region &r = regions[k];
    if (p >= r.base && p < r.base + r.size) {
      if (--r.live == 0) {
        munmap(r.base, r.size);
        mapped_bytes -= r.size;
        regions[k] = regions[--region_count];
      }
      return;
    }
  }
  std::free(block);
}
