// reset_globals.h: puts every global of the sort back to its value at process
// start. The unit tests and the fuzz targets run many sorts, or parts of
// sorts, in one process; each must begin as a fresh process would, with no
// key, name or count left from the one before. It names every global of
// tolbrike.h, and must follow that file.
#ifndef RESET_GLOBALS_H
#define RESET_GLOBALS_H

#include <cstring>

#include "tolbrike/tolbrike.h"
#include "tolbrike/workers.h"

inline void reset_sort_globals() {
  // The run settings and the key table, which the command line fills.
  std::memset(File_Name, 0, sizeof File_Name);
  std::memset(Target_Name, 0, sizeof Target_Name);
  std::memset(Merge_Dir, 0, sizeof Merge_Dir);
  Rec_Size = 0;
  Suppress = 0;
  std::memset(Sort_Fields, 0, sizeof Sort_Fields);
  std::memset(Sort_Type, 0, sizeof Sort_Type);
  Num_Sort_Fields = 0;
  // The key prefixes.
  prefix_bytes = 0;
  std::memset(prefix_at, 0, sizeof prefix_at);
  std::memset(prefix_flip, 0, sizeof prefix_flip);
  prefix_in_one = false;
  prefix_complete = false;
  // The memory plan.
  sort_file = nullptr;
  use_compare = nullptr;
  mem_free = 0;
  file_size = 0;
  num_recs = 0;
  num_mem_recs = 0;
  recs_blk = 0;
  num_blks = 0;
  num_files = 0;
  item = nullptr;
  data = nullptr;
  sort_size = 0;
  i = 0;
  // The threads: one, the main thread, until a case asks for more.
  sort_threads = 1;
  worker_count = 1;
  workers = nullptr;
  // The pass loop; current_file numbers the runs from 0.
  num_recs_left = 0;
  j = 0;
  current_block = 0;
  num_read = 0;
  current_file = 0;
}

#endif
