// SPDX-License-Identifier: MIT
// main.cpp: the entry of tolbrike-cluster, started by mpirun (or srun) on
// every rank. The command line is tolbrike's, read by the same code on
// every rank, and --parts DIR, --work DIR, --resume, --help and --version
// besides. Rank 0 alone checks the input and the places, with tolbrike's
// own steps and messages, and tells the others how to go on; then every
// rank takes its part in the sort, skipping the phases whose work a
// resumed job kept. Every step that can fail on a rank ends in agree(), so that all of
// them go on or all of them stop, with one status; every limit the
// exchange would meet is checked before a record moves.
#include <algorithm>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cluster/cluster.h"
#include "platform/dos.h"
#include "platform/guard.h"
#include "platform/own_dirs.h"
#include "platform/placement.h"
#include "tuning.h"

// The input's absolute host path, the same on every rank, and the input
// as rank 0 measured it.
static char input_host[PATH_MAX];
static dos_file_id input_id;

// What rank 0 found at the start, sent to every rank; zero until filled.
struct start_report {
  int status;  // -1 to go on, else the status every rank ends with
  int64_t records;
  dos_file_id input;
  char input_host[PATH_MAX];
  char target_host[PATH_MAX];
  char parts_dir[PATH_MAX];
};

// --resume: a job started again goes on with the work kept under --work.
static bool resume;

// Takes the options of the cluster out of the arguments, which the sort's
// own reading would refuse: --parts DIR and --work DIR (or =DIR), and
// --resume. Leaves in *missing the option whose DIR is missing or too
// long, if any.
static void take_cluster_options(int *argc, char **argv, const char **missing) {
  int kept = 1;
  for (int n = 1; n < *argc; n++) {
    char *into = nullptr;
    const char *value = nullptr;
    for (auto [name, dir] : {std::pair{"--parts", parts_dir}, std::pair{"--work", work_dir}}) {
      size_t length = std::strlen(name);
      if (std::strcmp(argv[n], name) == 0) {
        into = dir;
        value = n + 1 < *argc ? argv[++n] : nullptr;
      } else if (std::strncmp(argv[n], name, length) == 0 && argv[n][length] == '=') {
        into = dir;
        value = argv[n] + length + 1;
      }
    }
    if (std::strcmp(argv[n], "--resume") == 0) {
      resume = true;
      continue;
    }
    if (into == nullptr) {
      argv[kept++] = argv[n];
      continue;
    }
    if (value == nullptr || *value == '\0' || std::strlen(value) >= PATH_MAX - 32)
      *missing = into == parts_dir ? "--parts" : "--work";
    else
      std::strcpy(into, value);
  }
  *argc = kept;
  argv[kept] = nullptr;
}

// The help: the version, every switch, the exit statuses.
// The usage, which the help opens with and a rejected command line shows.
#define USAGE_LINES                                                                          \
  "tolbrike-cluster " TOLBRIKE_VERSION " -- sorts a file of fixed-length records on the ranks\n" \
  "of an MPI job\n"                                                                          \
  "\n"                                                                                       \
  "Usage: mpirun -np RANKS tolbrike-cluster -F<file> -L<length> [-T<target>]\n"              \
  "         [-M<directory>] [-A<pos>,<len>]... [-D<pos>,<len>]... [-S]\n"                    \
  "         [--parts DIR] [--work DIR [--resume]]\n"                                         \
  "  or:  tolbrike-cluster --help | --version\n"

static const char USAGE[] = USAGE_LINES "Try 'tolbrike-cluster --help' for what each switch does.\n";

static const char HELP[] =
    USAGE_LINES
    "Sorts a file of fixed-length records as tolbrike does, on the ranks of an MPI\n"
    "job started by mpirun or srun, and stably: records equal on their keys keep\n"
    "their input order.\n"
    "\n"
    "The switches are tolbrike's, each value attached, letters in either case:\n"
    "  -F<file>        the input file (required)\n"
    "  -L<length>      records of LENGTH bytes, 1 to 32759 (required)\n"
    "  -T<target>      the file that receives the result; the input by default\n"
    "  -M<directory>   where each rank makes its directory of runs; the current\n"
    "                  directory by default\n"
    "  -A<pos>,<len>   a key of LEN bytes from byte POS (from 0), ascending; up\n"
    "                  to 40 keys, each after the -L\n"
    "  -D<pos>,<len>   a key in descending order\n"
    "  -S              silence the messages after the command line\n"
    "and besides, spelled in lower case exactly and anywhere on the line:\n"
    "  --parts DIR, --parts=DIR\n"
    "                  write one part a rank and a manifest into DIR instead of\n"
    "                  the target\n"
    "  --work DIR, --work=DIR\n"
    "                  keep each rank's directory, and the work of each phase\n"
    "                  in it, under DIR instead of -M, for --resume; removed\n"
    "                  once the job has placed its result\n"
    "  --resume        go on with the work a stopped job with the same command\n"
    "                  line kept under --work DIR, once its input is found\n"
    "                  unchanged; with nothing kept, sort afresh\n"
    "  --help          show this help and exit\n"
    "  --version       show the version and exit\n"
    "\n"
    "Exit status: 0 sorted, 1 the command line was rejected, 2 not enough memory,\n"
    "3 a file or directory cannot be used, 4 a write failed, 5 a read failed or\n"
    "the input changed, 6 not a whole number of records, 7 the result could not\n"
    "be placed.\n";

// --help or --version, anywhere on the command line, before the sort's own
// reading, which would refuse them: rank 0 prints the help or the version,
// and every rank then ends with status 0. False when neither is given.
static bool show_help(int argc, char **argv) {
  for (int n = 1; n < argc; n++) {
    bool help = std::strcmp(argv[n], "--help") == 0;
    if (help || std::strcmp(argv[n], "--version") == 0) {
      if (rank == 0) {
        if (help)
          std::fputs(HELP, stdout);
        else
          std::printf("tolbrike-cluster %s\n", TOLBRIKE_VERSION);
      }
      return true;
    }
  }
  return false;
}

// Every rank reads the command line, so that each has the settings; only
// rank 0's messages and usage screen are shown.
static int read_cluster_line(int argc, char **argv) {
  // The other ranks keep their reasons too, which rank 0 alone tells.
  int saved = rank != 0 ? dos_silence_stdout() : -1;
  static char unsaid[8192];
  if (rank != 0)
    keep_lines(unsaid, sizeof unsaid);
  sort_job &job = cluster_job;
  job = sort_job{};
  const char *missing = nullptr;
  take_cluster_options(&argc, argv, &missing);
  int status = EXIT_SORTED;
  if (missing != nullptr) {
    std::printf("%s needs a directory.\n", missing);
    status = EXIT_USAGE;
  } else if (resume && work_dir[0] == '\0') {
    std::printf("--resume needs --work DIR, where the work to go on with is kept.\n");
    status = EXIT_USAGE;
  } else if (read_command_line(argc, argv, &job) != 0) {
    status = EXIT_USAGE;
  } else if (work_dir[0] != '\0' && job.merge_dir != nullptr && job.merge_dir[0] != '\0') {
    std::printf("--work takes the place of -M: give one of them.\n");
    status = EXIT_USAGE;
  } else if (work_dir[0] != '\0' && !merge_dir_fits(work_dir)) {
    // The ranks' directories go under DIR as they would under -M.
    status = EXIT_USAGE;
  } else if (job.record_length > SHRT_MAX - TAG_BYTES) {
    std::printf("Invalid record length: tolbrike-cluster takes at most %d bytes.\n",
                SHRT_MAX - TAG_BYTES);
    status = EXIT_USAGE;
  }
  if (work_dir[0] != '\0' && status == EXIT_SORTED)
    job.merge_dir = work_dir;
  // A line refused keeps what it set before the fault (-S), as tolbrike's.
  take_settings(job);
  if (status == EXIT_USAGE)
    std::fputs(USAGE, stdout);
  if (rank != 0) {
    keep_lines(nullptr, 0);
    dos_restore_stdout(saved);
  } else {
    std::fflush(stdout);
  }
  return status;
}

// TOLBRIKE_ROUND_BYTES=N, 1 to MOST_SENT, makes the exchange send at most
// N bytes of tagged records a rank a round, at least one record, so that
// a test of a few megabytes takes many rounds. Rank 0's value is every
// rank's, since the ranks size the rounds and their buffers alike, and
// mpirun need not pass the environment to every rank; rank 0 names a value
// it cannot take, as tolbrike names a wrong TOLBRIKE_THREADS.
static int64_t round_bytes_from_environment() {
  int64_t bytes = 0;
  const char *wanted = std::getenv("TOLBRIKE_ROUND_BYTES");
  if (rank == 0 && wanted != nullptr && *wanted != '\0') {
    char *end = nullptr;
    long long n = std::strtoll(wanted, &end, 10);
    if (*end == '\0' && n >= 1 && n <= MOST_SENT && wanted[0] >= '0' && wanted[0] <= '9')
      bytes = n;
    else if (!Suppress)
      std::fprintf(stderr,
                   "tolbrike-cluster: TOLBRIKE_ROUND_BYTES=%s is not a number from 1 to %lld; "
                   "sizing the rounds by the ranks\n",
                   wanted, static_cast<long long>(MOST_SENT));
  }
  MPI_Bcast(&bytes, 1, MPI_INT64_T, 0, MPI_COMM_WORLD);
  return bytes;
}

// Rank 0 reports the phases when standard error is a terminal and -S is
// not given, or when TOLBRIKE_PROGRESS=1 asks; the sorts of the ranks
// show no progress of their own, which would fight over the terminal. The
// ranks of a node share its CPUs, unless TOLBRIKE_THREADS says otherwise.
static void choose(const sort_choices &asked) {
  report_phases = rank == 0 && asked.progress != PROGRESS_OFF &&
                  (asked.progress == PROGRESS_LOG || (dos_stderr_is_terminal() && !Suppress));
  rank_choices = asked;
  if (!asked.threads_asked)
    rank_choices.threads = std::max(1, dos_cpu_count() / node_ranks);
  rank_choices.progress = PROGRESS_OFF;
  rank_choices.progress_unknown = nullptr;
  // A rank's sorted run is read back into the job's result, not placed.
  rank_choices.places_result = false;
  round_bytes = round_bytes_from_environment();
}

// What a fatal end of the sort does on this rank before the process ends
// with its status (after its message): the others are told, or the rank's
// files removed; nullptr for nothing.
static void (*on_fatal_end)(int status);

// A fatal end on rank 0 during the start is told to the other ranks, which
// wait for its report, so that every rank ends with the same status; they
// leave together, and the run account has every rank's share.
static void tell_start_failed(int status) {
  static start_report report;
  std::memset(&report, 0, sizeof report);
  report.status = status;
  MPI_Bcast(&report, sizeof report, MPI_BYTE, 0, MPI_COMM_WORLD);
  gather_account(status);
  MPI_Finalize();
}

// The target as a message names it.
static const char *shown_target(char *room) {
  dos_show_name(Target_Name, false, room, DOS_SHOWN_ROOM);
  return room;
}

// Rank 0: the checks of tolbrike's start, with its messages and statuses,
// and the cluster's own: an input or target that is one of the files the
// ranks write or delete is refused, as tolbrike refuses its runs. An input
// of fewer than two records is placed as tolbrike places it.
static void check_start(start_report *report) {
  report->status = -1;
  on_fatal_end = tell_start_failed;
  open_input();
  remember_input();
  check_places(true);
  refuse_own_files();
  refuse_long_names();
  measure_input();
  if (num_recs < 2 && parts_dir[0] == '\0' && sorting_in_place()) {
    report->status = EXIT_SORTED;
  } else {
    check_whole_records();
    if (num_recs < 2 && parts_dir[0] == '\0')
      report->status = place_copy_of_input();
  }
  if (report->status < 0 && (!dos_absolute_host(File_Name, report->input_host, sizeof report->input_host) ||
                            !dos_input_identity(&report->input)))
    fail_why(EXIT_CANNOT_OPEN, "Cannot open input file.\n");
  // The target by its absolute path, as the work of the job names it: the
  // same job started again from another directory names the same file.
  if (report->status < 0 && !dos_absolute_path(dos_target_host(), report->target_host, sizeof report->target_host))
    fail_why(EXIT_CANNOT_OPEN, "Cannot create target file %s: its path is too long.\n",
             shown_target(dos_shown_room(0)));
  if (report->status < 0 && parts_dir[0] != '\0')
    report->status = make_parts_dir(report->parts_dir, sizeof report->parts_dir);
  report->records = num_recs;
  // Rank 0 reads the file it measured, never a file found again by name.
  if (report->status < 0)
    input_fd = dos_keep_descriptor(sort_file);
  close_input_file();
  on_fatal_end = nullptr;
}

// Every rank reads the input rank 0 measured, in the state it measured: a
// file put in its place or rewritten since is no input of this sort.
static int open_share(const start_report &report) {
  int status = EXIT_SORTED;
  std::memcpy(input_host, report.input_host, sizeof input_host);
  input_id = report.input;
  if (rank != 0)
    input_fd = dos_open_input_as(input_host, &input_id, on_rank_0_node);
  if (input_fd < 0) {
    char *shown = dos_shown_room(0);
    dos_show_path(input_host, shown, DOS_SHOWN_ROOM);
    say("Input file %s changed while it was sorted.\n", shown);
    status = EXIT_READ_FAILED;
  }
  input_records = report.records;
  share_first = input_records * rank / ranks;
  share_count = input_records * (rank + 1) / ranks - share_first;
  return agree(status);
}

// A fatal end on one rank, in its sort or its exchange, ends the job: the
// rank removes what it made before it goes, and mpirun stops the others,
// whose stop signals remove theirs.
static void end_of_rank(int) {
  note_job_figures();
  guard_remove_runs();
  drop_result();
  if (work_dir[0] == '\0')
    remove_rank_dir();
  say_work_kept();
}

static int run_job(int argc, char **argv) {
  guard_before_threads();
  MPI_Init(&argc, &argv);
  guard_after_threads();
  join_cluster();
  if (!dos_init(&argc, &argv))
    return leave(EXIT_USAGE);
  begin_cluster_account(report_path_from_environment());
  guard_end_with_parent();
  program_name = "tolbrike-cluster";
  if (show_help(argc, argv))
    return leave(EXIT_SORTED);
  int status = read_cluster_line(argc, argv);
  if (status != EXIT_SORTED)
    return leave(gather_account(status));
  choose(choices_from_environment(Suppress != 0));
  // The report holds two paths: it is kept off the stack, which a limit
  // may make small.
  static start_report report;
  if (rank == 0)
    check_start(&report);
  std::fflush(stdout);
  MPI_Bcast(&report, sizeof report, MPI_BYTE, 0, MPI_COMM_WORLD);
  if (report.status >= 0)
    return leave(gather_account(report.status));
  std::memcpy(parts_dir, report.parts_dir, sizeof parts_dir);

  // From here on a stop signal removes what the rank has made.
  on_fatal_end = end_of_rank;
  guard_catch_signals();
  prepare_stop_note();
  status = open_share(report);
  if (status == EXIT_SORTED) {
    tag_order();
    status = check_rank_limits();
  }
  if (status == EXIT_SORTED && parts_dir[0] == '\0')
    status = make_result();
  if (status == EXIT_SORTED)
    status = prepare_rank_dir();
  if (status == EXIT_SORTED)
    status = settle_work(resume, report.input_host, report.target_host, report.input);
  if (status == EXIT_SORTED && !splitters_kept()) {
    choose_splitters();
    status = keep_splitters();
  }
  if (status == EXIT_SORTED && !share_kept()) {
    exchange_records();
    status = keep_received();
  }
  // A rank whose sorted share was kept waits for the others' sorts.
  if (status == EXIT_SORTED)
    status = sorted_kept() ? agree(EXIT_SORTED) : sort_received();
  if (status == EXIT_SORTED)
    status = write_out();
  // Kept work stays for --resume until the job has placed its result.
  if (status == EXIT_SORTED) {
    finish_work();
  } else {
    drop_result();
    if (work_dir[0] == '\0')
      remove_rank_dir();
    say_work_kept();
  }
  return leave(gather_account(status));
}

// A fatal end comes back here with its status, its message out: the rank
// does what the phase it ended in asks, writes the run account, and ends.
static int end_fatally(int status) {
  std::fflush(stdout);
  if (on_fatal_end != nullptr)
    on_fatal_end(status);
  return account_end(status);
}

int main(int argc, char **argv) {
  try {
    return run_job(argc, argv);
  } catch (const sort_end &end) {
    return end_fatally(end.status);
  } catch (const std::bad_alloc &) {
    // Whatever the checks before the exchange could not foresee.
    say("Couldn't allocate memory block.\n");
    return end_fatally(EXIT_NO_MEMORY);
  }
}
