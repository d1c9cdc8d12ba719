// SPDX-License-Identifier: MIT
// sort.cpp: the model's reference sort, on plain vectors, making the very
// moves that decide where records that compare equal end up: the heap sort
// of each block, the lowest block first among equal heads when a pass's
// blocks become its run, and the newest run first among equal heads in a
// merge step of the schedule.
#include <algorithm>
#include <cstring>
#include <queue>

#include "model.h"

typedef std::vector<unsigned char> bytes;

// Record i of a block of records of order.length bytes.
static unsigned char *record(const model_order &order, unsigned char *block, int64_t i) {
  return block + static_cast<size_t>(i) * static_cast<size_t>(order.length);
}

// The sift-down of a max-heap of n records: the record at i is lifted into
// the scratch copy `item`, the hole moves down past every larger child (the
// left of two equal ones) and stops at a child that is not larger.
static void adjust(const model_order &order, unsigned char *block, int64_t i, int64_t n,
                   unsigned char *item) {
  size_t length = static_cast<size_t>(order.length);
  int64_t child = 2 * i + 1;
  std::memcpy(item, record(order, block, i), length);
  while (child < n) {
    if (child < n - 1 &&
        model_compare(order, record(order, block, child), record(order, block, child + 1)) < 0)
      child++;
    if (model_compare(order, item, record(order, block, child)) >= 0)
      break;
    std::memcpy(record(order, block, (child - 1) / 2), record(order, block, child), length);
    child = 2 * child + 1;
  }
  std::memcpy(record(order, block, (child - 1) / 2), item, length);
}

// The heap sort of a block of n records: the heap built from the last
// parent down to the root, then the root swapped, through a scratch copy,
// with each record from the last down and sifted within those before it.
static void heap_sort(const model_order &order, unsigned char *block, int64_t n) {
  size_t length = static_cast<size_t>(order.length);
  bytes item(length);
  for (int64_t i = n / 2 - 1; i >= 0; i--)
    adjust(order, block, i, n, item.data());
  for (int64_t k = n - 1; k >= 1; k--) {
    std::memcpy(item.data(), record(order, block, k), length);
    std::memcpy(record(order, block, k), block, length);
    std::memcpy(block, item.data(), length);
    adjust(order, block, 0, k, item.data());
  }
}

// One pass's run from its sorted blocks: the smallest head each time, the
// lowest-numbered block among equal heads, that is the least pair of head
// and block number, which a heap finds among many blocks.
static bytes write_run(const model_order &order, const std::vector<bytes> &blocks) {
  size_t length = static_cast<size_t>(order.length);
  std::vector<size_t> at(blocks.size(), 0);
  auto after = [&](size_t a, size_t b) {
    int r = model_compare(order, &blocks[a][at[a]], &blocks[b][at[b]]);
    return r > 0 || (r == 0 && a > b);
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(after)> heads(after);
  for (size_t k = 0; k < blocks.size(); k++)
    heads.push(k);
  bytes run;
  while (!heads.empty()) {
    size_t k = heads.top();
    heads.pop();
    run.insert(run.end(), &blocks[k][at[k]], &blocks[k][at[k]] + length);
    at[k] += length;
    if (at[k] < blocks[k].size())
      heads.push(k);
  }
  return run;
}

// One merge step: the smallest head of the inputs each time, the
// highest-numbered input (the newest run) among equal heads.
static bytes merge_step(const model_order &order, const std::vector<const bytes *> &inputs) {
  size_t length = static_cast<size_t>(order.length);
  std::vector<size_t> at(inputs.size(), 0);
  bytes out;
  for (;;) {
    long chosen = -1;
    for (size_t k = 0; k < inputs.size(); k++) {
      if (at[k] >= inputs[k]->size())
        continue;
      if (chosen < 0 ||
          model_compare(order, inputs[k]->data() + at[k], inputs[chosen]->data() + at[chosen]) <= 0)
        chosen = static_cast<long>(k);
    }
    if (chosen < 0)
      return out;
    const unsigned char *head = inputs[chosen]->data() + at[chosen];
    out.insert(out.end(), head, head + length);
    at[chosen] += length;
  }
}

bool model_sort(const model_order &order, uint64_t report, const bytes &input, bytes *result) {
  size_t length = static_cast<size_t>(order.length);
  int64_t count = static_cast<int64_t>(input.size() / length);
  if (count < 2) {
    *result = input;
    return true;
  }
  model_plan plan = model_make_plan(report, order.length, count);
  if (plan.refusal != MODEL_WORKS)
    return false;

  // The passes: the blocks filled in turn, each sorted, the pass's last
  // block holding what is left; then the pass's run.
  std::vector<bytes> runs;
  int64_t next = 0;
  for (int64_t pass = 0; pass < plan.passes; pass++) {
    int64_t in_pass = std::min(plan.mem_recs, count - next);
    std::vector<bytes> blocks;
    for (int64_t taken = 0; taken < in_pass;) {
      int64_t n = std::min(plan.recs_blk, in_pass - taken);
      const unsigned char *from = input.data() + static_cast<size_t>(next + taken) * length;
      blocks.emplace_back(from, from + static_cast<size_t>(n) * length);
      heap_sort(order, blocks.back().data(), n);
      taken += n;
    }
    next += in_pass;
    runs.push_back(write_run(order, blocks));
  }

  // The merge steps, each step's output numbered on from the last run; the
  // inputs are dropped once merged.
  model_schedule schedule = model_make_schedule(plan, count);
  for (const model_steps &steps : schedule.steps)
    for (int64_t k = 0; k < steps.count; k++) {
      int64_t first = steps.first_input + k * steps.fan_in;
      std::vector<const bytes *> inputs;
      for (int64_t r = first; r < first + steps.fan_in; r++)
        inputs.push_back(&runs[static_cast<size_t>(r)]);
      bytes merged = merge_step(order, inputs);
      for (int64_t r = first; r < first + steps.fan_in; r++)
        bytes().swap(runs[static_cast<size_t>(r)]);
      runs.push_back(std::move(merged));
    }
  *result = std::move(runs[static_cast<size_t>(schedule.last_run)]);
  return true;
}
