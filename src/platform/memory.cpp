// SPDX-License-Identifier: MIT
// memory.cpp: the heap's report of free memory. On DOS it counted the bytes
// above the heap's top, always below one megabyte. Here it is the memory
// this process can still take without pushing the machine into swap or
// itself past a limit the user set (ulimit -d, ulimit -v, a cgroup).
#include <algorithm>

#include "platform/blocks.h"
#include "platform/dos.h"
#include "platform/platform.h"

// The working memory held back from the report, that the blocks of records
// leave for everything else. First what any sort needs, however small: the
// stream structures, a directory listed while a name is mapped, the small
// buffers the library gives a stream, the list of run files. Without it a
// tight ulimit -d would let the blocks take the last byte, and the sort
// fail at its end, unable to look up the target.
static constexpr uint64_t PLATFORM_FLOOR = 256u << 10;
// The heap sort's tables for one block of at most 65000 bytes, taken at
// start-up with the blocks: an entry of 16 bytes a record, and a copy of
// the block.
static constexpr uint64_t SORT_TABLES = 17 * 65000;
// Then the buffer of the stream being written and the copy buffer, with a
// margin, but never more than a quarter of what there is (near a tight
// limit the stream makes do with a smaller buffer); and the tables that
// grow with the number of memory blocks, about one 1024th of the memory.
static constexpr uint64_t PLATFORM_RESERVE = 4u << 20;

// The host's report less the working memory held back.
// Processes that share this machine's memory, each taking its part: 1 for
// the program, the ranks on one node for tolbrike-cluster.
static uint64_t memory_sharers = 1;

void dos_share_memory(int processes) {
  memory_sharers = processes < 1 ? 1 : static_cast<uint64_t>(processes);
}

uint64_t dos_free_memory() {
  uint64_t report = host_free_report(0, false) / memory_sharers;
  uint64_t reserve =
      PLATFORM_FLOOR + SORT_TABLES + std::min(PLATFORM_RESERVE, report / 4) + report / 1024;
  return report > reserve ? report - reserve : 0;
}

// Asked once the blocks and the main thread's tables are taken: the workers
// may have what is left but the floor, the buffers of the main thread's
// streams and what the plan will still take. Near a tight limit that is
// the part of the reserve that grows with the memory, and what the plan's
// blocks leave unused.
uint64_t dos_worker_memory(uint64_t later) {
  uint64_t report = host_free_report(block_bytes_mapped(), true) / memory_sharers;
  uint64_t keep = PLATFORM_FLOOR + std::min(PLATFORM_RESERVE, report / 4) + later;
  return report > keep ? report - keep : 0;
}

// The program itself takes nothing from its command line here.
bool dos_take_memory_arg(int *, char ***) {
  return true;
}
