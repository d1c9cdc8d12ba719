// SPDX-License-Identifier: MIT
// result.cpp: one result of all the ranks. Rank 0 makes it beside the
// target before the exchange, as long as the input, under a fresh name of
// its own; every other rank opens that very file (by name, but only where
// it is the file rank 0 made). Once the ranks have sorted, each writes its
// slice at its place and flushes it, and rank 0 places the result over the
// target with the program's own placement, in its order of calls: the
// same checks of the input, the same owner and bits given and flushed
// before the rename, the same rename and flush of the directory. The target is not touched before. With --parts each rank
// writes its range as a part of its own instead (parts.cpp).

#include <cstring>

#include "cluster/cluster.h"
#include "platform/dos.h"
#include "platform/own_dirs.h"
#include "platform/placement.h"

// The result's stem; the platform adds six random characters.
static const char RESULT_STEM[] = ".TOLBRIKE-cluster.";

// The result's absolute host path, the same on every rank, and the file as
// rank 0 made it.
static char result_host[PATH_MAX];
static dos_file_id result_id;
// The place of this rank's slice in the result, in records.
static int64_t slice_first;
// The result, open for writing on every rank once made; -1 before, and
// after rank 0 has handed its descriptor to the placement.
static int result_fd = -1;
// Rank 0: the result was made, and so is rank 0's to remove on a failure;
// and it was placed, or stays where it is and was named, and is not.
static bool result_made, result_kept;

bool is_cluster_result(const char *name) {
  return std::strncmp(name, RESULT_STEM, sizeof RESULT_STEM - 1) == 0;
}

bool result_name_fits() {
  char dir[PATH_MAX], absolute[PATH_MAX], whole[2 * PATH_MAX];
  directory_of(dos_target_host(), dir);
  bool fits = dos_absolute_path(dir, absolute, sizeof absolute) &&
              std::snprintf(whole, sizeof whole, "%s/%sXXXXXX", absolute, RESULT_STEM) < PATH_MAX;
  // The directory's path is what leaves no room for the name.
  if (!fits)
    dos_note_failure(ENAMETOOLONG, dir);
  return fits;
}

int make_result() {
  int status = EXIT_SORTED;
  if (rank == 0) {
    char dir[PATH_MAX], absolute[PATH_MAX];
    directory_of(dos_target_host(), dir);
    if (dos_absolute_path(dir, absolute, sizeof absolute))
      result_fd = dos_create_fresh(absolute, RESULT_STEM, result_host, sizeof result_host);
    result_made = result_fd >= 0;
    if (!result_made || !dos_identity_of(result_fd, &result_id)) {
      say_why("Cannot open temporary file.\n");
      status = EXIT_CANNOT_OPEN;
    } else if (!dos_extend_fd(result_fd, input_records * record_length)) {
      say_why("Could not write data to temporary merge files.  Aborting sort.\n");
      status = EXIT_WRITE_FAILED;
    }
  }
  MPI_Bcast(&status, 1, MPI_INT, 0, MPI_COMM_WORLD);
  MPI_Bcast(result_host, sizeof result_host, MPI_CHAR, 0, MPI_COMM_WORLD);
  MPI_Bcast(&result_id, sizeof result_id, MPI_BYTE, 0, MPI_COMM_WORLD);
  if (status == EXIT_SORTED && rank != 0 &&
      (result_fd = dos_open_fresh(result_host, &result_id, on_rank_0_node)) < 0) {
    say_why("Cannot open temporary file.\n");
    status = EXIT_CANNOT_OPEN;
  }
  return agree(status);
}

// Every rank writes its slice; rank 0 places the whole once all are
// written. As tolbrike does, the result is flushed to the disk before it
// takes the target's name, each rank its own writes, which on a shared
// file system only it can flush.
static int write_one_result() {
  int status = write_slice(result_fd, slice_first * record_length);
  // A rank's writes are all in, closed, before rank 0 renames the result:
  // a shared file system shows another client what was written once it
  // is closed.
  if (rank != 0) {
    dos_close_fresh(result_fd);
    result_fd = -1;
  }
  status = agree(status);
  if (rank == 0 && status == EXIT_SORTED) {
    int fd = result_fd;
    result_fd = -1;
    status = place_result_file(fd, result_host);
    result_kept = status == EXIT_SORTED || status == EXIT_NOT_PLACED;
  }
  MPI_Bcast(&status, 1, MPI_INT, 0, MPI_COMM_WORLD);
  return status;
}

void drop_result() {
  if (result_fd >= 0)
    dos_close_fresh(result_fd);
  result_fd = -1;
  if (rank == 0 && result_made && !result_kept)
    dos_remove_host(result_host);
}

// Rank 0 tells how the phases went: the slowest rank's time in each, and
// how evenly the records were spread.
static void report(int64_t largest) {
  double times[5] = {read_seconds, sample_seconds, exchange_seconds, sort_seconds, write_seconds};
  double slowest[5];
  MPI_Reduce(times, slowest, 5, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
  if (!report_phases)
    return;
  double mean = static_cast<double>(input_records) / ranks;
  std::fprintf(stderr,
               "tolbrike-cluster: %lld records on %d ranks: read %.2f s, sample %.2f s, exchange %.2f s, "
               "sort %.2f s, write %.2f s; balance %.3f (largest rank %lld records, mean %.0f)\n",
               static_cast<long long>(input_records), ranks, slowest[0], slowest[1], slowest[2], slowest[3],
               slowest[4],
               mean > 0 ? static_cast<double>(largest) / mean : 1.0, static_cast<long long>(largest), mean);
}

int write_out() {
  double started = MPI_Wtime();
  slice_first = 0;
  MPI_Exscan(&received, &slice_first, 1, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
  if (rank == 0)
    slice_first = 0;
  int64_t largest = 0;
  MPI_Reduce(&received, &largest, 1, MPI_INT64_T, MPI_MAX, 0, MPI_COMM_WORLD);
  int status = parts_dir[0] != '\0' ? write_parts() : write_one_result();
  write_seconds = MPI_Wtime() - started;
  account_seconds(PHASE_WRITE, write_seconds);
  report(largest);
  return status;
}
