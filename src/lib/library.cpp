// SPDX-License-Identifier: MIT
// library.cpp: libtolbrike, the sort called from a host program. A call
// is one job, read from the host's struct and checked here, sorted by the
// same entry as the program's command line (start_sort), and answered
// with the program's exit status, its lines kept in the host's buffer and
// its run account in another. Nothing of the environment is read (the
// program's TOLBRIKE_ settings are the program's), no progress is drawn,
// and the input is read, never mapped, so that no SIGBUS handler is
// needed; the process is left as the call found it.
#include <tolbrike.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/dos.h"
#include "platform/guard.h"
#include "tolbrike/account.h"
#include "tolbrike/sort.h"
#include "tolbrike/tolbrike.h"
#include "tolbrike/workers.h"

#define TOLBRIKE_API extern "C" __attribute__((visibility("default")))

// The first version of the job, as a host compiled against it passes it.
constexpr size_t FIRST_JOB_SIZE = sizeof(tolbrike_job);

// One sort at a time in a process: the sort keeps its state in globals.
static std::mutex one_sort;

// Most bytes of a name the sort keeps, and of a merge directory, which
// leaves room for the run names after it.
constexpr size_t MOST_NAME = MAX_NAME;
constexpr size_t MOST_MERGE_DIR = MAX_NAME - RUN_NAME_ROOM - 1;

// Why a job cannot be sorted, as one line; nullptr for a job that can.
static const char *job_fault(const tolbrike_job *job) {
  if (job == nullptr)
    return "no job was given";
  if (job->size != 0 && job->size < FIRST_JOB_SIZE)
    return "the job's size is smaller than any version of struct tolbrike_job";
  if (job->input == nullptr || job->input[0] == '\0')
    return "the job names no input";
  if (std::strlen(job->input) > MOST_NAME)
    return "the input's path is too long";
  if (job->target != nullptr && std::strlen(job->target) > MOST_NAME)
    return "the target's path is too long";
  if (job->merge_dir != nullptr && std::strlen(job->merge_dir) > MOST_MERGE_DIR)
    return "the merge directory's path is too long";
  if (job->record_length < 1 || job->record_length > 32767)
    return "the record length is not from 1 to 32767";
  if (job->key_count < 0 || job->key_count > MAX_KEYS)
    return "the key count is not from 0 to 40";
  if (job->key_count > 0 && job->keys == nullptr)
    return "the job has a key count but no keys";
  for (int k = 0; k < job->key_count; k++) {
    const tolbrike_key &key = job->keys[k];
    if (key.position < 0 || key.length < 1 || key.position > job->record_length - key.length)
      return "a key does not lie within the record";
  }
  if (job->threads < 0 || job->threads > MAX_THREADS)
    return "the thread count is not from 0 to 256";
  return nullptr;
}

// The host's job as the sort's: host paths, no progress, the records read.
static sort_job sort_job_of(const tolbrike_job *job) {
  sort_job sorted{};
  sorted.input = job->input;
  sorted.target = job->target;
  sorted.merge_dir = job->merge_dir;
  sorted.host_names = true;
  sorted.record_length = job->record_length;
  sorted.key_count = job->key_count;
  for (int k = 0; k < job->key_count; k++)
    sorted.keys[k] = sort_key{job->keys[k].position, job->keys[k].length, job->keys[k].descending != 0};
  sorted.choices.threads = job->threads > 0 ? job->threads : std::min(dos_cpu_count(), MAX_THREADS);
  sorted.choices.threads_asked = job->threads > 0;
  sorted.choices.progress = PROGRESS_OFF;
  sorted.choices.read_records = true;
  sorted.choices.keep_runs = true;
  sorted.choices.places_result = true;
  sorted.choices.stop_handler = false;
  return sorted;
}

TOLBRIKE_API int tolbrike_sort(const tolbrike_job *job, char *message, size_t message_size) {
  std::lock_guard<std::mutex> hold(one_sort);
  if (message != nullptr && message_size > 0)
    message[0] = '\0';
  if (job != nullptr && job->account != nullptr && job->account_size > 0)
    job->account[0] = '\0';
  if (const char *fault = job_fault(job)) {
    if (message != nullptr && message_size > 0)
      std::snprintf(message, message_size, "tolbrike: %s\n", fault);
    return EXIT_USAGE;
  }
  dos_enter_host_call();
  guard_forget_stop();
  keep_lines(message, message_size);
  account_begin(nullptr, "tolbrike");
  program_name = "tolbrike";
  int status = start_sort(sort_job_of(job));
  // A sort the host stopped is told as one a SIGINT stopped.
  int stopped = guard_stop_status();
  int sig = stopped != 0 && status == stopped ? stopped - 128 : 0;
  if (job->account != nullptr)
    account_text(status, sig, job->account, job->account_size);
  keep_lines(nullptr, 0);
  guard_forget_stop();
  dos_leave_host_call();
  return status;
}

TOLBRIKE_API void tolbrike_cancel(void) {
  guard_ask_stop();
}

TOLBRIKE_API const char *tolbrike_version(void) {
  return TOLBRIKE_VERSION;
}
