// main.cpp: the entry point, an outline of the whole sort. The concerns it
// calls live in files of their own: the command line (args.cpp), start-up
// and the memory plan (startup.cpp), and the pass loop with the merge and
// the placement of the result (passes.cpp).
#include "platform/dos.h"
#include "tolbrike/tolbrike.h"

int main(int argc, char **argv) {
  dos_init(&argc, &argv);
  Merge_Dir[0] = '\0';
  Target_Name[0] = '\0';
  if (invalidate_args(argc, argv) != 0) {
    show_usage();
    return EXIT_USAGE;
  }
  use_compare = Num_Sort_Fields != 0 ? field_compare : compare;
  open_input();
  check_places();
  guard_sort();
  measure_input();
  make_plan();
  reserve_files();
  allocate_blocks();
  return run_passes();
}
