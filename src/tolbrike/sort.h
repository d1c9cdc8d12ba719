// SPDX-License-Identifier: MIT
// sort.h: the sort as a value and its one entry. A front end (the program's
// command line, the library a host program calls) describes one sort as a
// sort_job and hands it to start_sort, which alone writes the run settings
// and the key table from it, runs the sort to its end and gives back the
// exit status. A fatal end anywhere in the sort comes back here as that
// status, after its message, never as the end of the process: the front
// end decides what ends.
#ifndef SORT_H
#define SORT_H

#include <cstdint>

#include "tolbrike/choices.h"
#include "tolbrike/design.h"

// One key: the bytes from `position` (from 0), `length` of them, in
// unsigned byte order, descending where asked.
struct sort_key {
  int64_t position;
  int64_t length;
  bool descending;
};

struct sort_job {
  // The input, the target (nullptr or empty: the input, sorted in place)
  // and the directory of the run files (nullptr or empty: the current
  // one). DOS names as the command line gives them, or host paths used as
  // given where host_names is set (the library's).
  const char *input;
  const char *target;
  const char *merge_dir;
  bool host_names;
  // Bytes of a record, 1 to 32767, and the keys, key_count of them, 0 to
  // MAX_KEYS (0 sorts by whole records); each within the record. The
  // cluster's job takes one more, the record's place in the input.
  int64_t record_length;
  sort_key keys[MAX_KEYS + 1];
  int key_count;
  // -S: no message after the command line is shown.
  bool quiet;
  // The run-wide choices the front end made (threads, progress, mapping).
  sort_choices choices;
};

// The status a fatal end carries back to start_sort, after its message:
// thrown by fail and fail_why, caught nowhere else.
struct sort_end {
  int status;
};

// Writes the run settings and the key table from the job, and the order
// they make: their one writer. A front end that only reads a command line
// (the tests of the command line) calls it through invalidate_args.
void take_settings(const sort_job &job);
// The sort of one job, from its settings to its exit status: 0 sorted and
// placed, else the status of the program's table, after the message.
int start_sort(const sort_job &job);
// The middle of a sort of one job, for a front end that writes its own
// result from the sorted records (a rank of tolbrike-cluster): the job's
// input sorted into one run, whose name it leaves in `result` (the input
// itself where it holds fewer than two records); 0, or the status of the
// pass or merge that failed. A fatal end goes on to the front end's own
// entry.
int sort_job_to_run(const sort_job &job, char *result);
// The third way out, for records that lie in memory already (a rank's
// held share): the job's settings taken, `count` of them (2 or more) at
// `records` sorted where they lie, as one pass over a mapped input; then
// sink_sorted_records writes them in order to `fd` from `offset` on, the
// first `kept` bytes of each, and lets them go: 0, or 4 where a write
// failed.
void sort_records_in_memory(const sort_job &job, const unsigned char *records, int64_t count);
int sink_sorted_records(int fd, int64_t offset, short kept);

#endif
