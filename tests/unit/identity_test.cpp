// SPDX-License-Identifier: MIT
// identity_test.cpp: a file opened by name in another process of a job
// must be the file the first one measured (the input) or made (the
// result). A parallel file system gives every node the file's own inode,
// size and times, but each node's kernel numbers its mounts as it likes:
// the device number counts only on the node where the identity was
// taken. Each row takes a real file's identity, changes one field of it
// as another node or another state of the file would show it, and opens
// the file against it on this node and as another node would.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/placement.h"
#include "unit.h"

namespace {

enum Field { NOTHING, DEVICE, INODE, SIZE, MODIFIED_S, MODIFIED_NS, CHANGED_S, CHANGED_NS };

struct Opening {
  const char *id;
  Field changed;  // the field of the identity that differs from the file's
  // Whether the input is opened against it on the same node and on
  // another, and the same for the result.
  bool input_same_node, input_other_node;
  bool result_same_node, result_other_node;
};

const std::vector<Opening> &opening_rows() {
  static const std::vector<Opening> rows = {
      // The file as it was measured opens anywhere.
      {"unchanged", NOTHING, true, true, true, true},
      // Under one kernel another device is another file system, so another
      // file; on another node it is only another number for the same mount.
      {"device_differs", DEVICE, false, true, false, true},
      // Another inode is another file, a replacement, on any node.
      {"inode_differs", INODE, false, false, false, false},
      // A changed size is a rewritten input; the result's maker lengthens
      // it after taking its identity, so its size is not asked.
      {"size_differs", SIZE, false, false, true, true},
      // A rewrite moves the modification time on; the result's times are
      // its maker's to move.
      {"mtime_seconds_differ", MODIFIED_S, false, false, true, true},
      {"mtime_nanoseconds_differ", MODIFIED_NS, false, false, true, true},
      // A rewrite that sets the modification time back still moves the
      // change time.
      {"ctime_seconds_differ", CHANGED_S, false, false, true, true},
      {"ctime_nanoseconds_differ", CHANGED_NS, false, false, true, true},
  };
  return rows;
}

void change(dos_file_id *id, Field field) {
  switch (field) {
  case NOTHING:
    break;
  case DEVICE:
    id->device += 1;
    break;
  case INODE:
    id->inode += 1;
    break;
  case SIZE:
    id->size += 1;
    break;
  case MODIFIED_S:
    id->modified_s += 1;
    break;
  case MODIFIED_NS:
    id->modified_ns = (id->modified_ns + 1) % 1000000000;
    break;
  case CHANGED_S:
    id->changed_s += 1;
    break;
  case CHANGED_NS:
    id->changed_ns = (id->changed_ns + 1) % 1000000000;
    break;
  }
}

class Identity : public unit::ScratchDir, public testing::WithParamInterface<Opening> {};

TEST_P(Identity, OpensOnlyTheSameFile) {
  const Opening &row = GetParam();
  const char *path = "SHARED.DAT";
  unit::write_whole(path, "records measured by rank 0");
  int fd = open(path, O_RDONLY);
  ASSERT_GE(fd, 0);
  dos_file_id id;
  ASSERT_TRUE(dos_identity_of(fd, &id));
  close(fd);
  change(&id, row.changed);

  for (bool same_node : {true, false}) {
    SCOPED_TRACE(same_node ? "same node" : "other node");
    fd = dos_open_input_as(path, &id, same_node);
    EXPECT_EQ(fd >= 0, same_node ? row.input_same_node : row.input_other_node) << "the input";
    if (fd >= 0)
      close(fd);
    fd = dos_open_fresh(path, &id, same_node);
    EXPECT_EQ(fd >= 0, same_node ? row.result_same_node : row.result_other_node) << "the result";
    if (fd >= 0)
      dos_close_fresh(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Identity, testing::ValuesIn(opening_rows()), unit::RowId());

}  // namespace
