// main.cpp: the entry of tolbrike-cluster, started by mpirun (or srun) on
// every rank. The command line is tolbrike's, read by the same code on
// every rank, and --parts DIR besides. Rank 0 alone checks the input and
// the places, with tolbrike's own steps and messages, and tells the others
// how to go on; then every rank takes its part in the sort.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "cluster/cluster.h"
#include "platform/dos.h"

// What rank 0 found at the start, sent to every rank.
struct start_report {
  int status;  // -1 to go on, else the status every rank ends with
  int64_t records;
  char input[PATH_MAX];
  char target[PATH_MAX];
};

// The messages go out before MPI_Finalize: mpirun may stop passing a
// rank's output on once every rank has finalized.
int leave(int status) {
  std::fflush(stdout);
  MPI_Finalize();
  return status;
}

// The rank and the ranks, and how many of them share this node.
static void join_cluster() {
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  MPI_Comm node;
  MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &node);
  MPI_Comm_size(node, &node_ranks);
  MPI_Comm_free(&node);
}

// Takes --parts DIR or --parts=DIR out of the arguments, which the sort's
// own reading would refuse. Gives false when DIR is missing.
static bool take_parts_option(int *argc, char **argv) {
  int kept = 1;
  bool ok = true;
  for (int n = 1; n < *argc; n++) {
    const char *value = nullptr;
    if (std::strcmp(argv[n], "--parts") == 0) {
      if (n + 1 < *argc)
        value = argv[++n];
      else
        ok = false;
    } else if (std::strncmp(argv[n], "--parts=", 8) == 0) {
      value = argv[n] + 8;
    } else {
      argv[kept++] = argv[n];
      continue;
    }
    if (value == nullptr || *value == '\0' || std::strlen(value) >= sizeof parts_dir - 32)
      ok = false;
    else
      std::strcpy(parts_dir, value);
  }
  *argc = kept;
  argv[kept] = nullptr;
  return ok;
}

// Every rank reads the command line, so that each has the settings; only
// rank 0's messages and usage screen are shown.
static int read_command_line(int argc, char **argv) {
  int saved = -1;
  if (rank != 0) {
    std::fflush(stdout);
    saved = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  Merge_Dir[0] = '\0';
  Target_Name[0] = '\0';
  bool parts_ok = take_parts_option(&argc, argv);
  int status = EXIT_SORTED;
  if (!parts_ok) {
    std::printf("--parts needs a directory.\n");
    status = EXIT_USAGE;
  } else if (invalidate_args(argc, argv) != 0) {
    status = EXIT_USAGE;
  } else if (Rec_Size > SHRT_MAX - TAG_BYTES) {
    std::printf("Invalid record length: tolbrike-cluster takes at most %d bytes.\n",
                SHRT_MAX - TAG_BYTES);
    status = EXIT_USAGE;
  }
  if (status == EXIT_USAGE)
    show_usage();
  std::fflush(stdout);
  if (saved >= 0) {
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
  return status;
}

// A fatal end on rank 0 during the start is told to the other ranks, which
// wait for its report, so that every rank ends with the same status.
static void tell_start_failed(int status) {
  start_report report{};
  report.status = status;
  MPI_Bcast(&report, sizeof report, MPI_BYTE, 0, MPI_COMM_WORLD);
  MPI_Finalize();
}

// An absolute host path of a DOS name: the name mapped, from the root.
static bool absolute_host(const char *dos, char *host) {
  char mapped[PATH_MAX];
  if (dos_map_name(dos, mapped, sizeof mapped) != DOS_NAME_OK)
    return false;
  if (mapped[0] == '/')
    return std::snprintf(host, PATH_MAX, "%s", mapped) < PATH_MAX;
  char here[PATH_MAX];
  if (getcwd(here, sizeof here) == nullptr)
    return false;
  return std::snprintf(host, PATH_MAX, "%s/%s", here, mapped) < PATH_MAX;
}

// Rank 0: the checks of tolbrike's start, with its messages and statuses;
// an input of fewer than two records is placed as tolbrike places it.
static start_report check_start() {
  start_report report{};
  report.status = -1;
  before_fail = tell_start_failed;
  open_input();
  check_places();
  measure_input();
  if (num_recs < 2 && parts_dir[0] == '\0' && sorting_in_place()) {
    report.status = EXIT_SORTED;
  } else {
    check_whole_records();
    if (num_recs < 2 && parts_dir[0] == '\0')
      report.status = place_copy_of_input();
  }
  if (report.status < 0 && (!absolute_host(File_Name, report.input) ||
                            !absolute_host(Target_Name, report.target)))
    fail(EXIT_CANNOT_OPEN, "Cannot open input file.\n");
  if (report.status < 0 && parts_dir[0] != '\0' && mkdir(parts_dir, 0777) != 0 && errno != EEXIST)
    fail(EXIT_CANNOT_OPEN, "Cannot create the parts directory %s: %s.\n", parts_dir,
         std::strerror(errno));
  report.records = num_recs;
  dos_close(sort_file);
  sort_file = nullptr;
  before_fail = nullptr;
  return report;
}

// Every rank opens the input for its reads, and knows its share.
static void open_share() {
  input_fd = open(input_host, O_RDONLY | O_CLOEXEC);
  if (input_fd < 0)
    fail(EXIT_CANNOT_OPEN, "Cannot open input file.\n");
  share_first = input_records * rank / ranks;
  share_count = input_records * (rank + 1) / ranks - share_first;
}

// Rank 0 reports the phases when standard error is a terminal and -S is
// not given, or when TOLBRIKE_PROGRESS=1 asks; the sorts of the ranks
// show no progress of their own, which would fight over the terminal.
static void choose_reporting() {
  const char *wanted = std::getenv("TOLBRIKE_PROGRESS");
  bool asked = wanted != nullptr && std::strcmp(wanted, "1") == 0;
  bool refused = wanted != nullptr && std::strcmp(wanted, "0") == 0;
  report_phases = rank == 0 && !refused && (asked || (isatty(STDERR_FILENO) == 1 && !Suppress));
  // The ranks share the node's CPUs; TOLBRIKE_THREADS overrides.
  rank_choices = choices_from_environment();
  if (std::getenv("TOLBRIKE_THREADS") == nullptr)
    rank_choices.threads = std::max(1, dos_cpu_count() / node_ranks);
  rank_choices.progress = PROGRESS_OFF;
}

int main(int argc, char **argv) {
  MPI_Init(&argc, &argv);
  join_cluster();
  dos_init(&argc, &argv);
  int status = read_command_line(argc, argv);
  if (status != EXIT_SORTED)
    return leave(status);
  choose_reporting();
  start_report report{};
  if (rank == 0)
    report = check_start();
  std::fflush(stdout);
  MPI_Bcast(&report, sizeof report, MPI_BYTE, 0, MPI_COMM_WORLD);
  if (report.status >= 0)
    return leave(report.status);
  input_records = report.records;
  std::memcpy(input_host, report.input, sizeof input_host);
  std::memcpy(target_host, report.target, sizeof target_host);
  if (rank == 0)
    remember_input_at_start();

  open_share();
  tag_order();
  choose_splitters();
  prepare_rank_dir();
  exchange_records();
  status = sort_received();
  if (status == EXIT_SORTED)
    status = write_result();
  return leave(status);
}
