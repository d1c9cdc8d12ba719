// SPDX-License-Identifier: MIT
// place_test.cpp: the result placement. place_result renames the last run
// over the target, which is never deleted first; across file systems (the
// scratch directory on the disk, a second one in /dev/shm) the rename fails
// and the run is copied in the process instead, unless a name holds a
// character a command interpreter would read as its own. A result that
// cannot be placed stays in its run, private, the target is as it was, the
// user is told where the records are by a path a shell can take, and the
// status is 7.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/placement.h"
#include "platform/platform.h"
#include "unit.h"

namespace {

const char RECORDS[] = "sorted records";

struct Placing {
  const char *id;
  // The target's name; a leading '@' stands for the directory in /dev/shm.
  std::string target;
  // What stands at the target's name before: nothing, a file of that
  // mode, or a directory holding a file.
  enum { NONE, FILE, DIRECTORY } before;
  unsigned old_mode;
  // The directory the run lies in, "" for the scratch directory itself.
  std::string run_dir;
  short suppress;
  int status;
  // For a placed result, the target's permission bits afterwards.
  unsigned mode;
};

const std::string NOT_PLACED = " Tolbrike - Error occurred while renaming files.\n";

const std::vector<Placing> &placing_rows() {
  static const std::vector<Placing> rows = {
      // The rename replaces the old target, which lends the result its mode.
      {"rename_replaces_target", "OUT.DAT", Placing::FILE, 0640, "", 0, 0, 0640},
      // A new target gets the mode of a new file under the umask.
      {"rename_new_target", "OUT.DAT", Placing::NONE, 0, "", 0, 0, 0640},
      // A private target stays private.
      {"rename_keeps_private_mode", "OUT.DAT", Placing::FILE, 0600, "", 0, 0, 0600},
      // The target is found regardless of case and replaced, not joined by a second file.
      {"rename_case_insensitive_target", "out.dat", Placing::FILE, 0604, "", 0, 0, 0604},
      // Across file systems the run is copied, then deleted.
      {"copy_across_devices", "@OUT.DAT", Placing::FILE, 0640, "", 0, 0, 0640},
      // The same onto a new target.
      {"copy_across_devices_new_target", "@OUT.DAT", Placing::NONE, 0, "", 0, 0, 0640},
      // A blank in the target keeps the name from the copy.
      {"no_copy_blank_in_target", "@OUT FILE.DAT", Placing::NONE, 0, "", 0, 7, 0},
      // A tab in the target.
      {"no_copy_tab_in_target", "@OUT\tFILE.DAT", Placing::NONE, 0, "", 0, 7, 0},
      // A less-than sign in the target.
      {"no_copy_less_in_target", "@OUT<FILE.DAT", Placing::NONE, 0, "", 0, 7, 0},
      // A greater-than sign in the target.
      {"no_copy_greater_in_target", "@OUT>FILE.DAT", Placing::NONE, 0, "", 0, 7, 0},
      // A vertical bar in the target.
      {"no_copy_bar_in_target", "@OUT|FILE.DAT", Placing::NONE, 0, "", 0, 7, 0},
      // -S silences the message; the status stays 7.
      {"no_copy_bar_suppressed", "@OUT|FILE.DAT", Placing::NONE, 0, "", 1, 7, 0},
      // A blank in the run's own name keeps it from the copy as well.
      {"no_copy_blank_in_run_name", "@OUT.DAT", Placing::NONE, 0, "MY DIR", 0, 7, 0},
      // A refused copy leaves an existing target as it was: it is never
      // deleted before the result stands in its place.
      {"no_copy_keeps_old_target", "@OUT|FILE.DAT", Placing::FILE, 0644, "", 0, 7, 0},
      // The same when the run's name is the one that keeps it from the copy.
      {"no_copy_run_name_keeps_old_target", "@OUT.DAT", Placing::FILE, 0644, "MY DIR", 0, 7, 0},
      // A non-empty directory cannot be replaced: the run stays.
      {"target_is_directory", "TDIR", Placing::DIRECTORY, 0, "", 0, 7, 0},
      // A target whose directory is missing: neither rename nor copy can place it.
      {"target_directory_missing", "NODIR\\OUT.DAT", Placing::NONE, 0, "", 0, 7, 0},
  };
  return rows;
}

class Placement : public unit::ScratchDir, public testing::WithParamInterface<Placing> {
protected:
  void SetUp() override {
    unit::ScratchDir::SetUp();
    char pattern[] = "/dev/shm/tolbrike-unit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr) << "no /dev/shm to place across devices";
    shm_ = pattern;
    saved_umask_ = dos_umask;
    dos_umask = 027;
  }

  void TearDown() override {
    dos_umask = saved_umask_;
    std::error_code ignored;
    if (!shm_.empty())
      std::filesystem::remove_all(shm_, ignored);
    unit::ScratchDir::TearDown();
  }

  std::string shm_;
  mode_t saved_umask_ = 0;
};

TEST_P(Placement, Outcome) {
  const Placing &row = GetParam();
  std::string target = row.target[0] == '@' ? shm_ + "/" + row.target.substr(1) : row.target;
  std::string target_host = target;
  for (char &c : target_host)
    if (c == '\\')
      c = '/';
  switch (row.before) {
  case Placing::NONE:
    break;
  case Placing::FILE:
    unit::write_whole(target_host, "old target, longer than the result");
    ASSERT_EQ(chmod(target_host.c_str(), row.old_mode), 0);
    break;
  case Placing::DIRECTORY:
    ASSERT_EQ(mkdir(target_host.c_str(), 0755), 0);
    unit::write_whole(target_host + "/inside", "x");
    break;
  }
  std::string run_dos = "TOLBRIKE.003", run_host = "TOLBRIKE.003";
  if (!row.run_dir.empty()) {
    ASSERT_EQ(mkdir(row.run_dir.c_str(), 0755), 0);
    run_dos = row.run_dir + "\\TOLBRIKE.003";
    run_host = row.run_dir + "/TOLBRIKE.003";
  }
  unit::write_whole(run_host, RECORDS);
  ASSERT_EQ(chmod(run_host.c_str(), 0600), 0);
  // The names reach the placement upper-cased, as the command line leaves them.
  std::string target_name = target;
  if (row.target[0] != '@')
    for (char &c : target_name)
      if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
  std::strcpy(Target_Name, target_name.c_str());
  Suppress = row.suppress;
  ASSERT_EQ(dos_pin_target(Target_Name), DOS_NAME_OK);

  testing::internal::CaptureStdout();
  int status = place_result(run_dos.c_str());
  std::string printed = testing::internal::GetCapturedStdout();

  EXPECT_EQ(status, row.status);
  if (row.status == 0) {
    EXPECT_EQ(printed, "");
    EXPECT_EQ(unit::read_whole(target_host), RECORDS);
    EXPECT_EQ(unit::mode_of(target_host), row.mode);
    EXPECT_FALSE(unit::exists(run_host)) << "the run is left behind";
    // Nothing but the target in its directory: no second case variant, no
    // copy left half-way.
    std::string dir = std::filesystem::path(target_host).parent_path().string();
    EXPECT_EQ(unit::listing(dir.empty() ? "." : dir),
              std::vector<std::string>{std::filesystem::path(target_host).filename().string()});
  } else {
    // The message names the run from the root, quoted where a shell needs it.
    std::string run_path = std::filesystem::current_path().string() + "/" + run_host;
    if (run_path.find(' ') != std::string::npos)
      run_path = "'" + run_path + "'";
    std::string expected = NOT_PLACED + "The sorted records are in " + run_path + ".\n";
    EXPECT_EQ(printed, row.suppress ? "" : expected);
    EXPECT_EQ(unit::read_whole(run_host), RECORDS) << "the run did not keep the records";
    EXPECT_EQ(unit::mode_of(run_host), 0600u) << "the run left behind is not private";
    switch (row.before) {
    case Placing::NONE:
      EXPECT_FALSE(unit::exists(target_host));
      break;
    case Placing::FILE:
      EXPECT_EQ(unit::read_whole(target_host), "old target, longer than the result");
      EXPECT_EQ(unit::mode_of(target_host), row.old_mode);
      break;
    case Placing::DIRECTORY:
      EXPECT_EQ(unit::read_whole(target_host + "/inside"), "x");
      break;
    }
    std::vector<std::string> left = unit::listing(shm_);
    if (row.before == Placing::FILE)
      left.erase(std::remove(left.begin(), left.end(), row.target.substr(1)), left.end());
    EXPECT_EQ(left, std::vector<std::string>{}) << "a copy was left behind";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Placement, testing::ValuesIn(placing_rows()),
                         unit::RowId());

}  // namespace
