// SPDX-License-Identifier: MIT
// micro.cpp: micro-benchmarks of the sort's inner loops on 100-byte sample
// records: the two comparators, the heap sort of one 65000-byte block, the
// run writer over a pass of many blocks, and one merge step of 16 runs.
// Each reports per_rec, the time per record (per comparison for the
// comparators), beside Google Benchmark's own time per iteration.
//
// The run files go to a fresh directory under $TOLBRIKE_MICRO_DIR, else
// /dev/shm, else /tmp, so that the figures are of the program's own work
// rather than of a disk; the directory is removed at the end.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "tolbrike/tolbrike.h"

namespace {

constexpr short RECORD = 100;
// Records of one full memory block: 650 of 100 bytes in 65000 bytes.
constexpr int64_t PER_BLOCK = BLOCK_BYTES / RECORD;

// The directory of the run files, with a trailing slash.
std::string work_dir;

// splitmix64, as the sample-data generator draws its keys.
uint64_t next_random(uint64_t *state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// One record in the generator's layout: a 10-byte printable key, two
// blanks, the row number as 32 hex digits, two blanks, 52 filler letters
// and CR LF. With `keys` > 0 the key is one of that many values.
void sample_record(unsigned char *record, uint64_t row, uint64_t *state, uint64_t keys = 0) {
  uint64_t key_state = keys ? 1000003u + next_random(state) % keys : next_random(state);
  for (int b = 0; b < 10; b++) {
    if (b % 8 == 0 && b > 0)
      key_state = next_random(&key_state);
    record[b] = static_cast<unsigned char>(' ' + (key_state >> (8 * (b % 8))) % 95);
  }
  char text[40];
  std::snprintf(text, sizeof text, "  %016" PRIX64 "%016" PRIX64 "  ", uint64_t{0}, row);
  std::memcpy(record + 10, text, 36);
  for (int b = 0; b < 52; b++)
    record[46 + b] = static_cast<unsigned char>('A' + (row + static_cast<uint64_t>(b) / 4) % 26);
  record[98] = '\r';
  record[99] = '\n';
}

std::vector<unsigned char> sample_records(int64_t count, uint64_t seed, uint64_t keys = 0) {
  std::vector<unsigned char> records(static_cast<size_t>(count) * RECORD);
  uint64_t state = seed;
  for (int64_t row = 0; row < count; row++)
    sample_record(records.data() + row * RECORD, static_cast<uint64_t>(row), &state, keys);
  return records;
}

// The key tables of the benchmarks, as the command line would leave them.
struct key_field {
  short start, length;
  char type;
};

struct key_table {
  const char *name;
  std::vector<key_field> keys;  // empty: whole records, with compare
};

const key_table WHOLE = {"whole", {}};
const key_table KEY10 = {"A0,10", {{0, 10, 'A'}}};
const key_table MULTI = {"A2,3/D0,2/A36,8", {{2, 3, 'A'}, {0, 2, 'D'}, {36, 8, 'A'}}};

// The scratch record the sort loops share, until allocate_blocks gives
// the program's own.
unsigned char scratch[RECORD];

// Sets the run settings and the key table, and returns the comparator the
// program would choose for them.
comparator use_keys(const key_table &table) {
  Rec_Size = RECORD;
  Num_Sort_Fields = static_cast<short>(table.keys.size());
  for (size_t k = 0; k < table.keys.size(); k++) {
    Sort_Fields[k][0] = table.keys[k].start;
    Sort_Fields[k][1] = table.keys[k].length;
    Sort_Type[k] = table.keys[k].type;
  }
  if (item == nullptr)
    item = scratch;
  return Num_Sort_Fields != 0 ? field_compare : compare;
}

// The last byte the comparator reads for two records that agree on every
// byte it looks at: a near-equal pair differs there alone.
short last_key_byte(const key_table &table) {
  if (table.keys.empty())
    return RECORD - 3;  // the last filler byte; CR LF never differ
  short last = 0;
  for (const key_field &k : table.keys)
    last = std::max<short>(last, static_cast<short>(k.start + k.length - 1));
  return last;
}

// Reports the time per record: the rate of records, inverted, which the
// reporters print in seconds with a unit prefix ("23.4ns").
void per_record(benchmark::State &state, int64_t records) {
  state.counters["per_rec"] = benchmark::Counter(static_cast<double>(records),
                                                 benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * records);
}

// ---- Comparators ----

constexpr int64_t PAIRS = 1024;

// PAIRS pairs of records, record 2k against 2k + 1. Random pairs differ
// early, mostly in the first byte; near-equal pairs are copies that differ
// only in the last byte the comparator reads, so it reads every key byte.
void bm_compare(benchmark::State &state, const key_table *table, bool near_equal) {
  comparator cmp = use_keys(*table);
  std::vector<unsigned char> records = sample_records(2 * PAIRS, 7);
  if (near_equal) {
    short last = last_key_byte(*table);
    for (int64_t k = 0; k < PAIRS; k++) {
      unsigned char *a = records.data() + 2 * k * RECORD;
      std::memcpy(a + RECORD, a, RECORD);
      a[RECORD + last] = static_cast<unsigned char>(a[last] ^ 1);
    }
  }
  // Through a pointer, as the program calls it; the loop cannot see inside.
  comparator volatile call = cmp;
  for (auto _ : state)
    for (int64_t k = 0; k < PAIRS; k++) {
      const unsigned char *a = records.data() + 2 * k * RECORD;
      benchmark::DoNotOptimize(call(a, a + RECORD, RECORD));
    }
  per_record(state, PAIRS);
}

// ---- Heap sort of one block ----

// One full block of 650 records, put back in its unsorted order before
// each sort, outside the timing.
void bm_heap_sort(benchmark::State &state, const key_table *table, uint64_t keys) {
  comparator cmp = use_keys(*table);
  std::vector<unsigned char> unsorted = sample_records(PER_BLOCK, 11, keys);
  std::vector<unsigned char> block(unsorted.size());
  allocate_sort_tables(PER_BLOCK, RECORD);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(block.data(), unsorted.data(), block.size());
    state.ResumeTiming();
    heap_sort(block.data(), PER_BLOCK, RECORD, cmp);
    benchmark::ClobberMemory();
  }
  per_record(state, PER_BLOCK);
}

// ---- Run writer ----

// The most blocks a benchmark uses: a pass of 2000 blocks.
constexpr int64_t MOST_BLOCKS = 2000;

// The memory blocks, allocated once by the program's own allocate_blocks
// for a pass of MOST_BLOCKS full blocks; each benchmark uses the first
// ones it needs and fills them itself.
unsigned char **all_blocks;

void use_blocks(int64_t blocks) {
  if (all_blocks == nullptr) {
    Rec_Size = RECORD;
    recs_blk = PER_BLOCK;
    num_mem_recs = MOST_BLOCKS * PER_BLOCK;
    num_blks = MOST_BLOCKS;
    allocate_blocks();
    all_blocks = data;
  }
  data = all_blocks;
  recs_blk = PER_BLOCK;
  num_blks = blocks;
  num_mem_recs = blocks * PER_BLOCK;
  std::snprintf(Merge_Dir, sizeof Merge_Dir, "%s", work_dir.c_str());
}

// A pass of `blocks` full blocks, each sorted as the pass loop leaves it.
void make_pass(int64_t blocks, comparator cmp) {
  use_blocks(blocks);
  for (int64_t k = 0; k < blocks; k++) {
    std::vector<unsigned char> records = sample_records(PER_BLOCK, 100 + static_cast<uint64_t>(k));
    std::memcpy(data[k], records.data(), records.size());
    heap_sort(data[k], PER_BLOCK, RECORD, cmp);
  }
}

// write_file over one pass; up to 50 blocks it scans the heads, above 50 a
// selection tree finds the smallest. The run is removed after each write,
// outside the timing.
void bm_write_file(benchmark::State &state, const key_table *table) {
  int64_t blocks = state.range(0);
  comparator cmp = use_keys(*table);
  make_pass(blocks, cmp);
  char name[MAX_NAME + 1];
  run_name(name, 0);
  for (auto _ : state) {
    if (write_file(0, PER_BLOCK, PER_BLOCK, blocks, cmp) != EXIT_SORTED) {
      state.SkipWithError("write_file failed");
      break;
    }
    state.PauseTiming();
    dos_remove(name);
    state.ResumeTiming();
  }
  per_record(state, blocks * PER_BLOCK);
}

// ---- Merge step ----

constexpr int RUNS = MAX_FAN_IN;

void write_host_file(const std::string &path, const unsigned char *bytes, size_t length) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes, 1, length, f) != length || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

// merge_files over 16 prepared runs of `state.range(0)` records each, with
// 17 full blocks (one output buffer, 16 input buffers), so one step merges
// all 16; then the result run is placed under the target name. The runs are
// written again before each merge, outside the timing.
void bm_merge(benchmark::State &state, const key_table *table) {
  int64_t per_run = state.range(0);
  comparator cmp = use_keys(*table);
  std::vector<std::vector<unsigned char>> runs(RUNS);
  for (int r = 0; r < RUNS; r++) {
    runs[r] = sample_records(per_run, 500 + static_cast<uint64_t>(r));
    // A run is in the order of the comparator, as the run writer leaves it.
    std::vector<int64_t> order(static_cast<size_t>(per_run));
    for (int64_t k = 0; k < per_run; k++)
      order[k] = k;
    const unsigned char *base = runs[r].data();
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
      return cmp(base + a * RECORD, base + b * RECORD, RECORD) < 0;
    });
    std::vector<unsigned char> sorted(runs[r].size());
    for (int64_t k = 0; k < per_run; k++)
      std::memcpy(sorted.data() + k * RECORD, base + order[k] * RECORD, RECORD);
    runs[r] = std::move(sorted);
  }
  use_blocks(RUNS + 1);
  std::snprintf(Target_Name, sizeof Target_Name, "%sMERGED.DAT", work_dir.c_str());
  std::string target = work_dir + "MERGED.DAT";

  // The placement holds the stop signals back for the rest of the process,
  // as it must in the program; here they are let through again after it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);

  for (auto _ : state) {
    state.PauseTiming();
    for (int r = 0; r < RUNS; r++) {
      char name[64];
      std::snprintf(name, sizeof name, "TOLBRIKE.%03d", r);
      write_host_file(work_dir + name, runs[r].data(), runs[r].size());
    }
    state.ResumeTiming();
    char result[MAX_NAME + 1];
    if (merge_files(0, RUNS - 1, cmp, result) != EXIT_SORTED || place_result(result) != EXIT_SORTED) {
      state.SkipWithError("merge_files failed");
      break;
    }
    state.PauseTiming();
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    unlink(target.c_str());
    state.ResumeTiming();
  }
  per_record(state, RUNS * per_run);
}

void make_work_dir() {
  const char *base = std::getenv("TOLBRIKE_MICRO_DIR");
  if (base == nullptr || *base == '\0')
    base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/tolbrike-micro-XXXXXX";
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  if (mkdtemp(path.data()) == nullptr) {
    std::perror(pattern.c_str());
    std::exit(1);
  }
  work_dir = std::string(path.data()) + "/";
}

// The benchmarks, one row per case: what is measured and on which keys.
void register_all() {
  const key_table *comparator_tables[] = {&WHOLE, &KEY10, &MULTI};
  for (const key_table *table : comparator_tables)
    for (bool near_equal : {false, true}) {
      std::string name = std::string("compare/") + table->name + (near_equal ? "/near-equal" : "/random");
      benchmark::RegisterBenchmark(name.c_str(), bm_compare, table, near_equal);
    }

  struct heap_case {
    const key_table *table;
    uint64_t keys;  // 0: random keys; else keys drawn from this many values
    const char *data;
  };
  const heap_case heap_cases[] = {
      {&WHOLE, 0, "random"}, {&KEY10, 0, "random"}, {&KEY10, 10, "10-keys"}};
  for (const heap_case &c : heap_cases) {
    std::string name = std::string("heap_sort/") + c.table->name + "/" + c.data;
    benchmark::RegisterBenchmark(name.c_str(), bm_heap_sort, c.table, c.keys);
  }

  // 16 and 50 blocks scan the heads; 51 and 2000 use the selection tree.
  for (const key_table *table : {&WHOLE, &KEY10}) {
    std::string name = std::string("write_file/") + table->name;
    benchmark::RegisterBenchmark(name.c_str(), bm_write_file, table)
        ->ArgName("blocks")
        ->Arg(16)
        ->Arg(50)
        ->Arg(51)
        ->Arg(2000)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }

  for (const key_table *table : {&WHOLE, &KEY10}) {
    std::string name = std::string("merge_files16/") + table->name;
    benchmark::RegisterBenchmark(name.c_str(), bm_merge, table)
        ->ArgName("recs_per_run")
        ->Arg(6500)
        ->Arg(65000)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char **argv) {
  dos_init(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  make_work_dir();
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(work_dir, ignored);
  return 0;
}
