// SPDX-License-Identifier: MIT
// cpus.cpp: how many CPUs the process may keep busy. The affinity mask says
// which CPUs it may run on (taskset, a container's cpuset); the quota of its
// cgroups says how much of them it may use over time (docker --cpus,
// systemd's CPUQuota), and a quota of 2.5 CPUs is worth 3 threads, no more.
#include <sched.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/dos.h"

// Reads "quota period" (cgroup v2 cpu.max) or the quota and the period from
// two files (v1); false when there is no quota ("max", or -1).
static bool read_quota(const char *dir, bool v2, int64_t *quota, int64_t *period) {
  static char path[8300];
  if (v2) {
    std::snprintf(path, sizeof path, "%s/cpu.max", dir);
    FILE *f = std::fopen(path, "r");
    if (f == nullptr)
      return false;
    bool found = std::fscanf(f, "%" SCNd64 " %" SCNd64, quota, period) == 2;
    std::fclose(f);
    return found && *quota > 0 && *period > 0;
  }
  bool found = true;
  int64_t *values[2] = {quota, period};
  const char *names[2] = {"cpu.cfs_quota_us", "cpu.cfs_period_us"};
  for (int k = 0; k < 2 && found; k++) {
    std::snprintf(path, sizeof path, "%s/%s", dir, names[k]);
    FILE *f = std::fopen(path, "r");
    found = f != nullptr && std::fscanf(f, "%" SCNd64, values[k]) == 1;
    if (f != nullptr)
      std::fclose(f);
  }
  return found && *quota > 0 && *period > 0;
}

// The smallest quota of the process's cgroup and of every one above it, in
// whole CPUs rounded up; `cpus` where none is set.
static int cgroup_cpus(int cpus) {
  FILE *f = std::fopen("/proc/self/cgroup", "r");
  if (f == nullptr)
    return cpus;
  static char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    line[std::strcspn(line, "\n")] = '\0';
    char *path;
    bool v2;
    if (std::strncmp(line, "0::", 3) == 0) {
      path = line + 3;
      v2 = true;
    } else if (char *at = std::strstr(line, ":cpu,cpuacct:")) {
      path = at + 13;
      v2 = false;
    } else if (char *at2 = std::strstr(line, ":cpu:")) {
      path = at2 + 5;
      v2 = false;
    } else {
      continue;
    }
    const char *root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/cpu";
    for (;;) {
      static char dir[8192 + 32];
      int64_t quota, period;
      std::snprintf(dir, sizeof dir, "%s%s", root, path);
      if (read_quota(dir, v2, &quota, &period)) {
        int64_t whole = (quota + period - 1) / period;
        if (whole < cpus)
          cpus = static_cast<int>(whole < 1 ? 1 : whole);
      }
      char *slash = std::strrchr(path, '/');
      if (slash == nullptr || *path == '\0')
        break;
      *slash = '\0';
    }
  }
  std::fclose(f);
  return cpus;
}

int dos_cpu_count() {
  cpu_set_t set;
  int cpus = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    cpus = CPU_COUNT(&set);
  cpus = cgroup_cpus(cpus);
  return cpus < 1 ? 1 : cpus;
}
