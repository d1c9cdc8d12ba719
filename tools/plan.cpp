// SPDX-License-Identifier: MIT
// plan.cpp: tolbrike-plan, the memory plan and the merge schedule the
// program makes, as the test model (tests/model/) gives them, for the
// scripts that must know them.
//
//   tolbrike-plan F L N [-A<pos>,<len>]... [-D<pos>,<len>]...
//   tolbrike-plan --report-for L R
//   tolbrike-plan --report-for-bytes L B
//   tolbrike-plan --report-now
//
// The first prints the plan for a free-memory report of F bytes and N
// records of L bytes, one "name value" a line: budget, block_limit,
// recs_blk, mem_recs, blocks, passes, fan_in, merge_steps, levels,
// last_run and rewrites (records the merge writes per input record). Keys
// are taken as the program takes them and do not change the plan. A plan
// the program refuses prints one line, "refused" and the program's
// message, and exits 1. The second prints the report that gives a budget
// of exactly R records of L bytes, the third one of exactly B bytes (B may
// be negative, for a budget that cannot work); the last the report the
// program itself would make now, from its own platform layer. Exit 2 with a usage line on
// bad arguments.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model.h"
#include "numbers.h"
#include "output.h"
#include "platform/dos.h"

// Longest record the program takes: its length is a signed 16-bit number.
static constexpr uint64_t MAX_LENGTH = 32767;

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
  return print_plan(argc, argv);
}
