// parts.cpp: --parts DIR, the result as one part a rank instead of one
// file: part.NNNNN for each rank in the order of the ranks, and a manifest
// that names them with their counts and the splitters that cut them. Rank
// 0 resolves DIR once, in its own working directory, and every rank uses
// that absolute path. Each part is written under a fresh name of its own
// and renamed into place once complete and flushed; the manifest is written
// last the same way, so a set of parts it names is complete. Nothing is
// ever written through a name that someone could have planted.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "platform/dos.h"

// The number of a part's name, part.NNNNN (five digits or more); -1 for
// any other name.
static int part_number(const char *name) {
  if (std::strncmp(name, "part.", 5) != 0 || std::strlen(name) < 10 ||
      std::strspn(name + 5, "0123456789") != std::strlen(name + 5))
    return -1;
  return std::atoi(name + 5);
}

bool is_part_name(const char *name) {
  return std::strcmp(name, "manifest") == 0 || std::strncmp(name, ".manifest.", 10) == 0 ||
         std::strncmp(name, ".part.", 6) == 0 || part_number(name) >= 0;
}

int make_parts_dir(char *host, size_t room) {
  if (!dos_absolute_path(parts_dir, host, room) || std::strlen(host) + 32 >= PATH_MAX) {
    say("Cannot create the parts directory %s: its path is too long.\n", parts_dir);
    return EXIT_CANNOT_OPEN;
  }
  if (dos_make_dir(host) != 0) {
    say("Cannot create the parts directory %s: %s.\n", parts_dir, dos_error_text());
    return EXIT_CANNOT_OPEN;
  }
  return -1;
}

// Parts of an earlier job of more ranks are not this job's: part.NNNNN
// from `ranks` on goes.
static int first_foreign_part;

static bool foreign_part(const char *name) {
  return part_number(name) >= first_foreign_part;
}

// The manifest's text: the parts with their first record and count, and
// the splitters, each the first record (by the keys, then the input
// position) that the part after it holds, as hexadecimal bytes.
static std::string manifest_text(const std::vector<int64_t> &counts) {
  std::string text;
  char line[256];
  std::snprintf(line, sizeof line, "tolbrike-cluster parts %s\nrecord_length %d\nrecords %lld\nparts %d\n",
                TOLBRIKE_VERSION, record_length, static_cast<long long>(input_records), ranks);
  text += line;
  int64_t first = 0;
  for (int r = 0; r < ranks; r++) {
    std::snprintf(line, sizeof line, "part %d part.%05d %lld %lld\n", r, r, static_cast<long long>(first),
                  static_cast<long long>(counts[r]));
    text += line;
    first += counts[r];
  }
  for (int s = 1; s < ranks; s++) {
    const unsigned char *t = &splitters[static_cast<size_t>(s - 1) * tagged_length];
    uint64_t position = 0;
    for (int b = 0; b < TAG_BYTES; b++)
      position = position << 8 | t[record_length + b];
    std::snprintf(line, sizeof line, "splitter %d %llu ", s, static_cast<unsigned long long>(position));
    text += line;
    for (int b = 0; b < record_length; b++) {
      std::snprintf(line, sizeof line, "%02x", t[b]);
      text += line;
    }
    text += "\n";
  }
  return text;
}

// Rank 0 writes the manifest under a fresh name, flushes it and renames
// it over the old one.
static int write_manifest(const std::vector<int64_t> &counts) {
  char staged[PATH_MAX + 32], manifest[PATH_MAX + 32];
  std::snprintf(manifest, sizeof manifest, "%s/manifest", parts_dir);
  std::string text = manifest_text(counts);
  int fd = dos_create_fresh(parts_dir, ".manifest.", staged, sizeof staged);
  bool written = fd >= 0 && dos_write_fd_at(fd, text.data(), text.size(), 0) == 0 && dos_flush(fd) == 0 &&
                 dos_place_fresh(fd, staged, manifest) == 0;
  if (fd >= 0)
    close(fd);
  if (!written) {
    if (fd >= 0)
      dos_remove_host(staged);
    say("Could not write data to temporary merge files.  Aborting sort.\n");
    return EXIT_WRITE_FAILED;
  }
  return EXIT_SORTED;
}

int write_parts() {
  char part[PATH_MAX + 32], staged[PATH_MAX + 32], stem[32], manifest[PATH_MAX + 32];
  std::snprintf(part, sizeof part, "%s/part.%05d", parts_dir, rank);
  std::snprintf(stem, sizeof stem, ".part.%05d.", rank);
  std::snprintf(manifest, sizeof manifest, "%s/manifest", parts_dir);
  if (rank == 0)
    dos_remove_host(manifest);
  MPI_Barrier(MPI_COMM_WORLD);
  int status = EXIT_SORTED;
  int fd = dos_create_fresh(parts_dir, stem, staged, sizeof staged);
  if (fd < 0) {
    say("Cannot open temporary file.\n");
    status = EXIT_CANNOT_OPEN;
  } else {
    status = write_slice(fd, 0, true);
  }
  status = agree(status);
  if (status == EXIT_SORTED && dos_place_fresh(fd, staged, part) != 0) {
    say(" Tolbrike - Error occurred while renaming files.\n");
    status = EXIT_NOT_PLACED;
  }
  if (fd >= 0) {
    close(fd);
    if (status != EXIT_SORTED)
      dos_remove_host(staged);
  }
  status = agree(status);

  std::vector<int64_t> counts(ranks);
  MPI_Gather(&received, 1, MPI_INT64_T, counts.data(), 1, MPI_INT64_T, 0, MPI_COMM_WORLD);
  // Parts of an input that changed meanwhile are no sort of it: no
  // manifest names them.
  if (rank == 0 && status == EXIT_SORTED) {
    int state = dos_input_state();
    if (state != DOS_INPUT_SAME)
      status = refuse_changed_input(state);
  }
  if (rank == 0 && status == EXIT_SORTED) {
    first_foreign_part = ranks;
    dos_clear_dir(parts_dir, foreign_part);
    status = write_manifest(counts);
  }
  MPI_Bcast(&status, 1, MPI_INT, 0, MPI_COMM_WORLD);
  return status;
}
