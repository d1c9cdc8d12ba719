// SPDX-License-Identifier: MIT
// plan.cpp: the model's memory plan, the refusals the program makes of a
// plan that cannot work, and the schedule of the merge steps.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <deque>

#include "model.h"

// Bytes the budget holds back from the report besides one record.
static constexpr int64_t RESERVE = 5000;
// Budgets below this many bytes get blocks of a third of the budget.
static constexpr int64_t SMALL_BUDGET = 140000;
// Most bytes a block holds once the budget reaches SMALL_BUDGET.
static constexpr int64_t BLOCK_BYTES = 65000;
// Most runs one merge step takes.
static constexpr int64_t MAX_FAN_IN = 16;

// Exact sums of records written, which pass 2^63 when an input near that
// many records is merged more than once.
__extension__ typedef __int128 wide;

// a / b rounded up, for a >= 0 and b > 0, without forming a + b - 1, which
// overflows for counts near 2^63.
static int64_t ceiling(int64_t a, int64_t b) {
  return a / b + (a % b != 0);
}

model_plan model_make_plan(uint64_t report, int64_t length, int64_t records) {
  model_plan p{};
  int64_t free_bytes = report > INT64_MAX ? INT64_MAX : static_cast<int64_t>(report);
  p.budget = free_bytes - length - RESERVE;
  if (p.budget <= 0) {
    p.refusal = MODEL_NO_BUDGET;
    return p;
  }
  p.block_limit = p.budget < SMALL_BUDGET ? p.budget / 3 : BLOCK_BYTES;
  p.recs_blk = p.block_limit / length;
  if (p.recs_blk == 0) {
    p.refusal = MODEL_NO_BLOCK;
    return p;
  }
  p.mem_recs = std::min(p.budget / length, records);
  p.blocks = ceiling(p.mem_recs, p.recs_blk);
  p.passes = ceiling(records, p.mem_recs);
  // A merge step writes through one block and reads a run into each other
  // one, so several runs need three blocks at least.
  p.refusal = p.blocks < 3 && p.passes > 1 ? MODEL_NO_MERGE : MODEL_WORKS;
  return p;
}

std::string model_refusal_text(const model_plan &plan, int64_t length) {
  char text[160];
  switch (plan.refusal) {
  case MODEL_WORKS:
    return "";
  case MODEL_NO_BUDGET:
    return "Not enough free memory to sort.";
  case MODEL_NO_BLOCK:
    std::snprintf(text, sizeof text, "Not enough free memory for a block of records of %d bytes.",
                  static_cast<int>(length));
    return text;
  case MODEL_NO_MERGE:
    std::snprintf(text, sizeof text,
                  "Not enough free memory to merge: the sort needs three blocks of %lld records.",
                  static_cast<long long>(plan.recs_blk));
    return text;
  }
  return "";
}

bool model_report_for(int64_t budget, int64_t length, uint64_t *report) {
  int64_t sum;
  if (__builtin_add_overflow(budget, length + RESERVE, &sum) || sum < 0)
    return false;
  *report = static_cast<uint64_t>(sum);
  return true;
}

// Runs alike, side by side among those not yet merged: `count` runs of
// `size` records each, each the output of `level` merges.
struct stretch {
  int64_t count, size, level;
};

model_schedule model_make_schedule(const model_plan &plan, int64_t records) {
  model_schedule s{};
  s.last_run = -1;
  if (plan.refusal != MODEL_WORKS)
    return s;
  // A step reads a run into every block but the one it writes through.
  int64_t most = std::min(MAX_FAN_IN, plan.blocks - 1);
  // Every pass holds mem_recs records but the last, which holds the rest.
  std::deque<stretch> pending;
  if (plan.passes > 1)
    pending.push_back({plan.passes - 1, plan.mem_recs, 0});
  pending.push_back({1, records - (plan.passes - 1) * plan.mem_recs, 0});

  // The runs not yet merged are low to high; `left` of them.
  int64_t low = 0, high = plan.passes - 1, left = plan.passes;
  wide written = 0;
  while (left > 1) {
    int64_t n = std::min(left, most);
    model_steps steps{1, n, low, high + 1};
    stretch made;
    stretch &front = pending.front();
    if (front.count >= n) {
      // Steps that each take n runs of the oldest stretch are alike, and
      // their outputs queue behind every run they could have taken.
      steps.count = front.count / n;
      made = {steps.count, n * front.size, front.level + 1};
      written += static_cast<wide>(steps.count) * made.size;
      front.count -= steps.count * n;
      if (front.count == 0)
        pending.pop_front();
    } else {
      // One step across stretches: its run is as many merges deep as the
      // deepest of its inputs, and one more.
      made = {1, 0, 0};
      for (int64_t taken = 0; taken < n;) {
        stretch &oldest = pending.front();
        int64_t k = std::min(oldest.count, n - taken);
        made.size += k * oldest.size;
        made.level = std::max(made.level, oldest.level + 1);
        oldest.count -= k;
        taken += k;
        if (oldest.count == 0)
          pending.pop_front();
      }
      written += made.size;
    }
    pending.push_back(made);
    s.steps.push_back(steps);
    s.merge_steps += steps.count;
    low += steps.count * n;
    high += steps.count;
    left -= steps.count * (n - 1);
  }
  s.fan_in = plan.passes > 1 ? std::min(plan.passes, most) : 0;
  s.levels = pending.front().level;
  s.last_run = high;
  s.rewrites = static_cast<double>(written) / static_cast<double>(records);
  return s;
}

// An entry of a record kept in memory, and what a block takes beyond its
// entries.
static constexpr int64_t ENTRY = 16;
static constexpr int64_t BLOCK_OVERHEAD = 72;

int64_t model_kept_passes(const model_plan &plan, int64_t length, int64_t records) {
  if (plan.refusal != MODEL_WORKS || plan.passes < 2 || length < ENTRY)
    return 0;
  wide all = static_cast<wide>(records) * ENTRY + static_cast<wide>(plan.passes) * plan.blocks * BLOCK_OVERHEAD;
  if (all <= plan.budget)
    return plan.passes;
  int64_t pass = plan.mem_recs * ENTRY + plan.blocks * BLOCK_OVERHEAD;
  return std::clamp<int64_t>(plan.budget / pass - 1, 0, plan.passes - 1);
}

bool model_written_runs(const model_plan &plan, int64_t records, int64_t kept, int64_t most,
                        std::vector<int64_t> *runs) {
  if (plan.refusal != MODEL_WORKS || records < 2 || plan.passes > most)
    return false;
  std::vector<int64_t> written;
  std::vector<bool> in_memory;
  for (int64_t pass = 0; pass < plan.passes; pass++) {
    in_memory.push_back(pass < kept);
    if (pass >= kept)
      written.push_back(pass);
  }
  int64_t most_in = std::min(MAX_FAN_IN, plan.blocks - 1);
  int64_t low = 0, high = plan.passes - 1;
  while (low < high) {
    high++;
    int64_t n = std::min(high - low, most_in);
    bool all_kept = true;
    for (int64_t run = low; run < low + n; run++)
      all_kept = all_kept && in_memory[static_cast<size_t>(run)];
    bool last = low + n == high;
    in_memory.push_back(all_kept && !last);
    if (!(all_kept && !last))
      written.push_back(high);
    if (static_cast<int64_t>(written.size()) > most)
      return false;
    low += n;
  }
  *runs = written;
  return true;
}
