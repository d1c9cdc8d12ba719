// SPDX-License-Identifier: MIT
// memory.cpp: the heap's report of free memory. On DOS it counted the bytes
// above the heap's top, always below one megabyte. Here it is the memory
// this process can still take without pushing the machine into swap or
// itself past a limit the user set (ulimit -d, ulimit -v, a cgroup).
#include <sys/resource.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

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

// Reads the number after `key` in a file of "key value" lines, times `unit`.
static bool read_field(const char *path, const char *key, uint64_t unit, uint64_t *value) {
  FILE *f = std::fopen(path, "r");
  if (f == nullptr)
    return false;
  char line[256];
  bool found = false;
  size_t length = std::strlen(key);
  while (!found && std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, length) == 0 &&
        std::sscanf(line + length, "%" SCNu64, value) == 1) {
      *value *= unit;
      found = true;
    }
  std::fclose(f);
  return found;
}

// Reads a file that holds one number ("max" and the like do not count).
static bool read_number(const char *path, uint64_t *value) {
  FILE *f = std::fopen(path, "r");
  if (f == nullptr)
    return false;
  bool found = std::fscanf(f, "%" SCNu64, value) == 1;
  std::fclose(f);
  return found;
}

static void keep_smaller(uint64_t *report, uint64_t limit, uint64_t used) {
  uint64_t room = limit > used ? limit - used : 0;
  if (room < *report)
    *report = room;
}

// The headroom of the process's memory cgroup and of each one above it,
// under cgroup v2 (memory.max) or v1 (memory.limit_in_bytes).
static void cgroup_headroom(uint64_t *report) {
  FILE *f = std::fopen("/proc/self/cgroup", "r");
  if (f == nullptr)
    return;
  static char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    line[std::strcspn(line, "\n")] = '\0';
    const char *limit_file, *usage_file, *roots[2];
    char *path;
    if (std::strncmp(line, "0::", 3) == 0) {
      path = line + 3;
      limit_file = "memory.max";
      usage_file = "memory.current";
      roots[0] = "/sys/fs/cgroup";
      roots[1] = "/sys/fs/cgroup/unified";
    } else if (char *at = std::strstr(line, ":memory:")) {
      path = at + 8;
      limit_file = "memory.limit_in_bytes";
      usage_file = "memory.usage_in_bytes";
      roots[0] = roots[1] = "/sys/fs/cgroup/memory";
    } else {
      continue;
    }
    // Walk from the process's own group up to the root of the hierarchy.
    for (;;) {
      for (const char *root : roots) {
        static char limit_path[8192], usage_path[8192];
        uint64_t limit, used;
        std::snprintf(limit_path, sizeof limit_path, "%s%s/%s", root, path, limit_file);
        std::snprintf(usage_path, sizeof usage_path, "%s%s/%s", root, path, usage_file);
        if (read_number(limit_path, &limit) && read_number(usage_path, &used))
          keep_smaller(report, limit, used);
      }
      char *slash = std::strrchr(path, '/');
      if (slash == nullptr || *path == '\0')
        break;
      *slash = '\0';
    }
  }
  std::fclose(f);
}

// The smallest of: half of the memory the kernel says is available, the
// headroom under RLIMIT_DATA and RLIMIT_AS, and the cgroups' headroom.
static uint64_t host_report() {
  uint64_t report = UINT64_MAX, available, used;
  if (read_field("/proc/meminfo", "MemAvailable:", 1024, &available))
    report = available / 2;
  struct rlimit limit;
  if (getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      read_field("/proc/self/status", "VmData:", 1024, &used))
    keep_smaller(&report, limit.rlim_cur, used);
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      read_field("/proc/self/status", "VmSize:", 1024, &used))
    keep_smaller(&report, limit.rlim_cur, used);
  cgroup_headroom(&report);
  return report;
}

// The host's report less the working memory held back.
// Processes that share this machine's memory, each taking its part: 1 for
// the program, the ranks on one node for tolbrike-cluster.
static uint64_t memory_sharers = 1;

void dos_share_memory(int processes) {
  memory_sharers = processes < 1 ? 1 : static_cast<uint64_t>(processes);
}

uint64_t dos_free_memory() {
  uint64_t report = host_report() / memory_sharers;
  uint64_t reserve =
      PLATFORM_FLOOR + SORT_TABLES + std::min(PLATFORM_RESERVE, report / 4) + report / 1024;
  return report > reserve ? report - reserve : 0;
}

// Asked once the blocks and the main thread's tables are taken: the workers
// may have what is left but the floor and the buffers of the main thread's
// streams. Near a tight limit that is the part of the reserve that grows
// with the memory, and so the workers are few.
uint64_t dos_worker_memory() {
  uint64_t report = host_report() / memory_sharers;
  uint64_t keep = PLATFORM_FLOOR + std::min(PLATFORM_RESERVE, report / 4);
  return report > keep ? report - keep : 0;
}

// The program itself takes nothing from its command line here.
void dos_take_memory_arg(int *, char ***) {}
