// SPDX-License-Identifier: MIT
// ranksort.cpp: the sort of what a rank received. The limits it would meet
// are checked before the exchange moves a record; then the program's own
// sort, from its memory plan to one run, sorts the rank's received file in
// the rank's directory, and the rank writes that run, the positions
// dropped, at its place in the result or as its part. Records the rank
// holds in memory are sorted and written from there instead (held.cpp).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "cluster/cluster.h"
#include "platform/dos.h"
#include "platform/placement.h"
#include "tolbrike/workers.h"
#include "tuning.h"

// The buffers through which the rank writes its slice, taken before the
// exchange with the exchange's own.
static std::unique_ptr<unsigned char[]> tagged_chunk, plain_chunk;
static size_t chunk_records;

// The rank's sort plans its memory once it knows its share, but a budget
// that could not hold one block is known now, from the memory alone.
static int check_rank_memory() {
  // An empty input (of a job with --parts, which writes empty parts) is
  // planned as one record: a plan of none would divide by zero.
  int refusal = plan_memory_of(std::max<int64_t>(input_records, 1), dos_free_memory());
  if (refusal != PLAN_NO_BUDGET && refusal != PLAN_RECORD_TOO_BIG)
    return EXIT_SORTED;
  char text[160];
  say("%s", plan_refusal_text(refusal, text, sizeof text));
  return EXIT_NO_MEMORY;
}

int check_rank_limits() {
  // The ranks of a node share its memory and its CPUs.
  dos_share_memory(node_ranks);
  // Beyond the sort's widest merge and the placement: the input and the
  // result, open for the whole job.
  int status = reserve_widest_merge(2);
  if (status == EXIT_SORTED)
    status = check_rank_memory();
  if (status == EXIT_SORTED)
    status = take_exchange_buffers();
  if (status == EXIT_SORTED) {
    chunk_records = std::max<size_t>(1, SLICE_CHUNK / tagged_length);
    try {
      tagged_chunk.reset(new unsigned char[chunk_records * tagged_length]);
      plain_chunk.reset(new unsigned char[chunk_records * record_length]);
    } catch (const std::bad_alloc &) {
      say("Couldn't allocate memory block.\n");
      status = EXIT_NO_MEMORY;
    }
  }
  // The received records are held in what the plan leaves beside the
  // buffers of the exchange, which they share the memory with until the
  // exchange ends; the buffers of the slice above are those of the sorted
  // run, never touched where the records are held.
  if (status == EXIT_SORTED)
    reserve_held(mem_free - exchange_buffer_bytes());
  return agree(status);
}

// The rank's sorted records: the run its sort left, a DOS name.
static char sorted_run[MAX_NAME + 1];

// The rank's own sort: the job's, of the rank's received file, with its
// runs in the rank's directory; its target stays the job's, which its
// messages name.
static sort_job rank_job(char *target) {
  sort_job job = cluster_job;
  std::snprintf(target, MAX_NAME + 1, "%s", Target_Name);
  job.input = received_name;
  job.target = target;
  job.merge_dir = rank_dir;
  job.choices = rank_choices;
  return job;
}

int sort_received() {
  double started = MPI_Wtime();
  if (records_held()) {
    sort_held();
    sort_seconds = MPI_Wtime() - started;
    account_seconds(PHASE_SORT, sort_seconds);
    return agree(EXIT_SORTED);
  }
  // The rank directory left room for the run names when it was named.
  static char target[MAX_NAME + 1];
  int status = sort_job_to_run(rank_job(target), sorted_run);
  // Kept work gives the received file up only once its sorted run is kept
  // in its stead.
  if (std::strcmp(sorted_run, received_name) != 0 && work_dir[0] == '\0')
    dos_remove(received_name);
  // The steps after the sort name the job's files again.
  take_settings(cluster_job);
  // Each rank keeps its sorted run as soon as it has it: a job stopped
  // while another rank still sorts need not sort this share again.
  if (status == EXIT_SORTED)
    status = keep_sorted(sorted_run);
  status = agree(status);
  sort_seconds = MPI_Wtime() - started;
  account_seconds(PHASE_SORT, sort_seconds);
  return status;
}

void resume_sorted(const char *run) {
  std::snprintf(sorted_run, sizeof sorted_run, "%s", run);
}

// The slice with its message, where it failed: the writes are the merge's
// last, and the reads of the rank's sorted run the merge's too.
static int said_slice(int status) {
  if (status == EXIT_WRITE_FAILED)
    say_why("Could not write data to temporary merge files.  Aborting sort.\n");
  else if (status == EXIT_READ_FAILED)
    say_why("Merge - Cannot read from data file.\n");
  return status;
}

int write_slice(int fd, int64_t offset) {
  if (records_held())
    return said_slice(write_held(fd, offset));
  FILE *in = dos_open_read(sorted_run);
  if (in == nullptr)
    return said_slice(EXIT_READ_FAILED);
  size_t records = chunk_records;
  unsigned char *tagged = tagged_chunk.get(), *plain = plain_chunk.get();
  int status = EXIT_SORTED;
  int64_t done = 0;
  while (status == EXIT_SORTED) {
    size_t got = dos_read(tagged, tagged_length, records, in);
    if (std::ferror(in)) {
      status = EXIT_READ_FAILED;
      break;
    }
    if (got == 0)
      break;
    for (size_t k = 0; k < got; k++)
      std::memcpy(&plain[k * record_length], &tagged[k * tagged_length], record_length);
    size_t bytes = got * record_length;
    if (dos_write_fd_early(fd, plain, bytes, offset + done) != 0)
      status = EXIT_WRITE_FAILED;
    done += static_cast<int64_t>(bytes);
  }
  dos_close(in);
  // Kept work goes with the rank directory, once the job has placed its
  // result.
  if (work_dir[0] == '\0')
    dos_remove(sorted_run);
  if (status == EXIT_SORTED && done != received * record_length)
    status = EXIT_READ_FAILED;
  if (status == EXIT_SORTED && dos_flush(fd) != 0)
    status = EXIT_WRITE_FAILED;
  return said_slice(status);
}
