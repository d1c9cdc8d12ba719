// SPDX-License-Identifier: MIT
// memory_test.cpp: the free-memory report. It is the memory the process can
// still take: never more than half of what the kernel calls available, and
// under a data or address-space limit less than the room that limit leaves.
// Limits are set in a child process, which sends its report back.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/dos.h"
#include "unit.h"

namespace {

// Reads a "Key:  value kB" line of a /proc file, in bytes.
uint64_t proc_field(const char *path, const char *key) {
  FILE *f = std::fopen(path, "r");
  if (f == nullptr)
    return 0;
  char line[256];
  uint64_t value = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, std::strlen(key)) == 0)
      std::sscanf(line + std::strlen(key), "%" SCNu64, &value);
  std::fclose(f);
  return value * 1024;
}

struct Limit {
  const char *id;
  int resource;
  // The limit is this many bytes above what the process uses of it now.
  uint64_t headroom;
  // The /proc/self/status line that counts the use.
  const char *used;
};

const Limit limit_rows[] = {
    // ulimit -d: the report stays under the room the data limit leaves.
    {"data_limit", RLIMIT_DATA, 128u << 20, "VmData:"},
    // ulimit -v: the same for the address space.
    {"address_space_limit", RLIMIT_AS, 128u << 20, "VmSize:"},
};

class FreeMemoryLimited : public unit::SortState, public testing::WithParamInterface<Limit> {};

TEST_P(FreeMemoryLimited, ReportUnderLimit) {
  const Limit &row = GetParam();
  int pipe_fd[2];
  ASSERT_EQ(pipe(pipe_fd), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fd[0]);
    uint64_t used = proc_field("/proc/self/status", row.used);
    uint64_t reply[2] = {used + row.headroom, 0};
    struct rlimit limit = {static_cast<rlim_t>(reply[0]), static_cast<rlim_t>(reply[0])};
    if (setrlimit(row.resource, &limit) != 0)
      _exit(2);
    reply[1] = dos_free_memory();
    _exit(write(pipe_fd[1], reply, sizeof reply) == sizeof reply ? 0 : 3);
  }
  close(pipe_fd[1]);
  uint64_t reply[2] = {0, 0};
  ssize_t got = read(pipe_fd[0], reply, sizeof reply);
  close(pipe_fd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof reply));
  EXPECT_GT(reply[1], 0u) << "no memory reported under a limit of " << reply[0];
  EXPECT_LT(reply[1], row.headroom) << "more reported than the limit leaves";
}

INSTANTIATE_TEST_SUITE_P(Table, FreeMemoryLimited, testing::ValuesIn(limit_rows),
                         unit::RowId());

class FreeMemory : public unit::SortState {};

// Without a limit the report is positive and at most half of the memory
// the kernel says is available.
TEST_F(FreeMemory, HalfOfAvailable) {
  uint64_t report = dos_free_memory();
  uint64_t available = proc_field("/proc/meminfo", "MemAvailable:");
  ASSERT_GT(available, 0u) << "no MemAvailable in /proc/meminfo";
  EXPECT_GT(report, 0u);
  EXPECT_LE(report, available / 2);
}

}  // namespace
