// SPDX-License-Identifier: MIT
// fuzz_args.cpp: fuzzes the command line and the memory plan. The input is
// a free-memory report and an input size, then argument text cut into an
// argument vector; invalidate_args examines it and, when it accepts, the
// plan is made from the report. A broken invariant, a command line read
// otherwise than the plain reading below, or a plan other than the test
// model's (tests/model/) stops the fuzzer with a trap.
//
// Input layout: byte 0 gives how many low bits of bytes 1-8 make the report
// (0 to 64), byte 9 how many of bytes 10-17 make the input size in bytes (0
// to 63), so that small and huge values are both common. Sizes reach 2^63 -
// 1 bytes, the largest file Linux allows, as a sparse file on tmpfs can be.
// The rest is cut at every NUL and newline into arguments, the first being
// the program's name.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "model.h"
#include "tolbrike/tolbrike.h"

namespace {

// Exact arithmetic for the plan's checks, wide enough for any product of
// two 64-bit counts.
__extension__ typedef __int128 wide;

// The low `count` bits of the next eight bytes, least significant first.
uint64_t bits(reader &in, unsigned count) {
  uint64_t raw = 0;
  for (int k = 0; k < 8; k++)
    raw |= static_cast<uint64_t>(in.byte()) << (8 * k);
  return count >= 64 ? raw : raw & ((uint64_t{1} << count) - 1);
}

std::string upper(const std::string &text) {
  std::string out = text;
  for (char &c : out)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The decimal reading of a switch value, written out afresh: white space,
// a sign, the digits that follow, modulo 2^32, the low 16 bits signed.
short model_decimal(const char *text) {
  size_t k = 0;
  while (text[k] != '\0' && std::strchr(" \t\n\v\f\r", text[k]) != nullptr)
    k++;
  bool minus = false;
  if (text[k] == '+' || text[k] == '-')
    minus = text[k++] == '-';
  uint32_t value = 0;
  for (; text[k] >= '0' && text[k] <= '9'; k++)
    value = value * 10u + static_cast<uint32_t>(text[k] - '0');
  if (minus)
    value = ~value + 1u;
  return static_cast<short>(static_cast<int16_t>(value & 0xFFFFu));
}

// What an accepted command line must have set, switch by switch, the later
// switch winning and each key added behind the others.
struct model_line {
  std::string file, target, merge;
  bool has_target = false, suppress = false;
  short length = 0;
  std::vector<char> direction;
  std::vector<short> start, size;
};

model_line read_model(const std::vector<std::string> &args) {
  model_line m;
  for (size_t n = 1; n < args.size(); n++) {
    const std::string &arg = args[n];
    std::string value = arg.substr(2);
    switch (arg[1]) {
    case 'F':
      m.file = value;
      break;
    case 'T':
      m.target = value;
      m.has_target = true;
      break;
    case 'M':
      m.merge = value;
      if (value.back() != ':' && value.back() != '\\')
        m.merge += '\\';
      break;
    case 'L':
      m.length = model_decimal(value.c_str());
      break;
    case 'S':
      m.suppress = true;
      break;
    case 'A':
    case 'D': {
      // The second number follows the first run of non-commas after any
      // leading commas, and any commas after it.
      size_t first = value.find_first_not_of(',');
      size_t gap = value.find(',', first);
      size_t second = value.find_first_not_of(',', gap);
      m.direction.push_back(arg[1]);
      m.start.push_back(model_decimal(value.c_str()));
      m.size.push_back(model_decimal(value.c_str() + second));
      break;
    }
    }
  }
  return m;
}

// The checks of an accepted command line: the invariants that every later
// stage relies on, then the model's settings.
void check_accepted(const std::vector<std::string> &args) {
  size_t file = std::strlen(File_Name), target = std::strlen(Target_Name),
         merge = std::strlen(Merge_Dir);
  check(file >= 1 && file <= MAX_NAME);
  check(target >= 1 && target <= MAX_NAME);
  check(merge <= MAX_NAME - RUN_NAME_ROOM);
  check(merge == 0 || Merge_Dir[merge - 1] == ':' || Merge_Dir[merge - 1] == '\\');
  check(Rec_Size >= 1);  // a short holds no more than 32767
  check(Suppress == 0 || Suppress == 1);
  check(Num_Sort_Fields >= 0 && Num_Sort_Fields <= MAX_KEYS);
  for (int k = 0; k < Num_Sort_Fields; k++) {
    check(Sort_Type[k] == 'A' || Sort_Type[k] == 'D');
    check(Sort_Fields[k][0] >= 0 && Sort_Fields[k][1] >= 1);
    check(Sort_Fields[k][0] + Sort_Fields[k][1] <= Rec_Size);
  }

  model_line m = read_model(args);
  check(m.file == File_Name);
  check((m.has_target ? m.target : m.file) == Target_Name);
  check(m.merge == Merge_Dir);
  check(m.length == Rec_Size);
  check(m.suppress == (Suppress == 1));
  check(m.direction.size() == static_cast<size_t>(Num_Sort_Fields));
  for (int k = 0; k < Num_Sort_Fields; k++) {
    check(m.direction[k] == Sort_Type[k]);
    check(m.start[k] == Sort_Fields[k][0]);
    check(m.size[k] == Sort_Fields[k][1]);
  }
}

// The program's code for the test model's refusal.
int plan_code(model_refusal refusal) {
  switch (refusal) {
  case MODEL_NO_BUDGET:
    return PLAN_NO_BUDGET;
  case MODEL_NO_BLOCK:
    return PLAN_RECORD_TOO_BIG;
  case MODEL_NO_MERGE:
    return PLAN_TWO_BLOCKS;
  case MODEL_WORKS:
    break;
  }
  return PLAN_WORKS;
}

// The plan for an input of `bytes` bytes. main reaches the plan only with
// two whole records or more, so other sizes are not planned.
void check_plan(uint64_t report, int64_t bytes) {
  if (bytes / Rec_Size < 2)
    return;
  file_size = bytes;
  num_recs = bytes / Rec_Size;
  int refusal = plan_memory(report);
  model_plan p = model_make_plan(report, Rec_Size, num_recs);
  check(refusal == plan_code(p.refusal));
  if (refusal != PLAN_WORKS)
    return;

  // The plan's own invariants, in wide arithmetic so that the checks cannot
  // overflow where the plan might have.
  wide per = recs_blk, mem = num_mem_recs, blocks = num_blks, passes = num_files,
           recs = num_recs;
  check(per >= 1 && per <= BLOCK_BYTES && per * Rec_Size <= BLOCK_BYTES);
  check(mem >= 1 && mem <= recs);
  check(blocks * per >= mem && mem > (blocks - 1) * per);
  check((passes - 1) * mem < recs && recs <= passes * mem);
  check(passes == 1 || blocks >= 3);

  check(mem_free == p.budget);
  check(recs_blk == p.recs_blk && num_mem_recs == p.mem_recs && num_blks == p.blocks &&
        num_files == p.passes);
}

}  // namespace

// The command line's messages and the usage screen go to standard output,
// which would drown libFuzzer's own report.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::fflush(stdout);
  if (std::freopen("/dev/null", "w", stdout) == nullptr)
    return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  reader in{bytes, size};
  unsigned report_bits = in.byte() % 65;
  uint64_t report = bits(in, report_bits);
  unsigned size_bits = in.byte() % 64;
  int64_t input_bytes = static_cast<int64_t>(bits(in, size_bits));

  std::vector<std::string> args(1);
  for (; in.left > 0; in.left--, in.at++) {
    if (*in.at == '\0' || *in.at == '\n')
      args.emplace_back();
    else
      args.back() += static_cast<char>(*in.at);
  }

  // A writable copy of each argument, as the process would receive them.
  std::vector<std::vector<char>> storage;
  std::vector<char *> argv;
  for (const std::string &arg : args) {
    storage.emplace_back(arg.begin(), arg.end());
    storage.back().push_back('\0');
  }
  for (std::vector<char> &arg : storage)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  reset_sort_state();
  short result = invalidate_args(static_cast<int>(args.size()), argv.data());
  check(result == 0 || result == 1);

  // Every argument is upper-cased before it is examined, and the first
  // fault ends the examination: the arguments are upper-cased up to some
  // point and untouched after it, and all of them on an accepted line.
  check(args[0] == argv[0]);
  bool untouched = false;
  for (size_t n = 1; n < args.size(); n++) {
    std::string now = argv[n];
    if (untouched)
      check(now == args[n]);
    else if (now != upper(args[n]))
      untouched = true, check(now == args[n]);
  }
  if (result != 0)
    return 0;
  check(!untouched);

  std::vector<std::string> seen;
  for (size_t n = 0; n < args.size(); n++)
    seen.push_back(argv[n]);
  check_accepted(seen);
  check_plan(report, input_bytes);
  return 0;
}
