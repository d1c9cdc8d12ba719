// sort.cpp: the sort of an accepted command line, from the opening of the
// input to the exit status. main calls it once the command line is read;
// another front end (a test harness, a cluster) calls it the same way,
// after invalidate_args, so that the steps stand here once. Every way it
// ends is a return in the outline below, or a fatal end with its message
// in the step that finds the fault.
#include "tolbrike/progress.h"
#include "tolbrike/tolbrike.h"
#include "tolbrike/workers.h"

int sort_records() {
  use_compare = Num_Sort_Fields != 0 ? field_compare : compare;
  choose_threads();
  open_input();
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
  make_plan();
  reserve_files();
  allocate_blocks();
  start_progress();
  int status = run_passes();
  end_progress(status);
  return status;
}
