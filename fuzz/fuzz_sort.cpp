// SPDX-License-Identifier: MIT
// fuzz_sort.cpp: fuzzes whole sorts, in process. Each input describes a
// small file of records with few distinct byte values (so, many ties), up to
// three keys, a free-memory report small enough for several passes and
// merge levels, and where the runs and the result go. The sort runs through
// the program's own stages, as main runs them, and its plan and result are
// checked against the test model (tests/model/): in order by the keys, the
// same records, and byte for byte the model's reference sort, ties
// included; no run file left, the input untouched when the result goes
// elsewhere.
//
// Input layout, each field one byte unless said otherwise:
//   record length (1 to 40); key count (0 to 3), then three bytes per key
//   (start, length, direction); placement: bits 0-1 the merge directory,
//   bits 2-3 the target, bit 4 an old target to replace, bit 5 -S, bit 6
//   the switches in lower case; input mode: bits 0-1 the permission bits,
//   bits 2-3 a stale run file or a link planted at run 000, bit 4 a free
//   memory report of 0 after the plan (else the plan's own), bit 5 the
//   records read into the blocks even where the input could be mapped
//   (TOLBRIKE_MAP=0); alphabet size
//   (1 to 4), then that many byte values; size class (160 and up: many
//   passes; 224 and up: large budgets too, with blocks of 65000 bytes; 255:
//   huge inputs of up to 200 blocks); budget: a bit width and four bytes;
//   record count: a bit width and four bytes. The rest gives the record
//   bytes, one alphabet index a byte; past the end of the input a generator
//   seeded from the input goes on.
// The sort runs in a scratch directory on /dev/shm (or in the directory that
// TOLBRIKE_FUZZ_SCRATCH names): input IN.DAT, a subdirectory RUNS, and
// targets OUT.DAT, RUNS\OUT.DAT or OUT.DAT in a directory under /tmp (or
// TOLBRIKE_FUZZ_OTHER_FS), which lies on another file system, so that the
// result is copied there. A worker that dies on a failed check leaves its
// directories behind, for the input to be looked at.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_platform.h"
#include "model.h"
#include "platform/dos.h"
#include "tolbrike/tolbrike.h"

namespace {

// Largest input of the usual sizes, of the large class and of the huge
// one, in bytes. Only large budgets give blocks of 65000 bytes, more than
// five blocks and, past 50 blocks, the run writer's tree; a merge step of
// the full 16 runs needs 16 runs of 16 such blocks, and so a huge input.
constexpr int64_t SMALL_INPUT = 64 * 1024;
constexpr int64_t LARGE_INPUT = 4 * 1024 * 1024;
constexpr int64_t HUGE_INPUT = 20 * 1024 * 1024;
// Most passes of the usual sorts, and of the class of many passes, whose
// merges number their runs past 999. Every run file costs a stream with a
// buffer of its own, slow under the sanitizers, so most sorts take few.
constexpr int64_t FEW_PASSES = 17;
constexpr int64_t MANY_PASSES = 1100;
// Most blocks a large budget asks for, and a huge one: past 64 blocks the
// run writer merges groups of 64.
constexpr int64_t LARGE_BLOCKS = 60;
constexpr int64_t HUGE_BLOCKS = 200;
// Most records of any sort, so that no input takes long: a huge input of
// one-byte records would hold twenty million.
constexpr int64_t MAX_RECORDS = 1 << 20;

// A value from lo to hi: the low (width byte % 33) bits of four bytes,
// folded into the range, so that small values are as common as large.
int64_t pick(reader &in, int64_t lo, int64_t hi) {
  unsigned width = in.byte() % 33;
  uint64_t raw = 0;
  for (int k = 0; k < 4; k++)
    raw |= static_cast<uint64_t>(in.byte()) << (8 * k);
  if (width < 32)
    raw &= (uint64_t{1} << width) - 1;
  return lo + static_cast<int64_t>(raw % static_cast<uint64_t>(hi - lo + 1));
}

struct key {
  int start, length;
  bool descending;
};

// Where the runs go, as -M gives it, and the directory that means.
struct merge_place {
  const char *option;
  const char *dir;
};
const merge_place merge_places[] = {
    {nullptr, "."},        // no -M: the current directory
    {"-MRUNS", "RUNS"},    // a backslash is added
    {"-Mruns\\", "RUNS"},  // upper-cased, and it ends in a backslash already
    {"-MC:", "."},         // a drive alone is the current directory
};

// Where the result goes.
enum target_kind { IN_PLACE, BESIDE, IN_RUNS, OTHER_FS };

struct sort_case {
  int length;
  std::vector<key> keys;
  const merge_place *merge;
  target_kind target;
  bool old_target, suppress, lower_case;
  int planted;  // 0 none, 1 a stale run 000, 2 a symbolic link at run 000
  bool scarce;  // no memory left after the plan
  bool read_records;  // the records read, never mapped
  mode_t input_mode;
  std::vector<uint8_t> alphabet;
  int64_t budget, records;
};

// The scratch directory, the one on the other file system ("" when there
// is none), and the directory the fuzzer runs from.
char scratch[PATH_MAX];
char other_fs[PATH_MAX];
int home = -1;
mode_t process_umask;

sort_case read_case(reader &in) {
  sort_case c;
  c.length = 1 + in.byte() % 40;
  int keys = in.byte() % 4;
  for (int k = 0; k < keys; k++) {
    int start = in.byte() % c.length;
    int length = 1 + in.byte() % (c.length - start);
    c.keys.push_back({start, length, (in.byte() & 1) != 0});
  }
  uint8_t flags = in.byte();
  c.merge = &merge_places[flags & 3];
  c.target = static_cast<target_kind>(flags >> 2 & 3);
  c.old_target = (flags & 0x10) != 0;
  c.suppress = (flags & 0x20) != 0;
  c.lower_case = (flags & 0x40) != 0;
  static const mode_t modes[] = {0600, 0640, 0644, 0604};
  uint8_t mode = in.byte();
  c.input_mode = modes[mode & 3];
  c.planted = mode >> 2 & 3;
  if (c.planted == 3)
    c.planted = 0;
  c.scarce = (mode & 0x10) != 0;
  c.read_records = (mode & 0x20) != 0;
  int symbols = 1 + in.byte() % 4;
  for (int k = 0; k < symbols; k++)
    c.alphabet.push_back(in.byte());

  // The budget, less than 140000 bytes, makes blocks of a third of it, so
  // three to five blocks; a large one makes blocks of 65000 bytes. At least
  // three records' worth, so that a block holds one.
  uint8_t size_class = in.byte();
  bool large = size_class >= 224;
  int64_t most = size_class == 255 ? HUGE_INPUT : large ? LARGE_INPUT : SMALL_INPUT;
  int64_t passes = size_class >= 160 ? MANY_PASSES : FEW_PASSES;
  int64_t blocks = size_class == 255 ? HUGE_BLOCKS : LARGE_BLOCKS;
  c.budget = large ? pick(in, 140000, blocks * 65000) : pick(in, 3 * c.length, 139999);
  int64_t per_pass = c.budget / c.length;
  c.records = pick(in, 2, std::min({most / c.length, per_pass * passes, MAX_RECORDS}));
  return c;
}

// The record bytes: alphabet indexes from the input, then from a generator.
std::vector<uint8_t> make_records(const sort_case &c, reader &in, const uint8_t *bytes,
                                  size_t size) {
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (size_t k = 0; k < size; k++)
    state = (state ^ bytes[k]) * 0x100000001B3u;
  std::vector<uint8_t> records(static_cast<size_t>(c.records * c.length));
  for (uint8_t &b : records) {
    unsigned index;
    if (in.left > 0) {
      index = in.byte();
    } else {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      index = static_cast<unsigned>(state >> 32);
    }
    b = c.alphabet[index % c.alphabet.size()];
  }
  return records;
}

// The record length and keys of a case, as the test model takes them.
model_order order_of(const sort_case &c) {
  model_order order;
  order.length = c.length;
  for (const key &k : c.keys)
    order.keys.push_back({k.start, k.length, k.descending});
  return order;
}

// The records of a file of `length`-byte records, in bytewise order.
std::vector<uint8_t> bytewise(const std::vector<uint8_t> &records, int length) {
  size_t size = static_cast<size_t>(length);
  std::vector<uint32_t> order(records.size() / size);
  for (size_t k = 0; k < order.size(); k++)
    order[k] = static_cast<uint32_t>(k);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return std::memcmp(&records[a * size], &records[b * size], size) < 0;
  });
  std::vector<uint8_t> out;
  out.reserve(records.size());
  for (uint32_t k : order)
    out.insert(out.end(), &records[k * size], &records[k * size] + size);
  return out;
}

bool load_file(const char *path, std::vector<uint8_t> *out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  out->clear();
  uint8_t buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0)
    out->insert(out->end(), buffer, buffer + got);
  close(fd);
  return got == 0;
}

bool store_file(const char *path, const void *bytes, size_t size, mode_t mode) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0)
    return false;
  bool ok = write(fd, bytes, size) == static_cast<ssize_t>(size) && fchmod(fd, mode) == 0;
  return close(fd) == 0 && ok;
}

// Removes every file of a directory, but not its subdirectories.
void empty_directory(const char *dir) {
  DIR *d = opendir(dir);
  if (d == nullptr)
    return;
  while (struct dirent *e = readdir(d)) {
    std::string path = std::string(dir) + "/" + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      unlink(path.c_str());
  }
  closedir(d);
}

// Whether a directory holds a file the sort left behind: a run file or a
// partial copy of the result.
bool holds_leftovers(const char *dir) {
  DIR *d = opendir(dir);
  if (d == nullptr)
    return false;
  bool found = false;
  while (struct dirent *e = readdir(d))
    if (std::strncmp(e->d_name, "TOLBRIKE.", 9) == 0 ||
        std::strncmp(e->d_name, ".TOLBRIKE-copy.", 15) == 0)
      found = true;
  closedir(d);
  return found;
}

void remove_scratch() {
  if (scratch[0] != '\0') {
    std::string runs = std::string(scratch) + "/RUNS";
    empty_directory(runs.c_str());
    rmdir(runs.c_str());
    empty_directory(scratch);
    rmdir(scratch);
  }
  if (other_fs[0] != '\0') {
    empty_directory(other_fs);
    rmdir(other_fs);
  }
}

// The argument vector main would receive for this case.
std::vector<std::string> command_line(const sort_case &c, const std::string &target) {
  std::vector<std::string> args = {"tolbrike", "-FIN.DAT", "-L" + std::to_string(c.length)};
  for (const key &k : c.keys)
    args.push_back(std::string(k.descending ? "-D" : "-A") + std::to_string(k.start) + "," +
                   std::to_string(k.length));
  if (c.merge->option != nullptr)
    args.push_back(c.merge->option);
  if (c.target != IN_PLACE)
    args.push_back("-T" + target);
  if (c.suppress)
    args.push_back("-S");
  if (c.lower_case)
    for (std::string &arg : args)
      for (char &ch : arg)
        if (ch >= 'A' && ch <= 'Z')
          ch = static_cast<char>(ch - 'A' + 'a');
  return args;
}

// Runs the sort as main does for the command line, with the plan made
// from a report of `report` bytes and `later` reported after it, the
// records read into the blocks where `read_records` says so. Returns
// the sort's status. A budget of three records or more, with records of at
// most 40 bytes, always gives a plan that works.
int run_sort(std::vector<std::string> args, uint64_t report, uint64_t later, bool read_records) {
  std::vector<char *> argv;
  for (std::string &arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  reset_sort_state();
  check(invalidate_args(static_cast<int>(args.size()), argv.data()) == 0);
  fuzz_plan_report = report;
  fuzz_plan_pending = true;
  fuzz_free_report = later;
  sort_choices choices{};
  choices.threads = dos_cpu_count();
  choices.progress = PROGRESS_OFF;
  choices.read_records = read_records;
  choices.keep_runs = true;
  choices.places_result = true;
  int status = sort_records(choices);
  // The placement holds the stop signals back for the rest of the process;
  // the next sort starts with them free again.
  sigset_t stop;
  sigfillset(&stop);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  return status;
}

void sort_and_check(const sort_case &c, const std::vector<uint8_t> &records) {
  empty_directory(".");
  empty_directory("RUNS");
  if (other_fs[0] != '\0')
    empty_directory(other_fs);

  // The target as named on the command line, and the host path it means.
  std::string target, target_path;
  switch (c.target) {
  case IN_PLACE:
    target_path = "IN.DAT";
    break;
  case BESIDE:
    target = "OUT.DAT", target_path = "OUT.DAT";
    break;
  case IN_RUNS:
    target = "C:RUNS\\OUT.DAT", target_path = "RUNS/OUT.DAT";
    break;
  case OTHER_FS:
    if (other_fs[0] != '\0')
      target = std::string(other_fs) + "/OUT.DAT", target_path = target;
    else
      target = "OUT.DAT", target_path = "OUT.DAT";
    break;
  }

  check(store_file("IN.DAT", records.data(), records.size(), c.input_mode));
  static const char junk[] = "records of an earlier sort";
  mode_t target_mode = c.input_mode;
  if (c.target != IN_PLACE) {
    target_mode = 0666 & ~process_umask;
    if (c.old_target) {
      check(store_file(target_path.c_str(), junk, sizeof junk, 0604));
      target_mode = 0604;
    }
  }
  // A run file left by an earlier sort, or a link that would aim the first
  // run at another file, must be replaced, never used.
  std::string stale = std::string(c.merge->dir) + "/TOLBRIKE.000";
  std::string victim = std::string(scratch) + "/VICTIM";
  if (c.planted != 0)
    check(store_file(victim.c_str(), junk, sizeof junk, 0644));
  if (c.planted == 1)
    check(store_file(stale.c_str(), junk, sizeof junk, 0644));
  if (c.planted == 2)
    check(symlink(victim.c_str(), stale.c_str()) == 0);

  uint64_t report;
  check(model_report_for(c.budget, c.length, &report));
  check(run_sort(command_line(c, target), report, c.scarce ? 0 : report, c.read_records) == EXIT_SORTED);
  model_plan p = model_make_plan(report, c.length, c.records);
  check(p.refusal == MODEL_WORKS && recs_blk == p.recs_blk && num_mem_recs == p.mem_recs &&
        num_blks == p.blocks && num_files == p.passes);

  std::vector<uint8_t> result;
  check(load_file(target_path.c_str(), &result));
  check(result.size() == records.size());
  model_order order = order_of(c);
  size_t length = static_cast<size_t>(c.length);
  for (size_t at = length; at < result.size(); at += length)
    check(model_compare(order, &result[at - length], &result[at]) <= 0);
  check(bytewise(result, c.length) == bytewise(records, c.length));
  // In order and complete, but ties must also fall as the model's
  // reference sort leaves them.
  std::vector<uint8_t> expected;
  check(model_sort(order, report, records, &expected) && result == expected);

  struct stat st;
  check(stat(target_path.c_str(), &st) == 0 && (st.st_mode & 07777) == target_mode);
  if (c.target != IN_PLACE) {
    std::vector<uint8_t> input;
    check(load_file("IN.DAT", &input) && input == records);
  }
  if (c.planted != 0) {
    std::vector<uint8_t> left;
    check(load_file(victim.c_str(), &left) && left.size() == sizeof junk &&
          std::memcmp(left.data(), junk, sizeof junk) == 0);
  }
  check(!holds_leftovers("."));
  check(!holds_leftovers("RUNS"));
  if (other_fs[0] != '\0')
    check(!holds_leftovers(other_fs));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  std::fflush(stdout);
  if (std::freopen("/dev/null", "w", stdout) == nullptr)
    return 1;
  dos_init(argc, argv);
  process_umask = umask(0);
  umask(process_umask);

  const char *base = std::getenv("TOLBRIKE_FUZZ_SCRATCH");
  struct stat st;
  if (base == nullptr)
    base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
  std::snprintf(scratch, sizeof scratch, "%s/tolbrike-fuzz-%d", base, static_cast<int>(getpid()));
  std::string runs = std::string(scratch) + "/RUNS";
  if (mkdir(scratch, 0700) != 0 || mkdir(runs.c_str(), 0700) != 0) {
    std::fprintf(stderr, "cannot make the scratch directory %s\n", scratch);
    std::exit(1);
  }
  // Named in upper case, so that the upper-cased -T finds it at once.
  const char *other_base = std::getenv("TOLBRIKE_FUZZ_OTHER_FS");
  if (other_base == nullptr)
    other_base = "/tmp";
  std::snprintf(other_fs, sizeof other_fs, "%s/TOLBRIKE-FUZZ-%d", other_base,
                static_cast<int>(getpid()));
  struct stat there;
  if (mkdir(other_fs, 0700) != 0 || stat(other_fs, &there) != 0 ||
      stat(scratch, &st) != 0 || there.st_dev == st.st_dev) {
    rmdir(other_fs);
    other_fs[0] = '\0';
  }
  std::atexit(remove_scratch);
  home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return home < 0 ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  reader in{bytes, size};
  sort_case c = read_case(in);
  std::vector<uint8_t> records = make_records(c, in, bytes, size);
  // Relative names keep the name mapping to exact matches in the scratch
  // directory; the fuzzer's own files are named from where it started.
  check(chdir(scratch) == 0);
  sort_and_check(c, records);
  check(fchdir(home) == 0);
  return 0;
}
