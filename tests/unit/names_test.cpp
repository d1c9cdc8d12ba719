// SPDX-License-Identifier: MIT
// names_test.cpp: DOS names on the Linux file system. dos_map_name drops a
// drive prefix, turns backslashes into slashes and finds each component in
// its directory regardless of case, preferring the exact spelling; several
// spellings and no exact one is ambiguous. The result placement maps the
// target once and keeps to that path.
#include <climits>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/placement.h"
#include "unit.h"

namespace {

struct Mapping {
  const char *id;
  std::string dos;
  int state;
  // The host path, for a mapped name; '@' stands for the scratch directory.
  std::string host;
};

const std::vector<Mapping> &mapping_rows() {
  static const std::vector<Mapping> rows = {
      // The one spelling that matches ignoring case is found.
      {"case_insensitive", "MIXED.DAT", DOS_NAME_OK, "mixed.Dat"},
      // The exact spelling wins over another that matches ignoring case.
      {"exact_preferred", "BOTH.TXT", DOS_NAME_OK, "BOTH.TXT"},
      // The exact spelling wins even where the rest would be ambiguous.
      {"exact_among_variants", "data.dat", DOS_NAME_OK, "data.dat"},
      // Two spellings and no exact one: ambiguous.
      {"ambiguous", "DATA.DAT", DOS_NAME_AMBIGUOUS, ""},
      // A name that does not exist is kept as given, for a new file.
      {"missing_kept", "NEW.DAT", DOS_NAME_OK, "NEW.DAT"},
      // A drive prefix is dropped.
      {"drive_prefix", "C:MIXED.DAT", DOS_NAME_OK, "mixed.Dat"},
      // A small drive letter is dropped as well.
      {"drive_prefix_small", "c:MIXED.DAT", DOS_NAME_OK, "mixed.Dat"},
      // A drive alone is the current directory.
      {"drive_alone", "D:", DOS_NAME_OK, "."},
      // An empty name is the current directory.
      {"empty", "", DOS_NAME_OK, "."},
      // A drive and a backslash are the root.
      {"drive_root", "D:\\", DOS_NAME_OK, "/"},
      // Backslashes become slashes, each component found in its directory.
      {"backslashes", "SUB\\F.DAT", DOS_NAME_OK, "sub/f.dat"},
      // A run of separators counts as one.
      {"double_backslash", "SUB\\\\F.DAT", DOS_NAME_OK, "sub/f.dat"},
      // A trailing separator adds nothing.
      {"trailing_backslash", "SUB\\", DOS_NAME_OK, "sub"},
      // A missing directory is kept, and so is everything under it.
      {"missing_directory", "NOPE\\X.DAT", DOS_NAME_OK, "NOPE/X.DAT"},
      // Dot components are kept and resolved through.
      {"dot_components", ".\\SUB\\..\\MIXED.DAT", DOS_NAME_OK, "./sub/../mixed.Dat"},
      // Nested: the exact B is taken in A, then C.DAT found in a/B.
      {"nested_exact_directory", "A\\B\\C.DAT", DOS_NAME_OK, "a/B/C.dat"},
      // Nested, as typed in small letters: the other directory and file.
      {"nested_small_letters", "a\\b\\c.dat", DOS_NAME_OK, "a/b/c.dat"},
      // Nested with slashes and mixed case.
      {"nested_mixed", "A/b/C.DAT", DOS_NAME_OK, "a/b/c.dat"},
      // An ambiguous directory in the middle of a path.
      {"nested_ambiguous_directory", "X\\AB\\F", DOS_NAME_AMBIGUOUS, ""},
      // An absolute path with a drive, in upper case, found in the scratch directory.
      {"absolute_with_drive", "C:@\\SUB\\F.DAT", DOS_NAME_OK, "@/sub/f.dat"},
      // A component longer than a file name may be.
      {"component_too_long", std::string(NAME_MAX + 1, 'N'), DOS_NAME_TOO_LONG, ""},
      // A path longer than a host path may be.
      {"path_too_long", [] {
         std::string s;
         for (int k = 0; k < PATH_MAX / 200 + 1; k++)
           s += std::string(200, 'P') + "\\";
         return s;
       }(),
       DOS_NAME_TOO_LONG, ""},
  };
  return rows;
}

class NameMapping : public unit::ScratchDir, public testing::WithParamInterface<Mapping> {
protected:
  void SetUp() override {
    unit::ScratchDir::SetUp();
    for (const char *f : {"mixed.Dat", "Both.txt", "BOTH.TXT", "Data.dat", "data.dat"})
      unit::write_whole(f, f);
    for (const char *d : {"sub", "a", "a/b", "a/B", "x", "x/Ab", "x/aB"}) {
      ASSERT_EQ(mkdir(d, 0755), 0);
    }
    for (const char *f : {"sub/f.dat", "a/b/c.dat", "a/B/C.dat", "x/Ab/F", "x/aB/F"})
      unit::write_whole(f, f);
  }

  // The scratch directory as DOS would name it: backslashes, upper case.
  std::string dos_dir() const {
    std::string s = dir_;
    for (char &c : s) {
      if (c == '/')
        c = '\\';
      else if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
  }
};

std::string replace_at(std::string s, const std::string &with) {
  size_t at = s.find('@');
  if (at != std::string::npos)
    s.replace(at, 1, with);
  return s;
}

TEST_P(NameMapping, Host) {
  const Mapping &row = GetParam();
  std::string dos = replace_at(row.dos, dos_dir());
  std::vector<char> host(PATH_MAX, '\0');
  EXPECT_EQ(dos_map_name(dos.c_str(), host.data(), host.size()), row.state);
  EXPECT_EQ(dos_name_state(dos.c_str()), row.state);
  if (row.state == DOS_NAME_OK) {
    EXPECT_EQ(std::string(host.data()), replace_at(row.host, dir_));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, NameMapping, testing::ValuesIn(mapping_rows()),
                         unit::RowId());

// How a message shows a name: the host path it maps to, quoted where a
// shell would read it otherwise, and from the root where a user is to
// paste it ('@' stands for the scratch directory).
struct Showing {
  const char *id;
  std::string dos;
  bool absolute;
  std::string shown;
};

const std::vector<Showing> &showing_rows() {
  static const std::vector<Showing> rows = {
      // A plain name is shown as the file is named on the disk.
      {"plain", "MIXED.DAT", false, "mixed.Dat"},
      // From the root: the current directory before it.
      {"absolute", "MIXED.DAT", true, "@/mixed.Dat"},
      // The current directory itself.
      {"current_directory", "", true, "@"},
      // A blank calls for quotes.
      {"blank_quoted", "MY FILE", false, "'MY FILE'"},
      // A quote in the name is closed, escaped and opened again.
      {"quote_escaped", "IT'S", false, "'IT'\\''S'"},
      // A shell's own characters call for quotes too.
      {"dollar_quoted", "$HOME", false, "'$HOME'"},
      // A name that cannot be mapped is shown as given, with slashes.
      {"ambiguous_as_given", "D:X\\AB\\F", false, "X/AB/F"},
  };
  return rows;
}

class NameShowing : public unit::ScratchDir, public testing::WithParamInterface<Showing> {
protected:
  void SetUp() override {
    unit::ScratchDir::SetUp();
    unit::write_whole("mixed.Dat", "x");
    ASSERT_EQ(mkdir("x", 0755), 0);
    ASSERT_EQ(mkdir("x/Ab", 0755), 0);
    ASSERT_EQ(mkdir("x/aB", 0755), 0);
  }
};

TEST_P(NameShowing, Shown) {
  const Showing &row = GetParam();
  std::vector<char> shown(DOS_SHOWN_ROOM, '\0');
  dos_show_name(row.dos.c_str(), row.absolute, shown.data(), shown.size());
  EXPECT_EQ(std::string(shown.data()), replace_at(row.shown, dir_));
}

INSTANTIATE_TEST_SUITE_P(Table, NameShowing, testing::ValuesIn(showing_rows()), unit::RowId());

class NameRoom : public unit::ScratchDir {};

// The host path must fit the room given, its terminating zero included.
TEST_F(NameRoom, RoomForHostPath) {
  unit::write_whole("mixed.Dat", "x");
  char host[16];
  EXPECT_EQ(dos_map_name("MIXED.DAT", host, 10), DOS_NAME_OK);
  EXPECT_STREQ(host, "mixed.Dat");
  EXPECT_EQ(dos_map_name("MIXED.DAT", host, 9), DOS_NAME_TOO_LONG);
}

class PinnedTarget : public unit::ScratchDir {};

// The target is mapped once: when another spelling of it appears during
// the sort, the rename still goes to the path pinned at first, and the
// other file is left alone.
TEST_F(PinnedTarget, RenameUsesPinnedPath) {
  unit::write_whole("out.dat", "old");
  unit::write_whole("TOLBRIKE.001", "result");
  ASSERT_EQ(dos_pin_target("OUT.DAT"), DOS_NAME_OK);
  unit::write_whole("Out.Dat", "someone else's");
  ASSERT_EQ(dos_ready_result("TOLBRIKE.001"), DOS_READY);
  ASSERT_EQ(dos_rename_result(), DOS_RENAMED);
  EXPECT_EQ(unit::read_whole("out.dat"), "result");
  EXPECT_EQ(unit::read_whole("Out.Dat"), "someone else's");
  EXPECT_FALSE(unit::exists("TOLBRIKE.001"));
}

// A target that did not exist is created under its name as given, in upper case.
TEST_F(PinnedTarget, NewTargetUpperCase) {
  unit::write_whole("TOLBRIKE.001", "result");
  ASSERT_EQ(dos_pin_target("NEW.DAT"), DOS_NAME_OK);
  ASSERT_EQ(dos_ready_result("TOLBRIKE.001"), DOS_READY);
  ASSERT_EQ(dos_rename_result(), DOS_RENAMED);
  EXPECT_EQ(unit::listing(), std::vector<std::string>{"NEW.DAT"});
}

// An ambiguous target is not pinned at all.
TEST_F(PinnedTarget, AmbiguousRefused) {
  unit::write_whole("Data.dat", "1");
  unit::write_whole("data.DAT", "2");
  EXPECT_EQ(dos_pin_target("DATA.DAT"), DOS_NAME_AMBIGUOUS);
}

}  // namespace
