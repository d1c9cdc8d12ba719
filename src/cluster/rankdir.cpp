// SPDX-License-Identifier: MIT
// rankdir.cpp: each rank's own directory, TOLBRIKE-R<rank> under the merge
// directory (several ranks of a node may share -M), where it keeps the
// records it received and the runs of its sort. The directory is private,
// locked against another job there from before the exchange to the end of
// the job, and removed with everything in it at the end or on a stop
// signal. Rank 0 also refuses, at the start, an input or a target that is
// one of the files the ranks write or delete.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cluster/cluster.h"
#include "platform/dos.h"
#include "platform/guard.h"
#include "platform/own_dirs.h"
#include "platform/placement.h"

// A name made from a format in out[0..room-1]; false when it does not fit.
static bool compose(char *out, size_t room, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
static bool compose(char *out, size_t room, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(out, room, format, args);
  va_end(args);
  return length >= 0 && static_cast<size_t>(length) < room;
}

// Whether a name in a rank directory is one this program puts there: the
// received records and the runs of the rank's sort.
static bool ours(const char *name) {
  if (std::strcmp(name, "RECEIVED") == 0 || is_work_name(name))
    return true;
  return is_run_name(name);
}

// The rank directory of `r` as a DOS name; false when it does not fit with
// room for the runs in it, as -M leaves.
static bool rank_dir_of(int r, char *dir, size_t room) {
  char room_test[MAX_NAME + 1];
  return compose(dir, room, "%sTOLBRIKE-R%d", Merge_Dir, r) &&
         compose(room_test, sizeof room_test - RUN_NAME_ROOM, "%s\\", dir);
}

// A failure of the rank directory: its message names the host path.
static int refused(const char *why) {
  char *shown = dos_shown_room(0);
  if (rank_host[0] != '\0')
    dos_show_path(rank_host, shown, DOS_SHOWN_ROOM);
  else
    dos_show_name(rank_dir, false, shown, DOS_SHOWN_ROOM);
  say_why("Cannot use %s as the merge directory: %s.\n", shown, why);
  return EXIT_CANNOT_OPEN;
}

// Takes the directory, made afresh if need be, and its lock. A job that
// ends removes its directory, holding its lock: one that waited for the
// lock then holds a directory that is gone, and makes it afresh.
static int take_rank_dir() {
  // A reason left from before is not this directory's.
  dos_forget_failure();
  if (!rank_dir_of(rank, rank_dir, sizeof rank_dir) ||
      !compose(received_name, sizeof received_name, "%s\\RECEIVED", rank_dir))
    return refused("its path is too long");
  char mapped[PATH_MAX];
  if (dos_map_name(rank_dir, mapped, sizeof mapped) != DOS_NAME_OK ||
      !dos_absolute_path(mapped, rank_host, sizeof rank_host)) {
    rank_host[0] = '\0';
    return refused("its path is too long");
  }
  for (int tries = 0;; tries++) {
    if (dos_take_private_dir(rank_host) != 0)
      return refused(dos_error_text());
    if (guard_lock_directory(rank_dir) == 0 && guard_lock_is_at(rank_dir))
      return EXIT_SORTED;
    if (tries == 100) {
      char *shown = dos_shown_room(0);
      dos_show_path(rank_host, shown, DOS_SHOWN_ROOM);
      say_why("Cannot lock merge directory %s: %s.\n", shown, dos_error_text());
      return EXIT_CANNOT_OPEN;
    }
  }
}

int prepare_rank_dir() {
  // The ranks lock their directories one after another, in rank order:
  // two jobs in one merge directory then never each hold a lock the
  // other waits for; the second waits for the first as a whole.
  int token = 0;
  if (rank > 0)
    MPI_Recv(&token, 1, MPI_INT, rank - 1, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  int status = take_rank_dir();
  if (rank + 1 < ranks)
    MPI_Send(&token, 1, MPI_INT, rank + 1, 0, MPI_COMM_WORLD);
  // A job without --work would clear the work a job with it kept there.
  char job[PATH_MAX + 8];
  std::snprintf(job, sizeof job, "%s/JOB", rank_host);
  if (status == EXIT_SORTED && work_dir[0] == '\0' && dos_host_exists(job)) {
    status = refused("it holds the work of a job started with --work, which --work and --resume go on with");
    // The directory is that job's, not this one's to remove.
    rank_host[0] = '\0';
  }
  if (status == EXIT_SORTED) {
    // The work a job keeps is cleared, or taken up, by settle_work.
    if (work_dir[0] == '\0')
      dos_clear_dir(rank_host, ours);
    guard_remember_dir(rank_host);
    guard_catch_signals();
  }
  return agree(status);
}

void remove_rank_dir() {
  if (rank_host[0] == '\0' || !guard_lock_is_at(rank_dir))
    return;
  dos_remove_dir(rank_host, ours);
  guard_forget_dir(rank_host);
}

// A rank directory as a message shows it.
static const char *shown_dir(const char *dir, char *shown, size_t room) {
  dos_show_name(dir, false, shown, room);
  return shown;
}

// One name's refusal: `what` is "Input" or "Target".
static void refuse_if_own(const char *dos, const char *what) {
  char *name = dos_shown_room(0);
  char *found = dos_shown_room(1);
  char host[PATH_MAX], dir[MAX_NAME + 1];
  dos_show_name(dos, false, name, DOS_SHOWN_ROOM);
  bool mapped = dos_map_name(dos, host, sizeof host) == DOS_NAME_OK;
  for (int r = 0; r < ranks; r++) {
    if (!rank_dir_of(r, dir, sizeof dir))
      continue;
    // The ranks take these directories for their own, empty them and
    // remove them: nothing of the user's may stand in one.
    if (mapped && dos_in_directory(dos, dir))
      fail(EXIT_CANNOT_OPEN, "%s file %s lies in the directory %s of the sort's temporary files.\n", what,
           name, shown_dir(dir, found, DOS_SHOWN_ROOM));
    char dir_host[PATH_MAX];
    if (dos_map_name(dir, dir_host, sizeof dir_host) == DOS_NAME_OK &&
        dos_same_as_host_entry(dos, dir_host, ours, found, DOS_SHOWN_ROOM))
      fail(EXIT_CANNOT_OPEN, "%s file %s is the temporary file %s of the sort.\n", what, name, found);
  }
  char target_dir[PATH_MAX];
  directory_of(dos_target_host(), target_dir);
  if (dos_same_as_host_entry(dos, target_dir, is_cluster_result, found, DOS_SHOWN_ROOM))
    fail(EXIT_CANNOT_OPEN, "%s file %s is the temporary file %s of the sort.\n", what, name, found);
  if (parts_dir[0] != '\0' && dos_same_as_host_entry(dos, parts_dir, is_part_name, found, DOS_SHOWN_ROOM))
    fail(EXIT_CANNOT_OPEN, "%s file %s is the part %s of an earlier sort, which this one replaces.\n",
         what, name, found);
}

void refuse_long_names() {
  char *name = dos_shown_room(0);
  if (!result_name_fits()) {
    dos_show_name(Target_Name, false, name, DOS_SHOWN_ROOM);
    fail_why(EXIT_CANNOT_OPEN, "Cannot create target file %s: its path is too long.\n", name);
  }
  char dir[MAX_NAME + 1], mapped[PATH_MAX], host[PATH_MAX], whole[2 * PATH_MAX];
  bool fits = rank_dir_of(ranks - 1, dir, sizeof dir) && dos_map_name(dir, mapped, sizeof mapped) == DOS_NAME_OK &&
              dos_absolute_path(mapped, host, sizeof host) &&
              static_cast<size_t>(std::snprintf(whole, sizeof whole, "%s/", host)) + RUN_NAME_ROOM < PATH_MAX;
  if (!fits) {
    if (dos_map_name(Merge_Dir[0] != '\0' ? Merge_Dir : ".", mapped, sizeof mapped) == DOS_NAME_OK)
      std::snprintf(whole, sizeof whole, "%s/TOLBRIKE-R%d", mapped, ranks - 1);
    dos_note_failure(ENAMETOOLONG, whole);
    if (Merge_Dir[0] != '\0')
      dos_show_name(Merge_Dir, false, name, DOS_SHOWN_ROOM);
    fail_why(EXIT_CANNOT_OPEN, "Cannot use %s as the merge directory: its path is too long.\n",
             Merge_Dir[0] != '\0' ? name : "(the current directory)");
  }
}

void refuse_own_files() {
  refuse_if_own(File_Name, "Input");
  refuse_if_own(Target_Name, "Target");
}
