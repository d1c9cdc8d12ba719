// SPDX-License-Identifier: MIT
// parts.cpp: --parts DIR, the result as one part a rank instead of one
// file, and a manifest that names the parts with their counts and the
// splitters that cut them. Rank 0 resolves DIR once, in its own working
// directory, and every rank uses that absolute path. Each job writes a set
// of its own: part.TAG.NNNNN for each rank in the order of the ranks, TAG
// six random characters of this job's, each part created exclusively,
// given its bits and flushed. Rank 0 then writes the manifest under a fresh
// name, flushes it and renames it over the old one, and only then removes
// the parts of earlier sets. At every moment, a power cut included, the
// manifest names a complete set: the old one until the rename, the new one
// after it. Nothing is ever written through a name that someone could have
// planted.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "platform/dos.h"
#include "platform/own_dirs.h"
#include "platform/placement.h"

// The characters of a set's tag, as the fresh names of the platform have them.
static const char TAG_LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The number of a part's name, part.NNNNN or part.TAG.NNNNN (five digits
// or more, TAG six letters or digits); -1 for any other name.
static int part_number(const char *name) {
  if (std::strncmp(name, "part.", 5) != 0)
    return -1;
  const char *number = name + 5;
  if (std::strlen(number) > 7 && number[6] == '.' && std::strspn(number, TAG_LETTERS) == 6)
    number += 7;
  if (std::strlen(number) < 5 || std::strspn(number, "0123456789") != std::strlen(number))
    return -1;
  return std::atoi(number);
}

bool is_part_name(const char *name) {
  return std::strcmp(name, "manifest") == 0 || std::strncmp(name, ".manifest.", 10) == 0 ||
         std::strncmp(name, ".part.", 6) == 0 || part_number(name) >= 0;
}

int make_parts_dir(char *host, size_t room) {
  char *shown = dos_shown_room(0);
  dos_show_host(parts_dir, shown, DOS_SHOWN_ROOM);
  if (!dos_absolute_path(parts_dir, host, room) || std::strlen(host) + 32 >= PATH_MAX) {
    say("Cannot create the parts directory %s: its path is too long.\n", shown);
    return EXIT_CANNOT_OPEN;
  }
  if (dos_make_dir(host) != 0) {
    say_why("Cannot create the parts directory %s: %s.\n", shown, dos_error_text());
    return EXIT_CANNOT_OPEN;
  }
  return -1;
}

// This job's tag, and the start of its parts' names, "part.TAG.".
static char set_tag[7];
static char set_prefix[16];

// A file of the parts' kind that is not this job's: an earlier set's part,
// an old manifest's leftover, a staged file of a job that was killed.
static bool not_this_set(const char *name) {
  return std::strcmp(name, "manifest") != 0 && is_part_name(name) &&
         std::strncmp(name, set_prefix, std::strlen(set_prefix)) != 0;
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
    std::snprintf(line, sizeof line, "part %d %s%05d %lld %lld\n", r, set_prefix, r,
                  static_cast<long long>(first), static_cast<long long>(counts[r]));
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

// Rank 0 writes the manifest into the file staged for it, once the parts'
// names are on the disk, flushes it and renames it over the old one: 0, or
// 4 after its message. *renamed says whether it took the manifest's name,
// and so whether the new set is the one named.
static int write_manifest(int fd, const char *staged, const std::vector<int64_t> &counts, bool *renamed) {
  char manifest[PATH_MAX + 32];
  std::snprintf(manifest, sizeof manifest, "%s/manifest", parts_dir);
  std::string text = manifest_text(counts);
  *renamed = false;
  int placed = -1;
  if (dos_write_fd_at(fd, text.data(), text.size(), 0) == 0 && dos_flush_dir(parts_dir) == 0)
    placed = dos_place_fresh(fd, staged, manifest);
  *renamed = placed >= 0;
  if (placed != 0) {
    say_why("Could not write data to temporary merge files.  Aborting sort.\n");
    return EXIT_WRITE_FAILED;
  }
  return EXIT_SORTED;
}

// Rank 0, before its manifest names the set: every part of it lies in the
// directory as rank 0 sees it, whole. A directory that each node has on
// its own disk holds there rank 0's part alone: a manifest naming the
// others would name files no reader of it finds, and the earlier set it
// replaces would go. 0, or 3 after the message naming the first part it
// cannot see.
static int parts_seen(const std::vector<int64_t> &counts) {
  for (int r = 0; r < ranks; r++) {
    char part[PATH_MAX + 32];
    std::snprintf(part, sizeof part, "%s/%s%05d", parts_dir, set_prefix, r);
    if (dos_host_size(part) != counts[static_cast<size_t>(r)] * record_length) {
      char *shown = dos_shown_room(0);
      dos_show_path(part, shown, DOS_SHOWN_ROOM);
      say("Cannot find part %s whole as rank 0 sees it: --parts needs a directory that every rank shares.\n",
          shown);
      return EXIT_CANNOT_OPEN;
    }
  }
  return EXIT_SORTED;
}

int write_parts() {
  char staged[PATH_MAX + 32], part[PATH_MAX + 32], name[64];
  int status = EXIT_SORTED, manifest_fd = -1, fd = -1;
  part[0] = '\0';
  if (rank == 0) {
    manifest_fd = dos_create_fresh(parts_dir, ".manifest.", staged, sizeof staged);
    if (manifest_fd < 0) {
      say_why("Cannot open temporary file.\n");
      status = EXIT_CANNOT_OPEN;
    } else {
      std::memcpy(set_tag, staged + std::strlen(staged) - 6, 7);
    }
  }
  MPI_Bcast(&status, 1, MPI_INT, 0, MPI_COMM_WORLD);
  MPI_Bcast(set_tag, sizeof set_tag, MPI_CHAR, 0, MPI_COMM_WORLD);
  std::snprintf(set_prefix, sizeof set_prefix, "part.%s.", set_tag);
  std::snprintf(name, sizeof name, "%s%05d", set_prefix, rank);
  if (status == EXIT_SORTED && (fd = dos_create_named(parts_dir, name, part, sizeof part)) < 0) {
    say_why("Cannot open temporary file.\n");
    status = EXIT_CANNOT_OPEN;
  } else if (status == EXIT_SORTED) {
    status = write_slice(fd, 0);
    if (status == EXIT_SORTED && dos_finish_fresh(fd, part) != 0) {
      say_why("Could not write data to temporary merge files.  Aborting sort.\n");
      status = EXIT_WRITE_FAILED;
    }
  }
  if (fd >= 0)
    dos_close_fresh(fd);
  status = agree(status);

  std::vector<int64_t> counts(ranks);
  MPI_Gather(&received, 1, MPI_INT64_T, counts.data(), 1, MPI_INT64_T, 0, MPI_COMM_WORLD);
  // From here a manifest may name this rank's part, which then must stay
  // whatever stops the job; every rank lets go of its part before rank 0
  // renames the manifest.
  if (status == EXIT_SORTED)
    dos_keep_file(part);
  MPI_Barrier(MPI_COMM_WORLD);
  int renamed = 0;
  if (rank == 0 && status == EXIT_SORTED) {
    // Parts of an input that changed meanwhile are no sort of it: no
    // manifest names them.
    int state = dos_input_state();
    if (state != DOS_INPUT_SAME) {
      status = refuse_changed_input(state);
    } else if ((status = parts_seen(counts)) != EXIT_SORTED) {
      // The earlier set stays named.
    } else {
      bool took_name;
      status = write_manifest(manifest_fd, staged, counts, &took_name);
      renamed = took_name;
      if (took_name)
        dos_clear_dir(parts_dir, not_this_set);
    }
  }
  if (manifest_fd >= 0) {
    dos_close_fresh(manifest_fd);
    if (!renamed)
      dos_remove_host(staged);
  }
  int outcome[2] = {status, renamed};
  MPI_Bcast(outcome, 2, MPI_INT, 0, MPI_COMM_WORLD);
  // A set that no manifest names is of no use.
  if (!outcome[1] && fd >= 0)
    dos_remove_host(part);
  return outcome[0];
}
