// SPDX-License-Identifier: MIT
// kept.cpp: runs kept in memory. Where the input is mapped and memory has
// room (plan_kept_runs), the first passes keep their sorted blocks of
// entries in place of the run files they would write; a merge step whose
// runs are all kept, and which is not the last, writes nothing either: its
// output is its inputs' blocks, newest run first, in the order in which
// their equal keys leave. The step that reads a run file, and the last
// step, merge the blocks with the files (merge.cpp). So a kept run is a
// list of sources, and merging them later gives the bytes their files
// would have held.
//
// Example: four passes, a fan-in of 2. Runs 0 and 1 are kept as their
// blocks [0a 0b] and [1a 1b]; the first step makes run 4 of them without a
// write: [1a 1b 0a 0b], since among equal keys run 1's records come first.
// Runs 2 and 3 were written; the second step merges their files into run 5
// and the last merges run 5's file with run 4's blocks, as the sources
// [5 1a 1b 0a 0b].
#include <vector>

#include "platform/blocks.h"
#include "platform/dos.h"
#include "tolbrike/account.h"
#include "tolbrike/sources.h"
#include "tolbrike/tolbrike.h"

// A run in memory: its sources, and the blocks they lie in, which go when
// the run is merged.
struct kept_run {
  bool kept;
  std::vector<merge_source> sources;
  std::vector<unsigned char *> blocks;
};

// The sort's runs by number; a run not here, or not kept, is a file.
static std::vector<kept_run> kept;

static kept_run &kept_at(int64_t run) {
  if (static_cast<int64_t>(kept.size()) <= run)
    kept.resize(static_cast<size_t>(run) + 1);
  return kept[static_cast<size_t>(run)];
}

void keep_pass_run(int64_t run, int64_t per_block, int64_t in_last, int64_t blocks) {
  kept_run &r = kept_at(run);
  r.kept = true;
  r.sources.resize(static_cast<size_t>(blocks));
  block_sources(r.sources.data(), per_block, in_last, blocks);
  // Every block goes with the run, those the last pass left empty too.
  for (int64_t k = 0; k < num_blks; k++) {
    r.blocks.push_back(data[k]);
    data[k] = nullptr;
  }
  if (run + 1 < num_files)
    renew_blocks(run + 1);
}

bool run_in_memory(int64_t run) {
  return run < static_cast<int64_t>(kept.size()) && kept[static_cast<size_t>(run)].kept;
}

void join_kept_runs(int64_t low, int64_t n, int64_t output) {
  kept_run joined;
  joined.kept = true;
  for (int64_t run = low + n - 1; run >= low; run--) {
    kept_run &r = kept_at(run);
    joined.sources.insert(joined.sources.end(), r.sources.begin(), r.sources.end());
    joined.blocks.insert(joined.blocks.end(), r.blocks.begin(), r.blocks.end());
    r = kept_run{};
  }
  kept_at(output) = std::move(joined);
}

void add_kept_sources(int64_t run, std::vector<merge_source> &sources) {
  const kept_run &r = kept_at(run);
  sources.insert(sources.end(), r.sources.begin(), r.sources.end());
}

void drop_kept_run(int64_t run) {
  if (!run_in_memory(run))
    return;
  kept_run &r = kept_at(run);
  for (unsigned char *block : r.blocks)
    free_block(block);
  r = kept_run{};
}

// Where the merge cannot read its runs where they lie, every run still in
// memory is written to its file, oldest first, as the passes and the steps
// would have written them; the merge then reads files alone.
int spill_kept_runs(int64_t low, int64_t high, comparator cmp) {
  char name[MAX_NAME + 1];
  int status = EXIT_SORTED;
  for (int64_t run = low; run <= high && status == EXIT_SORTED; run++) {
    if (!run_in_memory(run))
      continue;
    run_name(name, run);
    FILE *out = dos_create_run(name);
    if (out == nullptr)
      fail_why(EXIT_CANNOT_OPEN, "Cannot open temporary file.\n");
    const kept_run &r = kept_at(run);
    status = write_sources(merge_output{out, -1, 0, Rec_Size}, r.sources.data(),
                           static_cast<int64_t>(r.sources.size()), cmp);
    if (dos_close_written(out) != 0)
      status = EXIT_WRITE_FAILED;
    if (status == EXIT_SORTED)
      account_run_written();
    drop_kept_run(run);
  }
  return status;
}

void drop_kept_runs() {
  for (size_t run = 0; run < kept.size(); run++)
    drop_kept_run(static_cast<int64_t>(run));
  kept.clear();
}
