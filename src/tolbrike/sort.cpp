// SPDX-License-Identifier: MIT
// sort.cpp: the sort of an accepted command line, from the opening of the
// input to the exit status. main calls it once the command line is read;
// another front end (a test harness) calls it the same way, after
// invalidate_args, so that the steps stand here once. Every way it ends is
// a return in the outline below, or a fatal end with its message in the
// step that finds the fault. tolbrike-cluster sorts each rank's records
// with sort_to_run, the middle of the outline, and places one result of
// all the ranks itself.
#include "platform/dos.h"
#include "tolbrike/account.h"
#include "tolbrike/order.h"
#include "tolbrike/progress.h"
#include "tolbrike/tolbrike.h"
#include "tolbrike/workers.h"

int sort_records(const sort_choices &choices) {
  use_compare = Num_Sort_Fields != 0 ? field_compare : compare;
  choose_threads(choices.threads);
  open_input();
  remember_input();
  check_places();
  guard_sort();
  measure_input();
  // Fewer than two records are in order as they stand: sorted in place
  // there is nothing to write, not even for a fragment.
  if (num_recs < 2 && sorting_in_place())
    return EXIT_SORTED;
  check_whole_records();
  if (num_recs < 2)
    return place_copy_of_input();
  char result[MAX_NAME + 1];
  int status = sort_to_run(choices, result);
  if (status == EXIT_SORTED)
    status = place_result(result);
  stop_workers();
  end_progress(status);
  return status;
}

int sort_to_run(const sort_choices &choices, char *result) {
  make_plan();
  plan_result_run(choices.places_result);
  // Under a memory cgroup's limit the page cache counts against the sort,
  // and an input that, with its runs, passes what the page cache can keep
  // would have the kernel take back the pages a pass still reads to make
  // room for those it writes: the sort's files' pages are let go behind it.
  bool capped = dos_memory_capped();
  dos_pages_behind(capped || static_cast<uint64_t>(file_size) > dos_resident_memory() / 2, capped);
  reserve_files();
  map_input(choices);
  plan_kept_runs(choices);
  allocate_blocks();
  start_progress(choices);
  start_workers();
  account_threads(worker_count);
  // Passes that sorted the input where it lies leave the merge to read the
  // runs where they lie too: the blocks go. Records read into the blocks
  // are read so by the merge, and so are runs that the page cache cannot
  // keep (its pages are let go behind the sort): read into buffers a
  // stretch at a time, they come from the disk in large reads, where a
  // mapping would fault them in a few pages at a time. The merge keeps the
  // blocks its threads read through, and no more; runs kept in memory are
  // read where they lie, and so are the files beside them.
  bool records_mapped = input_map != nullptr;
  merge_maps_runs = records_mapped && (kept_passes > 0 || !dos_pages_let_go());
  int status = run_passes();
  if (status == EXIT_SORTED) {
    if (num_files > 1 && merge_maps_runs)
      free_pass_blocks();
    else if (num_files > 1 && !records_mapped)
      keep_merge_blocks();
    else if (num_files > 1)
      ready_blocks_for_merge();
    status = merge_files(0, num_files - 1, use_compare, result);
    if (status == EXIT_WRITE_FAILED)
      say_why("Could not write data to temporary merge files.  Aborting sort.\n");
  }
  end_input_records();
  free_blocks();
  return status;
}

// A front end that sorts more than once in one process (the unit tests,
// the fuzz targets) starts each sort from here, as a fresh process would:
// no key, name, count or thread left from the one before.
void reset_sort_state() {
  reset_settings();
  reset_prefix();
  reset_plan();
  reset_workers();
  reset_pass_counters();
}
