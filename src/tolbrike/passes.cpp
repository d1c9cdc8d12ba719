// passes.cpp: the pass loop, the second half of main. Each pass fills the
// memory blocks from the input, sorts each block as soon as it is filled,
// and has the sorted blocks merged into one run file; after the last pass
// the runs are merged and the result is placed under the target name.
#include <algorithm>
#include <cstdlib>

#include "platform/blocks.h"
#include "platform/dos.h"
#include "tolbrike/tolbrike.h"

// Fills the blocks of one pass and sorts each. A pass that is not the last
// fills every block to its capacity; the last stops in the block where the
// input ends. Leaves current_block at the blocks used and num_read at the
// records in the last of them.
static void fill_blocks() {
  sort_size = 0;
  for (current_block = 0; current_block < num_blks; current_block++) {
    int64_t n = std::min(num_mem_recs - sort_size, num_recs_left);
    if (n <= 0)
      break;
    num_read = std::min(n, recs_blk);
    // A read that comes back short without an error means the input shrank
    // after it was measured: sorting what the block held before would write
    // stale records into the result.
    size_t got = dos_read(data[current_block], Rec_Size, num_read, sort_file);
    if (std::ferror(sort_file) || static_cast<int64_t>(got) < num_read)
      fail(EXIT_READ_FAILED, "Cannot read from data file.\n");
    heap_sort(data[current_block], num_read, Rec_Size, use_compare);
    sort_size += num_read;
    num_recs_left -= num_read;
  }
}

int run_passes() {
  int status = EXIT_SORTED;
  num_recs_left = num_recs;
  for (j = 0; j < num_files && status == EXIT_SORTED; j++) {
    fill_blocks();
    status = write_file(current_file++, recs_blk, num_read, current_block, use_compare);
  }
  // Records appended while the sort ran are not in the runs; placing the
  // result would lose them, and the runs are of no use.
  if (status == EXIT_SORTED && dos_grew(sort_file, file_size))
    refuse_changed_input(DOS_INPUT_GREW);
  dos_close(sort_file);
  if (status != EXIT_SORTED) {
    say("Could not write data to temporary sort files.  Aborting sort.\n");
  } else {
    status = merge_files(0, num_files - 1, use_compare);
    if (status == EXIT_WRITE_FAILED)
      say("Could not write data to temporary merge files.  Aborting sort.\n");
  }
  for (i = 0; i < num_blks; i++)
    free_block(data[i]);
  free_sort_tables();
  std::free(data);
  std::free(item);
  return status;
}
