// SPDX-License-Identifier: MIT
// sort.cpp: the sort of one job, from the opening of the input to the exit
// status. start_sort takes the job's settings and runs the outline below;
// main calls it once the command line is read, the library once for each
// call of its host, so that the steps stand here once. Every way it ends
// is a return in the outline, or a fatal end with its message in the step
// that finds the fault, which comes back to start_sort as its status.
// tolbrike-cluster sorts each rank's records with sort_to_run, the middle
// of the outline, and places one result of all the ranks itself.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/guard.h"
#include "platform/placement.h"
#include "tolbrike/account.h"
#include "tolbrike/order.h"
#include "tolbrike/progress.h"
#include "tolbrike/sort.h"
#include "tolbrike/sources.h"
#include "tolbrike/tolbrike.h"
#include "tolbrike/workers.h"

// A name of the job into a setting of MAX_NAME + 1 bytes; the front ends
// refuse a longer one before the job is made.
static void take_name(char *setting, const char *name) {
  setting[0] = '\0';
  if (name != nullptr)
    std::snprintf(setting, MAX_NAME + 1, "%s", name);
}

void reset_settings() {
  std::memset(File_Name, 0, sizeof File_Name);
  std::memset(Target_Name, 0, sizeof Target_Name);
  std::memset(Merge_Dir, 0, sizeof Merge_Dir);
  Rec_Size = 0;
  Suppress = 0;
  std::memset(Sort_Fields, 0, sizeof Sort_Fields);
  std::memset(Sort_Type, 0, sizeof Sort_Type);
  Num_Sort_Fields = 0;
}

void take_settings(const sort_job &job) {
  reset_settings();
  dos_take_host_names(job.host_names);
  take_name(File_Name, job.input);
  take_name(Target_Name, job.target != nullptr && job.target[0] != '\0' ? job.target : job.input);
  // A run's name is the merge directory followed by TOLBRIKE.nnn: the
  // directory always ends in a separator. A colon counts (D:) on the
  // command line; a host path ends in a slash.
  if (job.merge_dir != nullptr && job.merge_dir[0] != '\0') {
    take_name(Merge_Dir, job.merge_dir);
    size_t length = std::strlen(Merge_Dir);
    char last = Merge_Dir[length - 1];
    bool ended = job.host_names ? last == '/' : last == ':' || last == '\\';
    if (!ended && length < MAX_NAME)
      std::strcat(Merge_Dir, job.host_names ? "/" : "\\");
  }
  Rec_Size = static_cast<short>(job.record_length);
  Suppress = job.quiet ? 1 : 0;
  for (int k = 0; k < job.key_count && k <= MAX_KEYS; k++) {
    Sort_Fields[k][0] = static_cast<short>(job.keys[k].position);
    Sort_Fields[k][1] = static_cast<short>(job.keys[k].length);
    Sort_Type[k] = job.keys[k].descending ? 'D' : 'A';
  }
  Num_Sort_Fields = static_cast<short>(job.key_count);
  use_compare = Num_Sort_Fields != 0 ? field_compare : compare;
}

// What a sort that ended early leaves open is closed and freed, and every
// global goes back to its value at process start, so that the next sort of
// the process (the library's host's) starts as the first did. The files
// it leaves stay, as a fatal end leaves them.
static void release_sort() {
  dos_end_placement();
  dos_close_streams();
  drop_kept_runs();
  dos_unmap_input();
  dos_unmap_runs();
  if (data != nullptr)
    free_blocks();
  stop_workers();
  guard_end_sort();
  reset_sort_state();
}

int start_sort(const sort_job &job) {
  reset_sort_state();
  take_settings(job);
  int status;
  try {
    status = sort_records(job.choices);
  } catch (const sort_end &end) {
    status = end.status;
    end_progress(status);
  }
  release_sort();
  return status;
}

// The room on disk the plan will take at its peak, said once before the
// first pass where the file systems have less free now: the runs in the
// merge directory (the input, and as much again while a last merge step
// writes its output beside its inputs) and, where the result is copied
// across file systems, its copy beside the target. Space may come free
// meanwhile: the sort goes on. -S silences it.
static void warn_of_disk(const char *first_run, bool places_result) {
  if (Suppress)
    return;
  int64_t runs = merge_schedule.empty() ? file_size : 2 * file_size;
  int64_t free_runs = dos_free_disk_for(first_run);
  // The lines are made on the heap, only when said: a limit may make the
  // stack small, and a data limit counts every static byte.
  char figures[128];
  if (free_runs >= 0 && free_runs < runs) {
    char *shown = dos_shown_room(0);
    dos_show_name(Merge_Dir[0] != '\0' ? Merge_Dir : ".", false, shown, DOS_SHOWN_ROOM);
    std::snprintf(figures, sizeof figures, " has %lld bytes free, and the runs may take %lld there at their peak",
                  static_cast<long long>(free_runs), static_cast<long long>(runs));
    progress_note((std::string("tolbrike: the merge directory ") + shown + figures + "; sorting on\n").c_str());
  }
  if (!places_result)
    return;
  int64_t free_target = dos_free_disk_for(nullptr);
  if (free_target >= 0 && free_target < file_size && dos_apart_from_target(first_run)) {
    char *shown = dos_shown_room(0);
    std::string dir = dos_target_host();
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    dos_show_path(dir.c_str(), shown, DOS_SHOWN_ROOM);
    std::snprintf(figures, sizeof figures, " has %lld bytes free, and the copy of the result takes %lld there",
                  static_cast<long long>(free_target), static_cast<long long>(file_size));
    progress_note((std::string("tolbrike: the target's directory ") + shown + figures + "; sorting on\n").c_str());
  }
}

int sort_job_to_run(const sort_job &job, char *result) {
  take_settings(job);
  choose_threads(job.choices.threads);
  open_input();
  guard_sort(job.choices.stop_handler);
  measure_input();
  check_whole_records();
  if (num_recs < 2) {
    // Fewer than two records are in order as they stand.
    close_input_file();
    std::snprintf(result, MAX_NAME + 1, "%s", File_Name);
    return EXIT_SORTED;
  }
  int status = sort_to_run(job.choices, result);
  stop_workers();
  return status;
}

void sort_records_in_memory(const sort_job &job, const unsigned char *records, int64_t count) {
  take_settings(job);
  choose_threads(job.choices.threads);
  plan_memory_pass(records, count);
  allocate_blocks();
  start_workers();
  account_threads(worker_count);
  fill_memory_pass();
}

int sink_sorted_records(int fd, int64_t offset, short kept) {
  std::vector<merge_source> sources(static_cast<size_t>(current_block));
  block_sources(sources.data(), recs_blk, num_read, current_block);
  int status = write_sources(merge_output{nullptr, fd, offset, kept}, sources.data(), current_block, use_compare);
  free_blocks();
  stop_workers();
  end_memory_pass();
  return status;
}

int sort_records(const sort_choices &choices) {
  choose_threads(choices.threads);
  open_input();
  remember_input();
  check_places(true);
  guard_sort(choices.stop_handler);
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
  char first_run[MAX_NAME + 1];
  run_name(first_run, 0);
  warn_of_disk(first_run, choices.places_result);
  start_progress(choices, first_run);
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
