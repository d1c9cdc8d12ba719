// SPDX-License-Identifier: MIT
// plan.cpp: tolbrike-plan, the memory plan and the merge schedule the
// program makes, as the test model (tests/model/) gives them: explained to
// a user who is about to sort, and given in figures to the scripts that
// must know them.
//
//   tolbrike-plan -F<file> -L<length> [-T<target>] [-M<directory>]
//                 [-A<pos>,<len>]... [-D<pos>,<len>]... [-S]
//                 [--json] [--memory=BYTES]
//   tolbrike-plan F L N [-A<pos>,<len>]... [-D<pos>,<len>]...
//   tolbrike-plan --report-for L R
//   tolbrike-plan --report-for-bytes L B
//   tolbrike-plan --report-now
//   tolbrike-plan --help | --version
//
// The first, the user's form, takes the program's own command line, read
// by the program's own code, makes the program's own checks of the input
// and the places it would write, and explains in plain sentences the plan
// the program's start-up makes of the file now, with the free-memory
// report the program would make now (or BYTES): the records, the passes
// and why, the runs and the merge steps of its schedule, the memory of the
// blocks and the room on disk. --json gives the same as one JSON object.
// Exit 0 with the plan, 1 when the program would refuse the plan for want
// of memory, 2 on a command line or a file or directory the program would
// refuse, after the program's own messages. Nothing is sorted, locked or
// written.
//
// The others are for scripts, and stay as they are. The second prints the
// plan for a free-memory report of F bytes and N records of L bytes, one
// "name value" a line: budget, block_limit, recs_blk, mem_recs, blocks,
// passes, fan_in, merge_steps, levels, last_run and rewrites (records the
// merge writes per input record); then kept_passes, the passes that keep
// their runs in memory where the input is mapped, and written_runs, the
// runs that sort writes, where there are at most 100000; last
// merge_directory_peak_bytes, the room the runs take at most. Keys are taken as the program takes them
// and do not change the plan. A plan the program refuses prints one line,
// "refused" and the program's message, and exits 1. The third prints the
// report that gives a budget of exactly R records of L bytes, the fourth
// one of exactly B bytes (B may be negative, for a budget that cannot
// work); the fifth the report the program itself would make now, from its
// own platform layer. Exit 2 with a usage line on bad arguments.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model.h"
#include "numbers.h"
#include "output.h"
#include "platform/dos.h"
#include "platform/own_dirs.h"
#include "platform/placement.h"
#include "tolbrike/sort.h"
#include "tolbrike/tolbrike.h"
#include "tolbrike/utf8.h"

// Longest record the program takes: its length is a signed 16-bit number.
static constexpr uint64_t MAX_LENGTH = 32767;

// Bytes a block holds for each record when the program sorts a mapped
// input where it lies (its key prefix and its place), and the shortest
// record it does that for.
static constexpr int64_t ENTRY_BYTES = 16;

// Groups of alike merge steps listed one a line; the rest are counted.
static constexpr size_t LISTED_STEPS = 12;
// Most runs the form for scripts lists as written.
static constexpr int64_t MOST_LISTED_RUNS = 100000;

// Columns of the explanation's lines.
static constexpr size_t WIDTH = 78;

// A blank that the explanation's lines are not broken at: a number and
// its unit stay together.
#define NO_BREAK "\x1f"

// How the program ends.
enum plan_status {
  PLAN_OK = 0,       // the plan, the help or the version was printed
  PLAN_REFUSED = 1,  // the program would refuse the plan: not enough memory
  PLAN_TROUBLE = 2,  // a bad command line, or a file or directory the program would refuse
};

static int usage() {
  std::fprintf(stderr,
               "usage: tolbrike-plan F L N [-A<pos>,<len>]... [-D<pos>,<len>]... | --report-for L R"
               " | --report-for-bytes L B | --report-now\n");
  return 2;
}

// The plan of F L N [KEYS], printed.
static int print_plan(int argc, char **argv) {
  uint64_t report, length, records;
  if (argc < 4 || !read_number(argv[1], 0, UINT64_MAX, &report) ||
      !read_number(argv[2], 1, MAX_LENGTH, &length) ||
      !read_number(argv[3], 1, INT64_MAX, &records))
    return usage();
  model_order order;
  order.length = static_cast<long>(length);
  if (model_read_switches(argc, argv, 4, &order) != argc ||
      order.length != static_cast<long>(length) || model_key_outside(order) >= 0)
    return usage();

  int64_t n = static_cast<int64_t>(records);
  model_plan plan = model_make_plan(report, static_cast<int64_t>(length), n);
  if (plan.refusal != MODEL_WORKS) {
    std::printf("refused %s\n", model_refusal_text(plan, static_cast<int64_t>(length)).c_str());
    return 1;
  }
  model_schedule schedule = model_make_schedule(plan, n);
  std::printf("budget %lld\nblock_limit %lld\nrecs_blk %lld\nmem_recs %lld\nblocks %lld\n"
              "passes %lld\nfan_in %lld\nmerge_steps %lld\nlevels %lld\nlast_run %lld\n"
              "rewrites %.4f\n",
              static_cast<long long>(plan.budget), static_cast<long long>(plan.block_limit),
              static_cast<long long>(plan.recs_blk), static_cast<long long>(plan.mem_recs),
              static_cast<long long>(plan.blocks), static_cast<long long>(plan.passes),
              static_cast<long long>(schedule.fan_in), static_cast<long long>(schedule.merge_steps),
              static_cast<long long>(schedule.levels), static_cast<long long>(schedule.last_run),
              schedule.rewrites);
  // A mapped input's passes may keep their runs in memory: how many, and
  // the runs the sort then writes, where they are few enough to list.
  int64_t kept = model_kept_passes(plan, static_cast<int64_t>(length), n);
  std::printf("kept_passes %lld\n", static_cast<long long>(kept));
  std::vector<int64_t> runs;
  if (model_written_runs(plan, n, kept, MOST_LISTED_RUNS, &runs)) {
    std::printf("written_runs");
    for (int64_t run : runs)
      std::printf(" %lld", static_cast<long long>(run));
    std::printf("\n");
  }
  // The room the runs take at most: the input, and as much again beside it
  // during a last merge step. The input alone may pass what 64 bits hold
  // (2^63 records of 32767 bytes).
  __extension__ typedef unsigned __int128 wide;
  wide peak = static_cast<wide>(n) * length * (schedule.merge_steps > 0 ? 2 : 1);
  char digits[48];
  int at = sizeof digits - 1;
  digits[at] = '\0';
  do {
    digits[--at] = static_cast<char>('0' + static_cast<int>(peak % 10));
    peak /= 10;
  } while (peak != 0);
  std::printf("merge_directory_peak_bytes %s\n", digits + at);
  return 0;
}

// The report for a budget of R records of L bytes, printed.
static int print_report_for(int argc, char **argv) {
  uint64_t length, records, report;
  int64_t budget;
  if (argc != 4 || !read_number(argv[2], 1, MAX_LENGTH, &length) ||
      !read_number(argv[3], 0, INT64_MAX, &records) ||
      __builtin_mul_overflow(static_cast<int64_t>(length), static_cast<int64_t>(records), &budget) ||
      !model_report_for(budget, static_cast<int64_t>(length), &report))
    return usage();
  std::printf("%llu\n", static_cast<unsigned long long>(report));
  return 0;
}

// The report for a budget of B bytes for records of L bytes, printed.
static int print_report_for_bytes(int argc, char **argv) {
  uint64_t length, report;
  char *end;
  if (argc != 4 || !read_number(argv[2], 1, MAX_LENGTH, &length))
    return usage();
  errno = 0;
  long long budget = std::strtoll(argv[3], &end, 10);
  if (errno != 0 || end == argv[3] || *end != '\0' ||
      !model_report_for(budget, static_cast<int64_t>(length), &report))
    return usage();
  std::printf("%llu\n", static_cast<unsigned long long>(report));
  return 0;
}

// ---- The user's form ----

static const char HELP[] =
    "Usage: tolbrike-plan -F<file> -L<length> [-T<target>] [-M<directory>]\n"
    "                     [-A<pos>,<len>]... [-D<pos>,<len>]... [-S] [--json]\n"
    "                     [--memory=BYTES]\n"
    "  or:  tolbrike-plan REPORT LENGTH RECORDS [-A<pos>,<len>]... [-D<pos>,<len>]...\n"
    "  or:  tolbrike-plan --report-for LENGTH RECORDS | --report-for-bytes LENGTH BYTES\n"
    "  or:  tolbrike-plan --report-now\n"
    "  or:  tolbrike-plan --help | --version\n"
    "Explains the plan tolbrike would make to sort the file now: how many\n"
    "records, how many passes and why, the runs and the merge steps, the memory\n"
    "of its blocks and the room it needs on disk. Nothing is sorted or written.\n"
    "\n"
    "The switches are tolbrike's, each value attached, letters in either case:\n"
    "  -F<file>        the input file (required)\n"
    "  -L<length>      records of LENGTH bytes, 1 to 32767 (required)\n"
    "  -T<target>      the file that receives the result; the input by default\n"
    "  -M<directory>   the directory of the run files; the current one by default\n"
    "  -A<pos>,<len>   a key of LEN bytes from byte POS (from 0), ascending\n"
    "  -D<pos>,<len>   a key in descending order; keys do not change the plan\n"
    "  -S              taken, and without effect here\n"
    "Names are found as tolbrike finds them: in any case, a drive prefix passed\n"
    "over, a backslash a separator.\n"
    "and besides:\n"
    "  --json          the plan as one JSON object instead of sentences\n"
    "  --memory=BYTES  plan for a free-memory report of BYTES instead of the one\n"
    "                  the program would make now\n"
    "  --help          show this help and exit\n"
    "  --version       show the version and exit\n"
    "Numbers are decimal digits alone, checked whole.\n"
    "\n"
    "The forms for scripts print figures, one \"name value\" a line: the plan for a\n"
    "free-memory report of REPORT bytes and RECORDS records of LENGTH bytes\n"
    "(\"refused\" and the program's message, status 1, when it would refuse it); the\n"
    "report that gives a budget of RECORDS records, or of BYTES bytes; the report\n"
    "the program would make now.\n"
    "\n"
    "Exit status: 0 the plan, 1 tolbrike would refuse it for want of memory,\n"
    "2 a bad command line, or a file or directory that tolbrike would refuse.\n";

// The user's command line: the program's own, and the options of the plan.
struct plan_request {
  const char *file = nullptr;       // the input, as the program's messages name it
  const char *target = nullptr;     // the target, or null to sort in place
  const char *merge_dir = nullptr;  // the merge directory, or null for the current one
  model_order order;                // -L and the keys
  bool json = false;                // --json
  bool report_given = false;        // --memory was given
  uint64_t report = 0;              // the free-memory report to plan for
};

// What the command line asks for.
enum plan_action { PLAN_RUN, PLAN_HELP, PLAN_VERSION, PLAN_BAD };

// What the program would do with the file.
enum plan_outcome {
  OUTCOME_SORT,     // sort it by the plan
  OUTCOME_NOTHING,  // nothing: fewer than two records, sorted in place
  OUTCOME_COPY,     // copy it to the target: fewer than two records
  OUTCOME_REFUSED,  // refuse the plan for want of memory
};

// The file, the plan and the room they take.
struct plan_facts {
  int64_t bytes = 0;                  // the input's size
  int64_t records = 0;                // its whole records
  bool in_place = true;               // the target is the input
  bool target_exists = false;         // a file stands under the target's name
  plan_outcome outcome = OUTCOME_SORT;
  model_plan plan{};                  // the program's plan, for OUTCOME_SORT and OUTCOME_REFUSED
  std::string refusal;                // the program's message of a refused plan, without its newline
  model_schedule schedule{};          // the program's merge schedule, for OUTCOME_SORT
  int same_file_system = -1;          // 1 or 0 as the merge directory and the target's
                                      // directory share one, -1 when it cannot be told
  std::string target_dir;             // the directory the target is placed in
  int64_t merge_free = -1;            // bytes free on the merge directory's file system, -1 unknown
  int64_t target_free = -1;           // bytes free on the target directory's, -1 unknown
};

// Says what is wrong with the plan's own options, in one line.
static void complain(const char *what, const char *value) {
  std::fprintf(stderr, "tolbrike-plan: %s '%s'\n", what, value);
}

// Takes the plan's own options out of the line, leaving the program's in
// *line, argv[0] first. --help and --version act as soon as they are seen;
// whatever follows them is not read.
static plan_action take_plan_options(int argc, char **argv, plan_request *request, std::vector<char *> *line) {
  line->push_back(argv[0]);
  for (int n = 1; n < argc; n++) {
    char *arg = argv[n];
    if (std::strcmp(arg, "--help") == 0)
      return PLAN_HELP;
    if (std::strcmp(arg, "--version") == 0)
      return PLAN_VERSION;
    if (std::strcmp(arg, "--json") == 0) {
      request->json = true;
    } else if (std::strcmp(arg, "--memory") == 0 || std::strncmp(arg, "--memory=", 9) == 0) {
      const char *value = arg[8] == '=' ? arg + 9 : n + 1 < argc ? argv[++n] : nullptr;
      if (value == nullptr) {
        complain("missing value for", arg);
        return PLAN_BAD;
      }
      if (!read_number(value, 0, UINT64_MAX, &request->report)) {
        complain("invalid free-memory report", value);  // Provoke with --memory=1G.
        return PLAN_BAD;
      }
      request->report_given = true;
    } else if (std::strncmp(arg, "--", 2) == 0 && arg[2] != '\0') {
      complain("unknown option", arg);
      return PLAN_BAD;
    } else {
      line->push_back(arg);
    }
  }
  line->push_back(nullptr);
  return PLAN_RUN;
}

// The lines the program would have shown, kept while its code runs here.
static char program_lines[65536];

// What the program would have said before it ended with `status`, and
// that it would: on standard error, its lines as it gives them.
static void tell_refused(int status) {
  std::fprintf(stderr, "tolbrike-plan: tolbrike would refuse this, with status %d:\n%s", status, program_lines);
}

// The command line read by the program's own code, into its settings, and
// the request's names and order taken from it; false after the program's
// messages where it would refuse the line.
static bool read_program_line(std::vector<char *> &line, plan_request *request) {
  keep_lines(program_lines, sizeof program_lines);
  static sort_job job;
  short refused = read_command_line(static_cast<int>(line.size() - 1), line.data(), &job);
  keep_lines(nullptr, 0);
  if (refused != 0) {
    tell_refused(EXIT_USAGE);
    return false;
  }
  take_settings(job);
  request->order.length = static_cast<long>(job.record_length);
  for (int k = 0; k < job.key_count; k++)
    request->order.keys.push_back(
        model_key{static_cast<long>(job.keys[k].position), static_cast<long>(job.keys[k].length), job.keys[k].descending});
  return true;
}

// The directory a host path lies in, "." for a bare name.
static std::string directory_of(const char *name) {
  const char *slash = std::strrchr(name, '/');
  if (slash == nullptr)
    return ".";
  if (slash == name)
    return "/";
  return std::string(name, slash);
}

// Whether the two directories lie on one file system: 1, 0, or -1 when
// either cannot be looked at.
static int one_file_system(const std::string &a, const std::string &b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0)
    return -1;
  return sa.st_dev == sb.st_dev ? 1 : 0;
}

// A name of the settings as the explanation gives it: the host path it
// maps to, where the program reads or writes; a directory without the
// separator the settings end it with.
static const char *host_name(const char *dos, std::string *room) {
  char host[PATH_MAX];
  *room = dos_map_name(dos, host, sizeof host) == DOS_NAME_OK ? host : dos;
  while (room->size() > 1 && room->back() == '/')
    room->pop_back();
  return room->c_str();
}

// The program's plan and schedule in the figures the explanation gives.
static model_plan plan_figures(int refusal) {
  model_plan p{};
  p.refusal = refusal == PLAN_WORKS            ? MODEL_WORKS
              : refusal == PLAN_NO_BUDGET      ? MODEL_NO_BUDGET
              : refusal == PLAN_RECORD_TOO_BIG ? MODEL_NO_BLOCK
                                               : MODEL_NO_MERGE;
  p.budget = mem_free;
  p.block_limit = plan_block_limit();
  p.recs_blk = recs_blk;
  p.mem_recs = num_mem_recs;
  p.blocks = num_blks;
  p.passes = num_files;
  return p;
}

// The steps of the schedule in groups: steps alike (as many runs each,
// each taking the runs after the one before) one after the other.
static model_schedule schedule_figures() {
  model_schedule s{};
  double written = 0;
  for (const schedule_step &step : merge_schedule) {
    written += static_cast<double>(step.records);
    if (!s.steps.empty()) {
      model_steps &last = s.steps.back();
      if (last.fan_in == step.count && last.first_input + last.count * last.fan_in == step.first &&
          last.first_output + last.count == step.output) {
        last.count++;
        continue;
      }
    }
    s.steps.push_back(model_steps{1, step.count, step.first, step.output});
  }
  s.fan_in = merge_schedule.empty() ? 0 : merge_schedule.front().count;
  s.merge_steps = static_cast<int64_t>(merge_schedule.size());
  s.levels = merge_schedule.empty() ? 0 : merge_schedule.back().level;
  s.last_run = result_run;
  s.rewrites = num_recs > 0 ? written / static_cast<double>(num_recs) : 0;
  return s;
}

// The program's own start-up, up to its plan, run here: the input opened
// and measured, the places it would write checked (nothing removed), the
// size checked, and the plan made for the report. PLAN_TROUBLE after the
// program's messages where it would refuse the sort.
static plan_status make_facts(plan_request &request, plan_facts *facts) {
  keep_lines(program_lines, sizeof program_lines);
  int refused = EXIT_SORTED;
  try {
    open_input();
    check_places(false);
    measure_input();
    facts->in_place = sorting_in_place();
    if (num_recs >= 2 || !facts->in_place)
      check_whole_records();
  } catch (const sort_end &end) {
    refused = end.status;
  }
  keep_lines(nullptr, 0);
  if (refused != EXIT_SORTED) {
    tell_refused(refused);
    return PLAN_TROUBLE;
  }
  static std::string file, merge;
  request.file = host_name(File_Name, &file);
  request.target = facts->in_place ? nullptr : dos_target_host();
  request.merge_dir = Merge_Dir[0] != '\0' ? host_name(Merge_Dir, &merge) : nullptr;
  facts->bytes = file_size;
  facts->records = num_recs;
  facts->target_exists = !facts->in_place && dos_exists(Target_Name);
  facts->target_dir = directory_of(dos_target_host());
  char merge_host[PATH_MAX];
  if (dos_map_name(Merge_Dir[0] != '\0' ? Merge_Dir : ".", merge_host, sizeof merge_host) == DOS_NAME_OK)
    facts->same_file_system = one_file_system(merge_host, facts->target_dir);
  char first_run[MAX_NAME + 1];
  run_name(first_run, 0);
  facts->merge_free = dos_free_disk_for(first_run);
  facts->target_free = dos_free_disk_for(nullptr);
  if (num_recs < 2) {
    facts->outcome = facts->in_place ? OUTCOME_NOTHING : OUTCOME_COPY;
    return PLAN_OK;
  }
  int refusal = plan_memory(request.report);
  facts->plan = plan_figures(refusal);
  if (refusal != PLAN_WORKS) {
    char text[160];
    facts->refusal = plan_refusal_text(refusal, text, sizeof text);
    facts->refusal.pop_back();
    facts->outcome = OUTCOME_REFUSED;
    return PLAN_OK;
  }
  plan_result_run(true);
  facts->schedule = schedule_figures();
  return PLAN_OK;
}

// ---- The explanation in sentences ----

// printf into a string of any length: a sentence may hold a path of
// PATH_MAX bytes.
__attribute__((format(printf, 1, 2))) static std::string format(const char *fmt, ...) {
  va_list args, again;
  va_start(args, fmt);
  va_copy(again, args);
  int length = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0)
    std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  va_end(again);
  return text;
}

// A count of bytes, and beyond a KiB the same in the unit that suits it.
static std::string bytes_text(uint64_t bytes) {
  static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  std::string text = format("%llu byte%s", static_cast<unsigned long long>(bytes), bytes == 1 ? "" : "s");
  if (bytes < 1024)
    return text;
  double value = static_cast<double>(bytes);
  int unit = -1;
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    unit++;
  }
  return text + format(" (%.1f" NO_BREAK "%s)", value, units[unit]);
}

// The name of run number `run`, as the program names it in the merge
// directory.
static std::string run_name(int64_t run) {
  return format("TOLBRIKE.%03lld", static_cast<long long>(run));
}

// "1 record", "2 records".
static std::string count(int64_t n, const char *what) {
  return format("%lld %s%s", static_cast<long long>(n), what, n == 1 ? "" : "s");
}

// Prints `text` as a paragraph, wrapped at WIDTH columns, its lines after
// the first indented by two blanks.
static void paragraph(const std::string &text) {
  size_t at = text.find_first_not_of(' ');
  size_t column = at;
  std::fwrite(text.data(), 1, at, stdout);
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos)
      end = text.size();
    size_t length = end - at;
    if (column > 2 && column + 1 + length > WIDTH) {
      std::fputs("\n  ", stdout);
      column = 2;
    } else if (at > text.find_first_not_of(' ')) {
      std::putchar(' ');
      column++;
    }
    for (size_t k = at; k < end; k++)
      std::putchar(text[k] == NO_BREAK[0] ? ' ' : text[k]);
    column += length;
    at = end + 1;
  }
  std::putchar('\n');
}

// The groups of alike merge steps, one a line.
static void explain_steps(const model_schedule &schedule) {
  size_t shown = 0;
  for (const model_steps &s : schedule.steps) {
    if (shown++ == LISTED_STEPS) {
      paragraph(format("  and %zu more groups of steps.", schedule.steps.size() - LISTED_STEPS));
      return;
    }
    int64_t last_input = s.first_input + s.count * s.fan_in - 1;
    if (s.count == 1)
      paragraph(format("  runs %lld to %lld into run %lld", static_cast<long long>(s.first_input),
                       static_cast<long long>(last_input), static_cast<long long>(s.first_output)));
    else
      paragraph(format("  runs %lld to %lld into runs %lld to %lld, %lld steps of %lld runs each",
                       static_cast<long long>(s.first_input), static_cast<long long>(last_input),
                       static_cast<long long>(s.first_output),
                       static_cast<long long>(s.first_output + s.count - 1), static_cast<long long>(s.count),
                       static_cast<long long>(s.fan_in)));
  }
}

// Why a merge step takes at most as many runs as it does.
static std::string fan_in_reason(const model_plan &plan) {
  int64_t most = plan.blocks - 1 < MAX_FAN_IN ? plan.blocks - 1 : MAX_FAN_IN;
  std::string why = format("A merge step takes at most %lld runs: it reads each run through a block of its own "
                           "and writes through one more, ",
                           static_cast<long long>(most));
  if (most < MAX_FAN_IN)
    return why + format("so the %lld blocks merge %lld runs at once, fewer than the %lld the program would "
                        "take with more memory.",
                        static_cast<long long>(plan.blocks), static_cast<long long>(most),
                        static_cast<long long>(MAX_FAN_IN));
  return why + format("and the program takes at most %lld at once, whatever the blocks would hold.",
                      static_cast<long long>(MAX_FAN_IN));
}

// The plan explained: the memory, the blocks, the passes, the merge.
static void explain_plan(const plan_request &request, const plan_facts &facts) {
  const model_plan &p = facts.plan;
  const model_schedule &s = facts.schedule;
  const int64_t length = request.order.length;
  paragraph(format("Budget: the report less one record and 5000 bytes held back, %s.",
                   bytes_text(p.budget).c_str()));
  if (p.budget < 140000)
    paragraph(format("Blocks: the budget is below 140000 bytes, so a block holds a third of it, at most %lld "
                     "bytes: %s.",
                     static_cast<long long>(p.block_limit), count(p.recs_blk, "record").c_str()));
  else
    paragraph(format("Blocks: a block holds at most 65000 bytes: %s.", count(p.recs_blk, "record").c_str()));
  if (p.passes == 1) {
    paragraph(format("Passes: 1. The input fits in the budget, which holds %s, so it is sorted in one pass "
                     "in %s, and that pass's run, %s, is the result: there is no merge.",
                     count(p.budget / length, "record").c_str(), count(p.blocks, "block").c_str(),
                     run_name(0).c_str()));
  } else {
    paragraph(format("Passes: %lld. A pass takes as many records as the budget holds, %s in %s; the %lld "
                     "records need %lld passes, the last of %s. Each pass writes one run, %s to %s.",
                     static_cast<long long>(p.passes), count(p.mem_recs, "record").c_str(),
                     count(p.blocks, "block").c_str(), static_cast<long long>(facts.records),
                     static_cast<long long>(p.passes),
                     count(facts.records - (p.passes - 1) * p.mem_recs, "record").c_str(), run_name(0).c_str(),
                     run_name(p.passes - 1).c_str()));
    paragraph(format("Merge: %s in %s, each writing a new run from the oldest runs not yet merged, until "
                     "one is left: %s, the result. %s The merge writes %.2f records for each record of the "
                     "input.",
                     count(s.merge_steps, "step").c_str(), count(s.levels, "level").c_str(),
                     run_name(s.last_run).c_str(), fan_in_reason(p).c_str(), s.rewrites));
    explain_steps(s);
  }
  std::string mapped;
  if (length >= ENTRY_BYTES)
    mapped = format(" Where the input can be mapped, the blocks hold 16 bytes a record instead: %s.",
                    bytes_text(p.mem_recs * ENTRY_BYTES).c_str());
  int64_t kept = model_kept_passes(p, length, facts.records);
  if (kept == p.passes && kept > 1)
    mapped += " Then every pass keeps its run in memory, as its blocks of entries, instead of writing it, and "
              "the merge writes only the runs it must.";
  else if (kept == 1)
    mapped += " Then the first pass keeps its run in memory, as its blocks of entries, instead of writing it.";
  else if (kept > 1)
    mapped += format(" Then the first %lld passes keep their runs in memory, as their blocks of entries, instead "
                     "of writing them.",
                     static_cast<long long>(kept));
  paragraph(format("Memory: the plan's blocks hold %s of %lld bytes, %s in %s.%s",
                   count(p.mem_recs, "record").c_str(), static_cast<long long>(length),
                   bytes_text(p.mem_recs * length).c_str(), count(p.blocks, "block").c_str(), mapped.c_str()));
}

// The room the sort takes on disk, from the schedule: every record is in
// one run at every moment, and a merge step's output stands beside its
// inputs until the step removes them, so the runs take the input's size
// and, during the last step, which writes the whole input, as much again.
static uint64_t runs_peak(const plan_facts &facts) {
  uint64_t bytes = static_cast<uint64_t>(facts.bytes);
  return facts.schedule.merge_steps > 0 ? 2 * bytes : bytes;
}

// A directory as the explanation names it.
static std::string directory_text(const std::string &name) {
  return name == "." ? "the current directory" : name;
}

// The room on disk explained.
static void explain_disk(const plan_request &request, const plan_facts &facts) {
  std::string merge_dir = directory_text(request.merge_dir != nullptr ? request.merge_dir : ".");
  if (facts.schedule.merge_steps > 0)
    paragraph(format("Disk: the runs take up to %s in the merge directory, %s: the runs of the passes hold the "
                     "input, %s, and beside them the last merge step writes the whole input again, until it "
                     "removes the runs it read.",
                     bytes_text(runs_peak(facts)).c_str(), merge_dir.c_str(), bytes_text(facts.bytes).c_str()));
  else
    paragraph(format("Disk: the one run takes %s in the merge directory, %s, as much as the input.",
                     bytes_text(facts.bytes).c_str(), merge_dir.c_str()));
  std::string target_dir = directory_text(facts.target_dir);
  std::string stays = facts.in_place ? " The input keeps its room until the result replaces it."
                      : facts.target_exists ? " The old target keeps its room until the result replaces it."
                                            : "";
  if (facts.same_file_system == 1 && target_dir == merge_dir)
    paragraph(format("Target: the target's directory is the merge directory, so the result is renamed into "
                     "place and takes no more room.%s",
                     stays.c_str()));
  else if (facts.same_file_system == 1)
    paragraph(format("Target: the merge directory and the target's directory, %s, lie on one file system, so "
                     "the result is renamed into place and takes no more room.%s",
                     target_dir.c_str(), stays.c_str()));
  else if (facts.same_file_system == 0)
    paragraph(format("Target: the target's directory, %s, lies on another file system than the merge "
                     "directory, so the result is copied beside the target: %s more there, while the last run "
                     "stays until the copy is in place.%s",
                     target_dir.c_str(), bytes_text(facts.bytes).c_str(), stays.c_str()));
  else
    paragraph(format("Target: whether the target's directory, %s, and the merge directory lie on one file "
                     "system cannot be told: if they do, the result is renamed into place; if not, it is "
                     "copied beside the target, %s more there.%s",
                     target_dir.c_str(), bytes_text(facts.bytes).c_str(), stays.c_str()));
  // The room there is now, beside the room needed: space may come free
  // before the sort needs it, and the plan stands.
  uint64_t peak = runs_peak(facts);
  if (facts.merge_free >= 0 && static_cast<uint64_t>(facts.merge_free) < peak)
    paragraph(format("Room: it does not fit. The merge directory's file system has %s free now, less than the "
                     "%s the runs take at their peak: unless space comes free, the sort will fail there with "
                     "status 4.",
                     bytes_text(facts.merge_free).c_str(), bytes_text(static_cast<int64_t>(peak)).c_str()));
  if (facts.same_file_system == 0 && facts.target_free >= 0 && facts.target_free < facts.bytes)
    paragraph(format("Room: the copy does not fit. The target's file system has %s free now, less than the %s "
                     "of the copy beside the target: unless space comes free, the result is not placed (status "
                     "7).",
                     bytes_text(facts.target_free).c_str(), bytes_text(facts.bytes).c_str()));
}

// The whole explanation.
static void explain(const plan_request &request, const plan_facts &facts) {
  const int64_t length = request.order.length;
  std::string keys = request.order.keys.empty()
                         ? " by whole records"
                         : " by " + count(static_cast<int64_t>(request.order.keys.size()), "key");
  paragraph(format("tolbrike's plan for %s: %s, %s of %lld bytes, sorted %s%s%s.", request.file,
                   bytes_text(facts.bytes).c_str(), count(facts.records, "record").c_str(),
                   static_cast<long long>(length), facts.in_place ? "in place" : "onto ",
                   facts.in_place ? "" : request.target,
                   keys.c_str()));
  if (facts.outcome == OUTCOME_NOTHING) {
    paragraph("Nothing to sort: fewer than two records are in order as they stand, and sorted in place "
              "nothing is written.");
    return;
  }
  if (facts.outcome == OUTCOME_COPY) {
    paragraph(format("Nothing to sort: fewer than two records are in order as they stand, and the target "
                     "becomes a copy of the input, %s.",
                     bytes_text(facts.bytes).c_str()));
    return;
  }
  int64_t report = request.report > INT64_MAX ? INT64_MAX : static_cast<int64_t>(request.report);
  paragraph(format("Free memory: %s, %s.", bytes_text(report).c_str(),
                   request.report_given ? "as given by --memory"
                                        : "the report the program would make now, its own working memory "
                                          "held back"));
  if (facts.outcome == OUTCOME_REFUSED) {
    paragraph(format("Refused: tolbrike would stop before writing anything, with status 2 and \"%s\" %s",
                     facts.refusal.c_str(),
                     facts.plan.refusal == MODEL_NO_BUDGET  ? "The report less one record and 5000 bytes leaves "
                                                              "no budget."
                     : facts.plan.refusal == MODEL_NO_BLOCK ? "A block cannot hold one record."
                                                            : "The input needs more than one pass, and a merge "
                                                              "needs three blocks."));
    return;
  }
  explain_plan(request, facts);
  explain_disk(request, facts);
}

// ---- The same as JSON ----

// A string as JSON has it, in quotes; a byte of a name that is not UTF-8
// is given as U+FFFD.
static std::string json_string(const char *text) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(text);
  size_t length = std::strlen(text);
  std::string out = "\"";
  for (size_t k = 0; k < length;) {
    unsigned char c = bytes[k];
    size_t n = utf8_sequence(bytes + k, length - k);
    if (n == 0) {
      out += "\\ufffd";
      n = 1;
    } else if (c == '"' || c == '\\') {
      out += '\\', out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += format("\\u%04x", c);
    } else {
      out.append(text + k, n);
    }
    k += n;
  }
  return out + "\"";
}

// The plan as one JSON object.
static void print_json(const plan_request &request, const plan_facts &facts) {
  static const char *const outcomes[] = {"sort", "nothing", "copy", "refused"};
  const int64_t length = request.order.length;
  std::printf("{\n  \"file\": %s,\n  \"file_bytes\": %lld,\n  \"record_length\": %lld,\n  \"records\": %lld,\n",
              json_string(request.file).c_str(), static_cast<long long>(facts.bytes),
              static_cast<long long>(length), static_cast<long long>(facts.records));
  std::printf("  \"keys\": [");
  for (size_t k = 0; k < request.order.keys.size(); k++) {
    const model_key &key = request.order.keys[k];
    std::printf("%s{\"position\": %ld, \"length\": %ld, \"order\": \"%s\"}", k > 0 ? ", " : "", key.start,
                key.length, key.descending ? "descending" : "ascending");
  }
  std::printf("],\n  \"target\": %s,\n  \"in_place\": %s,\n  \"merge_directory\": %s,\n",
              facts.in_place ? "null" : json_string(request.target).c_str(), facts.in_place ? "true" : "false",
              json_string(request.merge_dir != nullptr ? request.merge_dir : ".").c_str());
  std::printf("  \"free_memory\": %llu,\n  \"free_memory_from\": \"%s\",\n  \"outcome\": \"%s\"",
              static_cast<unsigned long long>(request.report), request.report_given ? "--memory" : "now",
              outcomes[facts.outcome]);
  const model_plan &p = facts.plan;
  if (facts.outcome == OUTCOME_REFUSED)
    std::printf(",\n  \"refusal\": %s,\n  \"budget\": %lld,\n  \"block_limit\": %lld,\n  \"recs_blk\": %lld",
                json_string(facts.refusal.c_str()).c_str(), static_cast<long long>(p.budget),
                static_cast<long long>(p.block_limit), static_cast<long long>(p.recs_blk));
  if (facts.outcome == OUTCOME_SORT) {
    const model_schedule &s = facts.schedule;
    std::printf(",\n  \"budget\": %lld,\n  \"block_limit\": %lld,\n  \"recs_blk\": %lld,\n  \"mem_recs\": %lld,\n"
                "  \"blocks\": %lld,\n  \"passes\": %lld,\n  \"fan_in\": %lld,\n  \"merge_steps\": %lld,\n"
                "  \"levels\": %lld,\n  \"last_run\": %lld,\n  \"rewrites\": %.4f,\n  \"result_run\": \"%s\",\n",
                static_cast<long long>(p.budget), static_cast<long long>(p.block_limit),
                static_cast<long long>(p.recs_blk), static_cast<long long>(p.mem_recs),
                static_cast<long long>(p.blocks), static_cast<long long>(p.passes),
                static_cast<long long>(s.fan_in), static_cast<long long>(s.merge_steps),
                static_cast<long long>(s.levels), static_cast<long long>(s.last_run), s.rewrites,
                run_name(s.last_run).c_str());
    std::printf("  \"steps\": [");
    for (size_t k = 0; k < s.steps.size(); k++)
      std::printf("%s\n    {\"count\": %lld, \"fan_in\": %lld, \"first_input\": %lld, \"first_output\": %lld}",
                  k > 0 ? "," : "", static_cast<long long>(s.steps[k].count),
                  static_cast<long long>(s.steps[k].fan_in), static_cast<long long>(s.steps[k].first_input),
                  static_cast<long long>(s.steps[k].first_output));
    std::printf("%s],\n  \"memory_bytes\": %lld,\n  \"memory_mapped_bytes\": %s,\n",
                s.steps.empty() ? "" : "\n  ", static_cast<long long>(p.mem_recs * length),
                length >= ENTRY_BYTES ? format("%lld", static_cast<long long>(p.mem_recs * ENTRY_BYTES)).c_str()
                                      : "null");
    int64_t kept = model_kept_passes(p, length, facts.records);
    std::vector<int64_t> written;
    std::printf("  \"kept_passes\": %lld,\n  \"written_runs\": ", static_cast<long long>(kept));
    if (model_written_runs(p, facts.records, kept, MOST_LISTED_RUNS, &written)) {
      std::printf("[");
      for (size_t k = 0; k < written.size(); k++)
        std::printf("%s%lld", k > 0 ? ", " : "", static_cast<long long>(written[k]));
      std::printf("],\n");
    } else {
      std::printf("null,\n");
    }
    const char *same = facts.same_file_system == 1 ? "true" : facts.same_file_system == 0 ? "false" : "null";
    std::printf("  \"disk\": {\n    \"runs_bytes\": %lld,\n    \"last_merge_output_bytes\": %lld,\n"
                "    \"merge_directory_peak_bytes\": %llu,\n    \"merge_directory_free_bytes\": %s,\n"
                "    \"target_directory_free_bytes\": %s,\n    \"same_file_system\": %s,\n"
                "    \"target_copy_bytes\": %s\n  }",
                static_cast<long long>(facts.bytes),
                static_cast<long long>(s.merge_steps > 0 ? facts.bytes : 0),
                static_cast<unsigned long long>(runs_peak(facts)),
                facts.merge_free >= 0 ? format("%lld", static_cast<long long>(facts.merge_free)).c_str() : "null",
                facts.target_free >= 0 ? format("%lld", static_cast<long long>(facts.target_free)).c_str() : "null",
                same,
                facts.same_file_system == 1   ? "0"
                : facts.same_file_system == 0 ? format("%lld", static_cast<long long>(facts.bytes)).c_str()
                                              : "null");
  }
  if (facts.outcome == OUTCOME_COPY)
    std::printf(",\n  \"disk\": {\"target_copy_bytes\": %lld}", static_cast<long long>(facts.bytes));
  std::printf("\n}\n");
}

// The user's form: the command line read, the file measured, the plan
// explained or given as JSON.
static int plan_for_user(int argc, char **argv) {
  plan_request request;
  std::vector<char *> line;
  switch (take_plan_options(argc, argv, &request, &line)) {
  case PLAN_HELP:
    std::fputs(HELP, stdout);
    return PLAN_OK;
  case PLAN_VERSION:
    std::printf("tolbrike-plan %s\n", TOLBRIKE_VERSION);
    return PLAN_OK;
  case PLAN_BAD:
    std::fputs("Try 'tolbrike-plan --help'.\n", stderr);
    return PLAN_TROUBLE;
  case PLAN_RUN:
    break;
  }
  if (!read_program_line(line, &request))
    return PLAN_TROUBLE;
  if (!request.report_given)
    request.report = dos_free_memory();
  plan_facts facts;
  if (make_facts(request, &facts) != PLAN_OK)
    return PLAN_TROUBLE;
  if (request.json)
    print_json(request, facts);
  else
    explain(request, facts);
  return facts.outcome == OUTCOME_REFUSED ? PLAN_REFUSED : PLAN_OK;
}

int main(int argc, char **argv) {
  check_output_on_exit("tolbrike-plan", 2);
  if (argc >= 2 && std::strcmp(argv[1], "--report-for") == 0)
    return print_report_for(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "--report-for-bytes") == 0)
    return print_report_for_bytes(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "--report-now") == 0) {
    if (argc != 2)
      return usage();
    std::printf("%llu\n", static_cast<unsigned long long>(dos_free_memory()));
    return 0;
  }
  // The form for scripts begins with the report F, a number; the user's
  // with a switch.
  if (argc < 2 || argv[1][0] == '-')
    return plan_for_user(argc, argv);
  return print_plan(argc, argv);
}
