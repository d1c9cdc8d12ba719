// SPDX-License-Identifier: MIT
// limits.cpp: what the machine lets this process hold: the memory the
// kernel says is available, the limits the user set on the process
// (ulimit -d, ulimit -v) and on its memory cgroup and every cgroup above
// it. The free-memory report is made from them (memory.cpp); and so is how
// much of the page cache may stay with the sort, which both the program
// and its test twin ask, since it is the machine's and not the plan's.
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/dos.h"
#include "platform/platform.h"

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

// A limit this large is no limit: cgroup v1 writes "unlimited" as the
// largest page-aligned signed number.
static constexpr uint64_t NO_LIMIT = uint64_t{1} << 62;

// The page cache a cgroup may give back when it must: its file pages, less
// those still to be written (which must reach the disk first). v2 counts
// them in memory.stat over the group and all below it; v1 in the total_
// fields.
static uint64_t reclaimable(const char *stat_path, bool v2) {
  uint64_t active = 0, inactive = 0, dirty = 0, writeback = 0;
  if (v2) {
    read_field(stat_path, "active_file ", 1, &active);
    read_field(stat_path, "inactive_file ", 1, &inactive);
    read_field(stat_path, "file_dirty ", 1, &dirty);
    read_field(stat_path, "file_writeback ", 1, &writeback);
  } else {
    read_field(stat_path, "total_active_file ", 1, &active);
    read_field(stat_path, "total_inactive_file ", 1, &inactive);
    read_field(stat_path, "total_dirty ", 1, &dirty);
    read_field(stat_path, "total_writeback ", 1, &writeback);
  }
  uint64_t file = active + inactive, pending = dirty + writeback;
  return file > pending ? file - pending : 0;
}

// A cgroup charges the sort for the page cache of its own files too: the
// pages of the reads in flight, of the runs on their way to the disk, of
// the runs read back. Its headroom for the plan keeps room for them, an
// eighth of its limit and at least 16 MB, so that the blocks never meet
// the sort's own files' pages at the limit, where the kernel would end the
// process. The threads' own memory may take half of that room: the pages
// each thread has in flight are few.
static uint64_t cache_room(uint64_t limit, bool threads) {
  uint64_t room = std::max<uint64_t>(limit / 8, 16u << 20);
  return threads ? room / 2 : room;
}

// The headroom of the process's memory cgroup and of each one above it,
// under cgroup v2 (memory.max and memory.high) or v1
// (memory.limit_in_bytes): the limit less the usage, its clean file pages
// given back, less the room kept for the sort's own pages of the cache.
// *capped tells whether any of them set a limit at all.
static void cgroup_headroom(uint64_t *report, bool *capped, bool threads = false,
                            uint64_t *tightest = nullptr) {
  FILE *f = std::fopen("/proc/self/cgroup", "r");
  if (f == nullptr)
    return;
  static char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    line[std::strcspn(line, "\n")] = '\0';
    const char *limit_files[2], *usage_file, *roots[2];
    bool v2;
    char *path;
    if (std::strncmp(line, "0::", 3) == 0) {
      path = line + 3;
      v2 = true;
      limit_files[0] = "memory.max";
      limit_files[1] = "memory.high";
      usage_file = "memory.current";
      roots[0] = "/sys/fs/cgroup";
      roots[1] = "/sys/fs/cgroup/unified";
    } else if (char *at = std::strstr(line, ":memory:")) {
      path = at + 8;
      v2 = false;
      limit_files[0] = limit_files[1] = "memory.limit_in_bytes";
      usage_file = "memory.usage_in_bytes";
      roots[0] = roots[1] = "/sys/fs/cgroup/memory";
    } else {
      continue;
    }
    // Walk from the process's own group up to the root of the hierarchy.
    for (;;) {
      for (int r = 0; r < 2; r++) {
        if (r == 1 && roots[1] == roots[0])
          break;
        static char limit_path[8192], usage_path[8192], stat_path[8192];
        std::snprintf(usage_path, sizeof usage_path, "%s%s/%s", roots[r], path, usage_file);
        std::snprintf(stat_path, sizeof stat_path, "%s%s/memory.stat", roots[r], path);
        uint64_t used;
        if (!read_number(usage_path, &used))
          continue;
        for (const char *limit_file : limit_files) {
          std::snprintf(limit_path, sizeof limit_path, "%s%s/%s", roots[r], path, limit_file);
          uint64_t limit;
          if (!read_number(limit_path, &limit) || limit >= NO_LIMIT)
            continue;
          *capped = true;
          if (tightest != nullptr && limit < *tightest)
            *tightest = limit;
          uint64_t back = reclaimable(stat_path, v2);
          keep_smaller(report, limit, (used > back ? used - back : 0) + cache_room(limit, threads));
        }
      }
      char *slash = std::strrchr(path, '/');
      if (slash == nullptr || *path == '\0')
        break;
      *slash = '\0';
    }
  }
  std::fclose(f);
}

uint64_t host_free_report(uint64_t untouched, bool threads) {
  uint64_t report = UINT64_MAX, available, used;
  if (read_field("/proc/meminfo", "MemAvailable:", 1024, &available))
    report = available / 2 > untouched ? available / 2 - untouched : 0;
  struct rlimit limit;
  if (getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      read_field("/proc/self/status", "VmData:", 1024, &used))
    keep_smaller(&report, limit.rlim_cur, used);
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      read_field("/proc/self/status", "VmSize:", 1024, &used))
    keep_smaller(&report, limit.rlim_cur, used);
  // A cgroup counts pages as they are touched, as the kernel's figure
  // does: memory taken and not yet touched is not in its usage.
  uint64_t room = UINT64_MAX;
  bool capped = false;
  cgroup_headroom(&room, &capped, threads);
  room = room > untouched ? room - untouched : 0;
  return std::min(report, room);
}

// Three quarters of what the kernel calls available (free memory and the
// page cache it could give back), so that the rest of the machine keeps
// some; and under a cgroup its headroom, its clean file pages counted.
uint64_t dos_resident_memory() {
  uint64_t room = UINT64_MAX, available;
  if (read_field("/proc/meminfo", "MemAvailable:", 1024, &available))
    room = available / 4 * 3;
  bool capped = false;
  cgroup_headroom(&room, &capped);
  return room;
}

bool dos_memory_capped() {
  uint64_t room = UINT64_MAX;
  bool capped = false;
  cgroup_headroom(&room, &capped);
  return capped;
}

// Under a cgroup, each thread of the sort has pages of the cache in flight:
// the megabyte it reads, what the kernel reads ahead of it, and what it has
// written and not yet let go (streams.cpp). Threads whose pages together
// pass the room the cgroup keeps for the cache meet at its limit, where
// every page one of them asks for makes the kernel take pages back, and
// fifteen of them doing so wait on one another far longer than they sort.
static constexpr uint64_t PAGES_IN_FLIGHT = (1u << 20) + (256u << 10) + (512u << 10);

int dos_cache_threads() {
  uint64_t room = UINT64_MAX, tightest = UINT64_MAX;
  bool capped = false;
  cgroup_headroom(&room, &capped, false, &tightest);
  if (!capped)
    return INT_MAX;
  uint64_t threads = cache_room(tightest, true) / PAGES_IN_FLIGHT;
  return threads < 1 ? 1 : threads > INT_MAX ? INT_MAX : static_cast<int>(threads);
}
