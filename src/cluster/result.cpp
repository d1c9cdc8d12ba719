// result.cpp: a rank's own directory under -M, the sort of what it
// received, and the result. The sort is the program's own, from its
// start-up to its placement, on the rank's received file; its records are
// then written, without their positions, at the rank's place in one result
// beside the target, which rank 0 renames over the target once every rank
// has written and flushed its slice. The target is not touched before. With
// --parts each rank writes its range as a part of its own instead, and
// rank 0 a manifest of them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cluster/cluster.h"
#include "platform/dos.h"
#include "platform/guard.h"
#include "platform/platform.h"

// The rank directory's host path.
static char rank_host[PATH_MAX];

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

// Whether a name in a rank directory is one this program puts there.
static bool ours(const char *name) {
  if (std::strcmp(name, "RECEIVED") == 0 || std::strcmp(name, "SORTED") == 0 ||
      std::strncmp(name, ".TOLBRIKE-copy.", 15) == 0)
    return true;
  if (std::strncmp(name, "TOLBRIKE.", 9) != 0 || name[9] == '\0')
    return false;
  for (const char *p = name + 9; *p; p++)
    if (*p < '0' || *p > '9')
      return false;
  return true;
}

// Removes what this program left in the rank directory: a job that was
// killed leaves its received file and runs behind, for the next to clear.
static void clear_rank_dir() {
  DIR *dir = opendir(rank_host);
  if (dir == nullptr)
    return;
  while (dirent *entry = readdir(dir)) {
    if (!ours(entry->d_name))
      continue;
    char path[PATH_MAX];
    if (compose(path, sizeof path, "%s/%s", rank_host, entry->d_name))
      unlink(path);
  }
  closedir(dir);
}

// TOLBRIKE-R<rank> under the merge directory, this rank's alone (several
// ranks of a node may share -M), locked against another job there.
void prepare_rank_dir() {
  // The names must leave room for the runs in the directory, as -M does.
  char room_test[MAX_NAME + 1];
  if (!compose(rank_dir, sizeof rank_dir, "%sTOLBRIKE-R%d", Merge_Dir, rank) ||
      !compose(received_name, sizeof received_name, "%s\\RECEIVED", rank_dir) ||
      !compose(sorted_name, sizeof sorted_name, "%s\\SORTED", rank_dir) ||
      !compose(room_test, sizeof room_test - RUN_NAME_ROOM, "%s\\", rank_dir) ||
      dos_map_name(rank_dir, rank_host, sizeof rank_host) != DOS_NAME_OK)
    fail(EXIT_CANNOT_OPEN, "Cannot use %s as the merge directory: its path is too long.\n", rank_dir);
  // The ranks lock their directories one after another, in rank order:
  // two jobs in one merge directory then never each hold a lock the
  // other waits for; the second waits for the first as a whole.
  int token = 0;
  if (rank > 0)
    MPI_Recv(&token, 1, MPI_INT, rank - 1, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  // A job that ends removes its directory, holding its lock: one that
  // waited for the lock then holds a directory that is gone, and makes it
  // afresh.
  for (int tries = 0;; tries++) {
    struct stat st;
    if (mkdir(rank_host, 0700) != 0 &&
        (errno != EEXIST || lstat(rank_host, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()))
      fail(EXIT_CANNOT_OPEN, "Cannot use %s as the merge directory: %s.\n", rank_host,
           errno == EEXIST ? "a file of that name is in the way" : std::strerror(errno));
    if (guard_lock_directory(rank_dir) == 0 && guard_lock_is_at(rank_dir))
      break;
    if (tries == 100)
      fail(EXIT_CANNOT_OPEN, "Cannot lock merge directory %s: %s.\n", rank_host, dos_error_text());
  }
  if (rank + 1 < ranks)
    MPI_Send(&token, 1, MPI_INT, rank + 1, 0, MPI_COMM_WORLD);
  clear_rank_dir();
  guard_catch_signals();
}

// Every rank ends a failed step with the worst status of any, after
// removing its own files.
static int agree(int status) {
  MPI_Allreduce(MPI_IN_PLACE, &status, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  return status;
}

static void remove_rank_dir() {
  clear_rank_dir();
  rmdir(rank_host);
}

int sort_received() {
  double started = MPI_Wtime();
  std::snprintf(File_Name, sizeof File_Name, "%s", received_name);
  std::snprintf(Target_Name, sizeof Target_Name, "%s", sorted_name);
  compose(Merge_Dir, sizeof Merge_Dir, "%s\\", rank_dir);
  // The ranks of a node share its memory and its CPUs.
  dos_share_memory(node_ranks);
  int status = sort_records(rank_choices);
  // The sort held the stop signals back while it placed its result; the
  // job goes on, and a signal must still end it cleanly. The sorted file
  // is removed then too.
  char host[PATH_MAX];
  if (dos_map_name(sorted_name, host, sizeof host) == DOS_NAME_OK)
    guard_remember(host);
  guard_let_signals_in();
  if (dos_map_name(received_name, host, sizeof host) == DOS_NAME_OK)
    unlink(host);
  status = agree(status);
  if (status != EXIT_SORTED)
    remove_rank_dir();
  sort_seconds = MPI_Wtime() - started;
  return status;
}

// Writes the rank's sorted records, their positions dropped, to `fd` from
// byte `offset` on: 0, 5 when the sorted file cannot be read, 4 when a
// write fails. With `flush`, flushes what it wrote to the disk: each rank
// its own writes, which on a shared file system only it can flush.
static int write_slice(int fd, int64_t offset, bool flush) {
  FILE *in = dos_open_read(sorted_name);
  if (in == nullptr)
    return EXIT_READ_FAILED;
  constexpr size_t CHUNK = 4 << 20;
  size_t records = std::max<size_t>(1, CHUNK / tagged_length);
  std::vector<unsigned char> tagged(records * tagged_length), plain(records * record_length);
  int status = EXIT_SORTED;
  int64_t done = 0;
  while (status == EXIT_SORTED) {
    size_t got = dos_read(tagged.data(), tagged_length, records, in);
    if (std::ferror(in)) {
      status = EXIT_READ_FAILED;
      break;
    }
    if (got == 0)
      break;
    for (size_t k = 0; k < got; k++)
      std::memcpy(&plain[k * record_length], &tagged[k * tagged_length], record_length);
    size_t bytes = got * record_length;
    for (size_t put = 0; put < bytes;) {
      ssize_t wrote = pwrite(fd, plain.data() + put, bytes - put, static_cast<off_t>(offset + done + put));
      if (wrote < 0 && errno == EINTR)
        continue;
      if (wrote <= 0) {
        status = EXIT_WRITE_FAILED;
        break;
      }
      put += static_cast<size_t>(wrote);
    }
    done += static_cast<int64_t>(bytes);
  }
  dos_close(in);
  if (status == EXIT_SORTED && done != received * record_length)
    status = EXIT_READ_FAILED;
  if (status == EXIT_SORTED && flush && fsync(fd) != 0)
    status = EXIT_WRITE_FAILED;
  return status;
}

// Creates a file afresh under `host`, for this process to fill; a stop
// signal removes it. -1 when it cannot be.
static int create_fresh(const char *host) {
  unlink(host);
  int fd = open(host, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0)
    guard_remember(host);
  return fd;
}

static void sync_directory(const char *path) {
  char dir[PATH_MAX];
  std::snprintf(dir, sizeof dir, "%s", path);
  char *slash = std::strrchr(dir, '/');
  if (slash == nullptr)
    std::strcpy(dir, ".");
  else if (slash == dir)
    dir[1] = '\0';
  else
    *slash = '\0';
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// A new file of the user's gets what the umask leaves of 0666.
static void give_new_bits(int fd) {
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
}

// Gives the result the bits and owner of the target it replaces, or those
// of a new file.
static void give_target_bits(int fd) {
  struct stat old;
  if (stat(target_host, &old) != 0) {
    give_new_bits(fd);
    return;
  }
  if (fchown(fd, old.st_uid, old.st_gid) != 0) {
    // Only root may give a file away; the bits still follow.
  }
  fchmod(fd, old.st_mode & 07777);
}

// A rank's failure: its message goes out (unless -S), each rank its own,
// and the status comes back.
static int failed_with(int status, const char *message) {
  say("%s", message);
  return status;
}

// The input as rank 0 found it at the start.
static struct stat input_at_start;

void remember_input_at_start() {
  stat(input_host, &input_at_start);
}

static bool input_unchanged() {
  struct stat now;
  return stat(input_host, &now) == 0 && now.st_dev == input_at_start.st_dev &&
         now.st_ino == input_at_start.st_ino && now.st_size == input_at_start.st_size &&
         now.st_mtim.tv_sec == input_at_start.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == input_at_start.st_mtim.tv_nsec;
}

// Rank 0's end when the input changed while it was sorted.
static int input_changed() {
  say("Input file %s changed while it was sorted.\n", input_host);
  return EXIT_READ_FAILED;
}

// One result: rank 0 makes it as long as the input beside the target,
// every rank writes its slice, and rank 0 renames it over the target.
static int write_one_result() {
  int status = EXIT_SORTED;
  int fd = -1;
  // As tolbrike does, the result is flushed to the disk before it takes
  // the place of a file: with nothing under the target's name no record
  // can be lost if the power fails, and the flush, a second or more a
  // gigabyte, is not needed.
  int target_there = 0;
  if (rank == 0) {
    struct stat st;
    target_there = stat(target_host, &st) == 0;
    const char *slash = std::strrchr(target_host, '/');
    int dir_length = static_cast<int>(slash - target_host);
    if (!compose(result_host, sizeof result_host, "%.*s/.TOLBRIKE-cluster.%s", dir_length, target_host,
                 slash + 1))
      status = failed_with(EXIT_CANNOT_OPEN, "Cannot open temporary file.\n");
    else if ((fd = create_fresh(result_host)) < 0 ||
             ftruncate(fd, static_cast<off_t>(input_records * record_length)) != 0)
      status = failed_with(EXIT_WRITE_FAILED, "Could not write data to temporary merge files.  Aborting sort.\n");
  }
  MPI_Bcast(&status, 1, MPI_INT, 0, MPI_COMM_WORLD);
  MPI_Bcast(&target_there, 1, MPI_INT, 0, MPI_COMM_WORLD);
  MPI_Bcast(result_host, sizeof result_host, MPI_CHAR, 0, MPI_COMM_WORLD);
  if (status == EXIT_SORTED && rank != 0 && (fd = open(result_host, O_WRONLY | O_CLOEXEC)) < 0)
    status = failed_with(EXIT_CANNOT_OPEN, "Cannot open temporary file.\n");
  if (status == EXIT_SORTED) {
    status = write_slice(fd, slice_first * record_length, target_there != 0);
    if (status == EXIT_WRITE_FAILED)
      failed_with(status, "Could not write data to temporary merge files.  Aborting sort.\n");
    else if (status == EXIT_READ_FAILED)
      failed_with(status, "Merge - Cannot read from data file.\n");
  }
  status = agree(status);
  if (rank == 0 && status == EXIT_SORTED) {
    // The result takes the target's place only for the input as it was.
    if (!input_unchanged()) {
      status = input_changed();
    } else {
      give_target_bits(fd);
      guard_hold_signals();
      if (target_there && fsync(fd) != 0) {
        status = failed_with(EXIT_WRITE_FAILED, "Could not write data to temporary merge files.  Aborting sort.\n");
      } else if (rename(result_host, target_host) != 0) {
        // As tolbrike does, the sorted records stay where they are, and
        // the user is told where.
        status = EXIT_NOT_PLACED;
        guard_forget(result_host);
        say(" Tolbrike - Error occurred while renaming files.\nThe sorted records are in %s.\n", result_host);
      } else {
        guard_forget(result_host);
        sync_directory(target_host);
      }
    }
  }
  if (fd >= 0)
    close(fd);
  if (rank == 0 && status != EXIT_SORTED && status != EXIT_NOT_PLACED) {
    unlink(result_host);
    guard_forget(result_host);
  }
  MPI_Bcast(&status, 1, MPI_INT, 0, MPI_COMM_WORLD);
  return status;
}

// Parts of an earlier job of more ranks are not this job's: part.NNNNN
// from `first` on goes.
static void remove_parts_from(int first) {
  DIR *dir = opendir(parts_dir);
  if (dir == nullptr)
    return;
  while (dirent *entry = readdir(dir)) {
    const char *name = entry->d_name;
    char path[PATH_MAX];
    if (std::strncmp(name, "part.", 5) == 0 && std::strlen(name) >= 10 &&
        std::strspn(name + 5, "0123456789") == std::strlen(name + 5) && std::atoi(name + 5) >= first &&
        compose(path, sizeof path, "%s/%s", parts_dir, name))
      unlink(path);
  }
  closedir(dir);
}

// Parts: part.NNNNN a rank, in the order of the ranks, and a manifest that
// names them with their counts and the splitters that cut them. The
// manifest is written last, so a set of parts it names is complete; an old
// manifest goes first.
static int write_parts() {
  char part[PATH_MAX], staged[PATH_MAX], manifest[PATH_MAX], staged_manifest[PATH_MAX];
  // --parts leaves room for these names.
  compose(part, sizeof part, "%s/part.%05d", parts_dir, rank);
  compose(staged, sizeof staged, "%s/.part.%05d.tmp", parts_dir, rank);
  compose(manifest, sizeof manifest, "%s/manifest", parts_dir);
  compose(staged_manifest, sizeof staged_manifest, "%s/.manifest.tmp", parts_dir);
  if (rank == 0)
    unlink(manifest);
  MPI_Barrier(MPI_COMM_WORLD);
  int status = EXIT_SORTED;
  int fd = create_fresh(staged);
  if (fd < 0)
    status = failed_with(EXIT_CANNOT_OPEN, "Cannot open temporary file.\n");
  else
    status = write_slice(fd, 0, true);
  if (fd >= 0) {
    give_new_bits(fd);
    close(fd);
  }
  status = agree(status);
  if (status == EXIT_SORTED && rename(staged, part) != 0)
    status = failed_with(EXIT_NOT_PLACED, " Tolbrike - Error occurred while renaming files.\n");
  guard_forget(staged);
  if (status != EXIT_SORTED)
    unlink(staged);
  status = agree(status);

  std::vector<int64_t> counts(ranks);
  MPI_Gather(&received, 1, MPI_INT64_T, counts.data(), 1, MPI_INT64_T, 0, MPI_COMM_WORLD);
  // Parts of an input that changed meanwhile are no sort of it: no
  // manifest names them.
  if (rank == 0 && status == EXIT_SORTED && !input_unchanged())
    status = input_changed();
  if (rank == 0 && status == EXIT_SORTED) {
    remove_parts_from(ranks);
    FILE *out = std::fopen(staged_manifest, "w");
    if (out != nullptr) {
      std::fprintf(out, "tolbrike-cluster parts %s\nrecord_length %d\nrecords %lld\nparts %d\n",
                   TOLBRIKE_VERSION, record_length, static_cast<long long>(input_records), ranks);
      int64_t first = 0;
      for (int r = 0; r < ranks; r++) {
        std::fprintf(out, "part %d part.%05d %lld %lld\n", r, r, static_cast<long long>(first),
                     static_cast<long long>(counts[r]));
        first += counts[r];
      }
      // A splitter: the first record (by the keys, then the input
      // position) that the part after it holds, as hexadecimal bytes.
      for (int s = 1; s < ranks; s++) {
        const unsigned char *t = &splitters[static_cast<size_t>(s - 1) * tagged_length];
        uint64_t position = 0;
        for (int b = 0; b < TAG_BYTES; b++)
          position = position << 8 | t[record_length + b];
        std::fprintf(out, "splitter %d %llu ", s, static_cast<unsigned long long>(position));
        for (int b = 0; b < record_length; b++)
          std::fprintf(out, "%02x", t[b]);
        std::fprintf(out, "\n");
      }
    }
    if (out == nullptr || std::fflush(out) != 0 || fsync(fileno(out)) != 0 || std::fclose(out) != 0 ||
        rename(staged_manifest, manifest) != 0) {
      unlink(staged_manifest);
      status = failed_with(EXIT_WRITE_FAILED, "Could not write data to temporary merge files.  Aborting sort.\n");
    } else {
      sync_directory(manifest);
    }
  }
  MPI_Bcast(&status, 1, MPI_INT, 0, MPI_COMM_WORLD);
  return status;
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

int write_result() {
  double started = MPI_Wtime();
  slice_first = 0;
  MPI_Exscan(&received, &slice_first, 1, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
  if (rank == 0)
    slice_first = 0;
  int64_t largest = 0;
  MPI_Reduce(&received, &largest, 1, MPI_INT64_T, MPI_MAX, 0, MPI_COMM_WORLD);
  int status = parts_dir[0] != '\0' ? write_parts() : write_one_result();
  remove_rank_dir();
  write_seconds = MPI_Wtime() - started;
  report(largest);
  return status;
}
