// SPDX-License-Identifier: MIT
// reasons_test.cpp: the system's reason that follows a message about a
// file. The platform layer keeps the first failing call's errno and host
// path until a message takes it or a step that a message may follow
// begins; a failed read that comes after a failed write takes its place,
// as the read's message takes the place of the write's. The quoted path
// and the text of the errno are what the line on standard error shows.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/platform.h"
#include "unit.h"

namespace {

// One failure noted: by a call on a path, a read or a write on a
// descriptor tied to a path.
struct Noted {
  enum { PATH, READ, WRITE } how;
  int error;
  const char *host;
};

struct Kept {
  const char *id;
  std::vector<Noted> noted;
  // The line's path and reason; "" for no line.
  std::string path, reason;
};

const std::vector<Kept> &kept_rows() {
  static const std::vector<Kept> rows = {
      // Nothing failed: no line.
      {"none", {}, "", ""},
      // A failure with no errno, or no path, names nothing.
      {"no_errno", {{Noted::PATH, 0, "A.DAT"}}, "", ""},
      // The first failure is kept: what fails after it is its consequence.
      {"first_kept", {{Noted::PATH, ENOENT, "A.DAT"}, {Noted::PATH, EACCES, "B.DAT"}},
       "A.DAT", "No such file or directory"},
      // Another thread's write into the same full disk does not displace it.
      {"write_then_write", {{Noted::WRITE, ENOSPC, "TOLBRIKE.003"}, {Noted::WRITE, EFBIG, "TOLBRIKE.004"}},
       "TOLBRIKE.003", "No space left on device"},
      // A read that fails after a write ends the sort with its message.
      {"write_then_read", {{Noted::WRITE, ENOSPC, "TOLBRIKE.003"}, {Noted::READ, EIO, "data.bin"}},
       "data.bin", "Input/output error"},
      // A write after a read does not: the read's message is the one.
      {"read_then_write", {{Noted::READ, EIO, "data.bin"}, {Noted::WRITE, ENOSPC, "TOLBRIKE.003"}},
       "data.bin", "Input/output error"},
      // A path a shell would split is quoted, as the messages quote it.
      {"quoted", {{Noted::PATH, ENOENT, "my data.bin"}}, "'my data.bin'", "No such file or directory"},
  };
  return rows;
}

class ReasonKept : public testing::TestWithParam<Kept> {
protected:
  void TearDown() override { dos_forget_failure(); }
};

TEST_P(ReasonKept, Row) {
  const Kept &row = GetParam();
  dos_forget_failure();
  // A descriptor of its own for each failure on one, tied to its path.
  std::vector<int> fds;
  for (const Noted &n : row.noted) {
    if (n.how == Noted::PATH) {
      note_failure(n.error, n.host);
      continue;
    }
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    name_descriptor(fd, n.host);
    if (n.how == Noted::READ)
      note_failure_at(n.error, fd);
    else
      note_write_failure_at(n.error, fd);
  }
  char path[DOS_SHOWN_ROOM];
  const char *reason = nullptr;
  bool told = dos_take_failure(path, sizeof path, &reason);
  EXPECT_EQ(told, !row.path.empty());
  if (told) {
    EXPECT_EQ(path, row.path);
    EXPECT_EQ(reason, row.reason);
  }
  // Taken, it is gone.
  EXPECT_FALSE(dos_take_failure(path, sizeof path, &reason));
  for (int fd : fds) {
    unname_descriptor(fd);
    close(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ReasonKept, testing::ValuesIn(kept_rows()), unit::RowId());

// A step that a message may follow forgets a reason left from before: a
// run created after a failure that no message told names no stale file.
TEST(ReasonForgotten, NewStepForgets) {
  note_failure(ENOENT, "OLD.DAT");
  FILE *f = dos_open_read("/dev/null");
  ASSERT_NE(f, nullptr);
  dos_close(f);
  char path[DOS_SHOWN_ROOM];
  const char *reason = nullptr;
  EXPECT_FALSE(dos_take_failure(path, sizeof path, &reason));
}

// A descriptor untied from its path names nothing any more.
TEST(ReasonForgotten, UnnamedDescriptorNamesNothing) {
  dos_forget_failure();
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  name_descriptor(fd, "TOLBRIKE.000");
  unname_descriptor(fd);
  note_write_failure_at(ENOSPC, fd);
  close(fd);
  char path[DOS_SHOWN_ROOM];
  const char *reason = nullptr;
  EXPECT_FALSE(dos_take_failure(path, sizeof path, &reason));
}

}  // namespace
