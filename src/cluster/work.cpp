// SPDX-License-Identifier: MIT
// work.cpp: the work a rank keeps with --work DIR, so that a job stopped
// part of the way (a scheduler's kill, a lost node) can be started again
// with the same command line and --resume, and go on from the last phase
// every rank finished. Each rank keeps, in its directory under DIR:
//
//   JOB          what the job is: the program's version, the ranks, the
//                rank, the record length and keys, the input and the
//                target or parts by host path, and the input as rank 0
//                measured it (inode, size, modification and change time)
//   SPLITTERS    the splitters, and SPLIT.OK, its record
//   RECEIVED     the records the exchange brought, and RECEIVED.OK
//   the run its sort left, and SORTED.OK
//
// JOB also holds the job's own identity, random, made at its first start
// and kept across its resumes; a record names that identity and its rank,
// and holds the bytes, the records and a checksum of its file, and is
// written after the file is closed, under a name of its own, by a rename:
// a record is there whole or not at all, and one whose file is not as it
// says is no record. Nothing is flushed to the disk for them: after a
// power failure the checksum finds a file that did not reach it, and the
// phase is done again. A resumed job reuses a phase only where it finds
// the same JOB, the same input, and every rank's record of it, of this
// job and this rank: the exchange brings records from every rank to every
// rank, so it is done again on every rank unless every rank kept its
// share, the shares add up to the input, and every record a rank kept
// falls in its range of the splitters (work copied back by hand into the
// wrong rank's directory is no share of it); a rank's own sort is done
// again only on a rank that did not keep its sorted run.
#include <algorithm>
#include <climits>
#include <random>
#include <cstdlib>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "platform/dos.h"
#include "platform/guard.h"
#include "platform/own_dirs.h"
#include "platform/placement.h"

// The files of a rank's work, besides RECEIVED and the runs; NEW is a
// record or the splitters on their way to their names.
static const char JOB[] = "JOB", SPLITTERS[] = "SPLITTERS", SPLIT_OK[] = "SPLIT.OK",
                  RECEIVED_OK[] = "RECEIVED.OK", SORTED_OK[] = "SORTED.OK", NEW[] = "NEW";

bool is_work_name(const char *name) {
  for (const char *own : {JOB, SPLITTERS, SPLIT_OK, RECEIVED_OK, SORTED_OK, NEW})
    if (std::strcmp(name, own) == 0)
      return true;
  return false;
}

// ---- The checksum ----

// A 64-bit checksum of a file's bytes in four lanes of eight bytes, each
// multiplied and rotated in, as fast as the page cache gives the bytes;
// the lanes and the length are mixed at the end. Not a defence against a
// hand that forges a file, which could as well forge its record: a check
// that the bytes are the ones written.
struct checksum {
  uint64_t lane[4] = {0x9E3779B185EBCA87ULL, 0xC2B2AE3D27D4EB4FULL, 0x165667B19E3779F9ULL,
                      0x27D4EB2F165667C5ULL};
  uint64_t bytes = 0;
};

static uint64_t turn(uint64_t v, uint64_t w) {
  v += w * 0xC2B2AE3D27D4EB4FULL;
  v = (v << 31) | (v >> 33);
  return v * 0x9E3779B185EBCA87ULL;
}

// Adds n bytes; every piece but the last must be a multiple of 32 bytes.
static void add_bytes(checksum *c, const unsigned char *p, size_t n) {
  size_t whole = n / 32 * 32;
  for (size_t k = 0; k < whole; k += 32)
    for (int l = 0; l < 4; l++) {
      uint64_t w;
      std::memcpy(&w, p + k + 8 * l, 8);
      c->lane[l] = turn(c->lane[l], w);
    }
  if (whole < n) {
    unsigned char tail[32] = {};
    std::memcpy(tail, p + whole, n - whole);
    for (int l = 0; l < 4; l++) {
      uint64_t w;
      std::memcpy(&w, tail + 8 * l, 8);
      c->lane[l] = turn(c->lane[l], w);
    }
  }
  c->bytes += n;
}

static uint64_t sum_of(const checksum &c) {
  uint64_t h = c.bytes * 0x165667B19E3779F9ULL;
  for (uint64_t v : c.lane) {
    h ^= turn(0, v);
    h = h * 0x9E3779B185EBCA87ULL + 0x85EBCA77C2B2AE63ULL;
  }
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 32);
}

// The checksum and length of a file; false when it cannot be read.
static bool file_sum(const char *host, int64_t *bytes, uint64_t *sum) {
  int fd = dos_open_host(host);
  if (fd < 0)
    return false;
  static std::vector<unsigned char> buffer(1 << 20);
  checksum c;
  bool ok = true;
  // Each piece but the last is a whole megabyte, however the reads come.
  for (bool end = false; !end && ok;) {
    size_t held = 0;
    while (held < buffer.size()) {
      int64_t got = dos_read_fd(fd, buffer.data() + held, buffer.size() - held);
      if (got <= 0) {
        ok = got == 0;
        end = true;
        break;
      }
      held += static_cast<size_t>(got);
    }
    add_bytes(&c, buffer.data(), held);
  }
  dos_close_fd(fd);
  *bytes = static_cast<int64_t>(c.bytes);
  *sum = sum_of(c);
  return ok;
}

// What rank 0 says of a job that ends before its work is done: on a stop
// signal, and with --work after a failure too, how to go on. Made before
// any signal can come, since the handler can only write it; empty for
// none.
static char stop_note[PATH_MAX + 256];

// ---- The rank's files ----

// The host path of a file of the rank's directory.
static std::string host_of(const char *name) {
  return std::string(rank_host) + "/" + name;
}

// Writes a small file whole under NEW and renames it to `name`: false,
// with the reason noted, when that fails.
static bool put_file(const char *name, const void *data, size_t bytes) {
  return dos_put_small_file(guard_locked_dir(), rank_host, NEW, name, data, bytes);
}

// The whole of a small file of the rank's directory, or false.
static bool get_file(const char *name, std::string *text) {
  int fd = dos_open_in(guard_locked_dir(), name);
  if (fd < 0)
    return false;
  text->clear();
  char piece[4096];
  int64_t got;
  while ((got = dos_read_fd(fd, piece, sizeof piece)) > 0)
    text->append(piece, static_cast<size_t>(got));
  dos_close_fd(fd);
  return got == 0;
}

// A phase's record: the file it vouches for, by its name in the rank's
// directory, its bytes, its records and their checksum.
struct work_record {
  char file[MAX_NAME + 1];
  int64_t bytes, records;
  uint64_t sum;
};

// The job's identity, 16 hex digits, the same on every rank: made at the
// job's first start, read from rank 0's JOB when it goes on.
static char job_id[17];

static bool put_record(const char *record_name, const work_record &r) {
  char text[MAX_NAME + 160];
  int n = std::snprintf(text, sizeof text,
                        "job %s\nrank %d\nfile %s\nbytes %" PRId64 "\nrecords %" PRId64 "\nsum %016" PRIx64 "\n",
                        job_id, rank, r.file, r.bytes, r.records, r.sum);
  return put_file(record_name, text, static_cast<size_t>(n));
}

// A record read back, and true only where its file is as it says.
static bool valid_record(const char *record_name, work_record *r) {
  std::string text;
  if (!get_file(record_name, &text))
    return false;
  char file[MAX_NAME + 1], job[17];
  long long bytes, records;
  unsigned long long sum;
  int of_rank;
  // Only this job's record, and this rank's: work copied from another
  // rank's directory, or another job's, is no work of this rank.
  if (std::sscanf(text.c_str(), "job %16s rank %d file %255s bytes %lld records %lld sum %llx", job, &of_rank, file,
                  &bytes, &records, &sum) != 6 ||
      std::strcmp(job, job_id) != 0 || of_rank != rank || std::strchr(file, '/') != nullptr || file[0] == '.')
    return false;
  std::snprintf(r->file, sizeof r->file, "%s", file);
  r->bytes = bytes;
  r->records = records;
  r->sum = sum;
  int64_t found_bytes;
  uint64_t found_sum;
  return file_sum(host_of(file).c_str(), &found_bytes, &found_sum) && found_bytes == bytes && found_sum == sum;
}

// The record of a file just written and closed: a file the rank's sort
// made, by its DOS name, which a stop signal then leaves; or one of the
// work's own, by its name in the rank's directory. False after a failure.
static bool record_file(const char *record_name, const char *file, int64_t records) {
  work_record r{};
  char host[PATH_MAX];
  bool made_by_sort = std::strchr(file, '\\') != nullptr;
  if (made_by_sort ? dos_map_name(file, host, sizeof host) != DOS_NAME_OK
                   : std::snprintf(host, sizeof host, "%s/%s", rank_host, file) >= static_cast<int>(sizeof host))
    return false;
  std::snprintf(r.file, sizeof r.file, "%s", std::strrchr(host, '/') + 1);
  if (!file_sum(host, &r.bytes, &r.sum)) {
    dos_note_failure(errno, host);
    return false;
  }
  r.records = records;
  // Left by a stop signal from here on: a file that a signal then leaves
  // without its record is cleared by the job started again.
  if (made_by_sort)
    guard_keep_file(host);
  return put_record(record_name, r);
}

// ---- The job ----

// The phase the job goes on from: the phases every rank finished (SPLIT,
// RECEIVED), and this rank's own (SORTED where its sort was kept).
enum work_phase { WORK_NONE = 0, WORK_SPLIT = 1, WORK_RECEIVED = 2, WORK_SORTED = 3 };
static int job_from = WORK_NONE, rank_from = WORK_NONE;
// The run of the rank's sorted share that its work kept, a DOS name.
static char kept_run[MAX_NAME + 1];

// What the job is, as JOB holds it: the lines of the command line, then
// the input's line.
static std::string job_lines(const char *input_host, const char *target_host) {
  char line[PATH_MAX + 64];
  std::string text = "tolbrike-cluster " TOLBRIKE_VERSION " work\n";
  std::snprintf(line, sizeof line, "ranks %d\nrank %d\nrecord %d\n", ranks, rank, record_length);
  text += line;
  // The keys as the ranks sort on them, the position's own among them.
  for (int k = 0; k < Num_Sort_Fields; k++) {
    std::snprintf(line, sizeof line, "key %c %d %d\n", Sort_Type[k], Sort_Fields[k][0], Sort_Fields[k][1]);
    text += line;
  }
  std::snprintf(line, sizeof line, "input %s\n", input_host);
  text += line;
  if (parts_dir[0] != '\0')
    std::snprintf(line, sizeof line, "parts %s\n", parts_dir);
  else
    std::snprintf(line, sizeof line, "target %s\n", target_host);
  text += line;
  return text;
}

// The input's line: what tells another file, or the same file changed. Not
// its device: a file system shared by the nodes numbers its device on
// each node, and rank 0 of the job started again may run on another.
static std::string input_line(const dos_file_id &id) {
  char line[160];
  std::snprintf(line, sizeof line, "identity %" PRIu64 " %" PRId64 " %" PRId64 ".%09" PRId64 " %" PRId64 ".%09" PRId64 "\n",
                id.inode, id.size, id.modified_s, id.modified_ns, id.changed_s, id.changed_ns);
  return line;
}

// Why a rank cannot use its work directory, the worst first.
enum work_verdict { WORK_USABLE = 0, WORK_STALE = 1, WORK_OTHER_JOB = 2, WORK_INPUT_CHANGED = 3 };

// Whether a name in the rank's directory is one of a job's files.
static bool job_file(const char *name) {
  return is_work_name(name) || std::strcmp(name, "RECEIVED") == 0 || is_run_name(name);
}

// Whether the rank's directory holds anything of a job's work.
static bool holds_work() {
  return dos_dir_holds(rank_host, job_file);
}

// The work directory as messages show it: the parent of rank 0's own.
static const char *shown_work(char *shown) {
  char dir[PATH_MAX], resolved[PATH_MAX];
  // Before the rank's directory is taken, the work directory as the merge
  // directory's name maps.
  if (rank_host[0] != '\0' || dos_map_name(Merge_Dir, dir, sizeof dir) != DOS_NAME_OK)
    directory_of(rank_host, dir);
  dos_show_path(realpath(dir, resolved) != nullptr ? resolved : dir, shown, DOS_SHOWN_ROOM);
  return shown;
}

// This rank's phase, from its records, in order: each counts only after
// the one before it.
static int rank_phase(uint64_t *split_sum, int64_t *kept_received) {
  work_record r{};
  if (!valid_record(SPLIT_OK, &r) || std::strcmp(r.file, SPLITTERS) != 0 ||
      r.bytes != static_cast<int64_t>(ranks - 1) * tagged_length)
    return WORK_NONE;
  *split_sum = r.sum;
  if (valid_record(SORTED_OK, &r)) {
    int length = std::snprintf(kept_run, sizeof kept_run, "%s\\%s", rank_dir, r.file);
    *kept_received = r.records;
    bool whole = length > 0 && static_cast<size_t>(length) < sizeof kept_run;
    return whole && r.bytes == r.records * tagged_length ? WORK_SORTED : WORK_SPLIT;
  }
  if (valid_record(RECEIVED_OK, &r) && std::strcmp(r.file, "RECEIVED") == 0 &&
      r.bytes == r.records * tagged_length) {
    *kept_received = r.records;
    return WORK_RECEIVED;
  }
  return WORK_SPLIT;
}

// The files the job goes on with, and what a stop signal must leave.
static bool kept(const char *name) {
  if (std::strcmp(name, JOB) == 0)
    return true;
  if (job_from >= WORK_SPLIT && (std::strcmp(name, SPLITTERS) == 0 || std::strcmp(name, SPLIT_OK) == 0))
    return true;
  if (rank_from == WORK_RECEIVED && (std::strcmp(name, "RECEIVED") == 0 || std::strcmp(name, RECEIVED_OK) == 0))
    return true;
  if (rank_from == WORK_SORTED) {
    const char *base = std::strrchr(kept_run, '\\') + 1;
    return std::strcmp(name, SORTED_OK) == 0 || std::strcmp(name, base) == 0;
  }
  return false;
}

// Removes what the job does not go on with: the files of unfinished
// phases, and of those the other ranks did not all finish.
static bool not_kept(const char *name) {
  return job_file(name) && !kept(name);
}

// Rank 0 tells what the job goes on from.
static void say_resumed(int sorted_ranks) {
  if (rank != 0 || Suppress)
    return;
  char *shown = dos_shown_room(0);
  shown_work(shown);
  if (job_from == WORK_NONE)
    std::fprintf(stderr, "tolbrike-cluster: no phase of the work in %s was finished; sorting afresh\n", shown);
  else if (job_from == WORK_SPLIT)
    std::fprintf(stderr, "tolbrike-cluster: going on with the work in %s: the splitters are kept\n", shown);
  else
    std::fprintf(stderr,
                 "tolbrike-cluster: going on with the work in %s: the exchange is kept, and the sorted "
                 "shares of %d of %d ranks\n",
                 shown, sorted_ranks, ranks);
}

// Whether every record of the share this rank kept (its sorted run, or
// what it received) falls in its range of the splitters.
static bool shares_own_records() {
  char host[PATH_MAX];
  if (rank_from == WORK_SORTED ? dos_map_name(kept_run, host, sizeof host) != DOS_NAME_OK
                               : std::snprintf(host, sizeof host, "%s/RECEIVED", rank_host) >= static_cast<int>(sizeof host))
    return false;
  int fd = dos_open_host(host);
  if (fd < 0)
    return false;
  std::vector<unsigned char> buffer(static_cast<size_t>(tagged_length) * 4096);
  size_t held = 0;
  bool own = true;
  for (int64_t got; own && (got = dos_read_fd(fd, buffer.data() + held, buffer.size() - held)) != 0;) {
    if (got < 0) {
      own = false;
      break;
    }
    held += static_cast<size_t>(got);
    size_t whole = held / tagged_length * tagged_length;
    for (size_t at = 0; own && at < whole; at += tagged_length)
      own = owner_of(&buffer[at]) == rank;
    std::memmove(buffer.data(), buffer.data() + whole, held - whole);
    held -= whole;
  }
  dos_close_fd(fd);
  return own && held == 0;
}

int settle_work(bool resume, const char *input_host, const char *target_host, const dos_file_id &input) {
  if (work_dir[0] == '\0')
    return EXIT_SORTED;
  std::string wanted = job_lines(input_host, target_host), identity = input_line(input), found;
  int verdict = WORK_USABLE;
  // A JOB that is not whole (a power failure before it reached the disk)
  // describes no job: there is no work to refuse or to go on with.
  bool has_job = get_file(JOB, &found) && found.compare(0, 17, "tolbrike-cluster ") == 0 &&
                 found.find("\nidentity ") != std::string::npos && found.back() == '\n';
  // The work of a job is there only while rank 0 holds its description:
  // a job that placed its result removes rank 0's first, and the work of
  // the other ranks is then what a stop kept them from removing. Without
  // rank 0's share no exchange can be reused, nor anything after it.
  int first_has_job = has_job;
  MPI_Bcast(&first_has_job, 1, MPI_INT, 0, MPI_COMM_WORLD);
  has_job = has_job && first_has_job;
  if (!resume && first_has_job && holds_work())
    verdict = WORK_STALE;
  else if (resume && has_job && found.compare(0, wanted.size(), wanted) != 0)
    verdict = WORK_OTHER_JOB;
  else if (resume && has_job && found.compare(wanted.size(), identity.size(), identity) != 0)
    verdict = WORK_INPUT_CHANGED;
  MPI_Allreduce(MPI_IN_PLACE, &verdict, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  if (verdict != WORK_USABLE) {
    int status = verdict == WORK_INPUT_CHANGED ? EXIT_READ_FAILED : EXIT_CANNOT_OPEN;
    // The work there is another job's, or of an input that changed since:
    // the same command with --resume would be refused again, and the end
    // does not tell the user to run it.
    if (verdict != WORK_STALE)
      stop_note[0] = '\0';
    // A rank directory this job made for nothing goes again; one that
    // holds work stays as it is.
    dos_remove_empty_dir(rank_host);
    if (rank == 0) {
      char *shown = dos_shown_room(0), *input_shown = dos_shown_room(1);
      shown_work(shown);
      dos_show_path(input_host, input_shown, DOS_SHOWN_ROOM);
      if (verdict == WORK_STALE)
        say("Work directory %s holds the work of an earlier job: run the same command with --resume to go "
            "on with it, or remove its TOLBRIKE-R directories.\n", shown);
      else if (verdict == WORK_OTHER_JOB)
        say("Work directory %s holds the work of another job: go on with it by its own command line and "
            "--resume, or remove its TOLBRIKE-R directories.\n", shown);
      else
        say("Input file %s changed since the work in %s was done: remove its TOLBRIKE-R directories to "
            "sort it afresh.\n", input_shown, shown);
    }
    return status;
  }

  // The job's identity: rank 0's JOB's where the job goes on, else a new
  // one; every rank's records must name it.
  std::string own_id = has_job ? found.substr(wanted.size() + identity.size()) : std::string();
  own_id = own_id.size() == 21 && own_id.compare(0, 4, "job ") == 0 ? own_id.substr(4, 16) : std::string();
  if (rank == 0) {
    if (resume && own_id.size() == 16) {
      std::snprintf(job_id, sizeof job_id, "%s", own_id.c_str());
    } else {
      std::random_device random;
      std::snprintf(job_id, sizeof job_id, "%08x%08x", static_cast<unsigned>(random()), static_cast<unsigned>(random()));
    }
  }
  MPI_Bcast(job_id, sizeof job_id, MPI_CHAR, 0, MPI_COMM_WORLD);

  // Every rank's phase, and the job's: the exchange's only where every
  // rank kept its share, the splitters only where every rank kept the same.
  uint64_t split_sum = 0;
  int64_t kept_received = 0;
  rank_from = has_job && resume ? rank_phase(&split_sum, &kept_received) : WORK_NONE;
  int from = std::min(rank_from, static_cast<int>(WORK_RECEIVED));
  uint64_t sums[2] = {split_sum, ~split_sum};
  MPI_Allreduce(MPI_IN_PLACE, &from, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  MPI_Allreduce(MPI_IN_PLACE, sums, 2, MPI_UINT64_T, MPI_MAX, MPI_COMM_WORLD);
  if (from >= WORK_SPLIT && sums[0] != ~sums[1])
    from = WORK_NONE;
  int status = EXIT_SORTED;
  if (from >= WORK_SPLIT) {
    std::string bytes;
    if (get_file(SPLITTERS, &bytes) && bytes.size() == static_cast<size_t>(ranks - 1) * tagged_length)
      splitters.assign(bytes.begin(), bytes.end());
    else
      status = EXIT_READ_FAILED;
  }
  // The shares kept stand only where they add up to the input and each
  // rank's records fall in its own range: else the exchange is done again
  // on every rank, and the bytes are a fresh job's.
  if (from >= WORK_RECEIVED && status == EXIT_SORTED) {
    int64_t total = kept_received;
    int own = rank_from >= WORK_RECEIVED && shares_own_records() ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, &total, 1, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
    MPI_Allreduce(MPI_IN_PLACE, &own, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (total != input_records || own == 0) {
      from = WORK_SPLIT;
      if (rank == 0 && !Suppress) {
        char *shown = dos_shown_room(0);
        std::fprintf(stderr,
                     "tolbrike-cluster: the shares kept in %s are not the ranks' own shares of the input; "
                     "the exchange is done again\n",
                     shown_work(shown));
      }
    }
  }
  job_from = from;
  if (job_from < WORK_RECEIVED)
    rank_from = job_from;
  int counts[2] = {rank_from == WORK_SORTED, has_job};
  MPI_Allreduce(MPI_IN_PLACE, counts, 2, MPI_INT, MPI_SUM, MPI_COMM_WORLD);

  // What is kept is the rank's from here on; the rest goes.
  dos_clear_dir(rank_host, not_kept);
  if (!has_job || !resume || own_id != job_id) {
    std::string text = wanted + identity + "job " + job_id + "\n";
    if (!put_file(JOB, text.data(), text.size())) {
      say_why("Could not write data to temporary sort files.  Aborting sort.\n");
      status = EXIT_WRITE_FAILED;
    }
  }
  if (rank_from >= WORK_RECEIVED)
    received = kept_received;
  if (rank_from == WORK_SORTED)
    resume_sorted(kept_run);
  // A first job, which found no work at all, has nothing to say.
  if (resume && counts[1] > 0)
    say_resumed(counts[0]);
  return agree(status);
}

bool splitters_kept() {
  return job_from >= WORK_SPLIT;
}

bool share_kept() {
  return job_from >= WORK_RECEIVED;
}

bool sorted_kept() {
  return rank_from == WORK_SORTED;
}

// A phase's work could not be kept: the job ends, as a write of its
// temporary files that failed ends it.
static int not_written() {
  say_why("Could not write data to temporary sort files.  Aborting sort.\n");
  return EXIT_WRITE_FAILED;
}

int keep_splitters() {
  if (work_dir[0] == '\0')
    return EXIT_SORTED;
  int status = EXIT_SORTED;
  if (!put_file(SPLITTERS, splitters.data(), splitters.size()) ||
      !record_file(SPLIT_OK, SPLITTERS, ranks - 1))
    status = not_written();
  return agree(status);
}

int keep_received() {
  if (work_dir[0] == '\0')
    return EXIT_SORTED;
  int status = record_file(RECEIVED_OK, received_name, received) ? EXIT_SORTED : not_written();
  return agree(status);
}

int keep_sorted(const char *run) {
  if (work_dir[0] == '\0')
    return EXIT_SORTED;
  int status = EXIT_SORTED;
  if (!record_file(SORTED_OK, run, received))
    status = not_written();
  // The sorted run holds the share now: the received file is of no more
  // use, its record going first so that no record outlives its file.
  if (status == EXIT_SORTED && std::strcmp(run, received_name) != 0) {
    dos_remove_host(host_of(RECEIVED_OK).c_str());
    dos_remove(received_name);
  }
  return status;
}

// ---- The end ----


void prepare_stop_note() {
  if (rank != 0 || Suppress)
    return;
  if (work_dir[0] == '\0') {
    std::snprintf(stop_note, sizeof stop_note,
                  "tolbrike-cluster: stopped before the end, and nothing is kept: run the same command "
                  "again to sort afresh; with --work DIR a job stopped can go on with --resume\n");
    return;
  }
  char *shown = dos_shown_room(0);
  std::snprintf(stop_note, sizeof stop_note,
                "tolbrike-cluster: the work done is kept in %s: run the same command with --resume to "
                "go on\n",
                shown_work(shown));
}

// Set once the ranks have agreed that the job failed: its message is
// said, and a job without --work has nothing more to tell of a stop that
// follows (mpirun stopping the ranks as the failed one leaves).
static volatile sig_atomic_t failed_together;

void note_failed_together() {
  failed_together = 1;
}

void say_stopped() {
  if (failed_together && work_dir[0] == '\0')
    return;
  if (stop_note[0] != '\0')
    dos_put_text(DOS_STANDARD_ERROR, stop_note);
}

void finish_work() {
  // Nothing is left to go on with, should a signal come now.
  stop_note[0] = '\0';
  if (work_dir[0] == '\0') {
    remove_rank_dir();
    return;
  }
  if (rank == 0) {
    dos_remove_host(host_of(JOB).c_str());
    remove_rank_dir();
  }
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank != 0)
    remove_rank_dir();
}

// Said once: a stop signal after it says it no more.
void say_work_kept() {
  if (work_dir[0] != '\0' && stop_note[0] != '\0')
    std::fputs(stop_note, stderr);
  stop_note[0] = '\0';
}
