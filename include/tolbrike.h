/* SPDX-License-Identifier: MIT */
/* tolbrike.h: the sort of a file of fixed-length binary records, called
   from a program of one's own (libtolbrike.so.1). One call sorts one file
   as the program tolbrike sorts it, with the same result, messages and
   exit statuses, and returns; see tolbrike_sort(3). */
#ifndef TOLBRIKE_PUBLIC_H
#define TOLBRIKE_PUBLIC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One key: `length` bytes from `position` (from 0), in unsigned byte
   order; descending where `descending` is not 0. */
struct tolbrike_key {
  int64_t position;
  int64_t length;
  int32_t descending;
};

/* One sort. A job zeroed by memset and given an input and a record length
   is valid. The paths are host paths, used as given. */
struct tolbrike_job {
  size_t size;                  /* sizeof (struct tolbrike_job); 0 means this first version */
  const char *input;            /* required */
  int64_t record_length;        /* required: 1 to 32767 */
  const char *target;           /* NULL: the input, sorted in place */
  const char *merge_dir;        /* NULL: the current directory */
  const struct tolbrike_key *keys;
  int32_t key_count;            /* 0: the whole record is the key; at most 40 */
  int32_t threads;              /* 0: the CPUs the process may run on; at most 256 */
  char *account;                /* out, may be NULL: the run account, one JSON object as TOLBRIKE_REPORT writes it */
  size_t account_size;
};

/* The exit status the program would give (0 to 7; 130 when cancelled); the
   messages, stdout's and the reason lines, in message, NUL-terminated, cut
   at a line's end. One sort at a time per process: a second call waits. */
int tolbrike_sort(const struct tolbrike_job *job, char *message, size_t message_size);
/* Async-signal-safe: the sort in progress ends as a SIGINT would end it. */
void tolbrike_cancel(void);
/* The library's version, "1.1.0". */
const char *tolbrike_version(void);

#ifdef __cplusplus
}
#endif

#endif
