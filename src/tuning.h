// SPDX-License-Identifier: MIT
// tuning.h: the numbers chosen by measurement rather than by the program's
// design: buffer sizes, the least work worth a thread, how many samples cut
// a step into slices, the rounds of the cluster's exchange. None of them
// changes a byte the program writes; each says how it was chosen. The
// design's own numbers (the 65000-byte block, the fan-in of 16, the 5000
// bytes held back) stand in tolbrike/design.h.
#ifndef TUNING_H
#define TUNING_H

#include <cstddef>
#include <cstdint>

// ---- Streams and copies ----

// Bytes of the buffer of every stream the program writes: a run written one
// record at a time then costs one system call a megabyte, and more buys
// nothing measurable.
constexpr size_t STREAM_BUFFER = 1024 * 1024;
// Bytes moved at a time by the copy across file systems: as the streams'.
constexpr size_t COPY_BUFFER = 1024 * 1024;
// The buffer on the stack that the copy makes do with where the large one
// cannot be had, near a memory limit: small enough for any stack.
constexpr size_t SMALL_COPY_BUFFER = 64 * 1024;
// Copies smaller than this are made by one thread: below it, starting the
// threads costs more than they save.
constexpr int64_t PARALLEL_COPY_BYTES = 16 << 20;
// The stretch one thread of a copy takes at a time: large enough that the
// threads seldom meet at the lock of the writes, small enough that the last
// stretches spread over every thread.
constexpr int64_t COPY_STRETCH = 4 << 20;

// ---- Threads of the sort ----

// Bytes of the stack of every thread the program starts: the workers, the
// helpers of a copy across file systems, the drawer of the progress line.
// Without a size of its own a thread gets the stack limit (ulimit -s, 8 MiB
// by default) as its stack: under a data limit few of those can be had, and
// under a small stack limit they overflow. The deepest any of them reached
// (its stack's lowest byte written, over sorts in memory and in passes,
// mapped and read, on keys and whole records of 100 and 32000 bytes, with a
// copy across file systems and the line drawn on a terminal) was 8 KiB,
// and 13 KiB in the build with AddressSanitizer, whose frames carry red
// zones; the tests of the threads, the mapped input, the placement, the
// progress line and the limits passed with stacks of 32 KiB (64 KiB with
// the sanitizers). 256 KiB is thirty times the deepest, with room for the
// frame of a signal (SIGBUS from a shrunk input) on top; the sanitizers'
// builds keep 1 MiB, since their reports of a fault run on the thread that
// made it. The workers' memory counts it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOLBRIKE_SANITIZED_STACKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOLBRIKE_SANITIZED_STACKS 1
#endif
#endif
#ifdef TOLBRIKE_SANITIZED_STACKS
constexpr int64_t THREAD_STACK_BYTES = 1 << 20;
#else
constexpr int64_t THREAD_STACK_BYTES = 256 << 10;
#endif
// Bytes of the stack of the threads that libraries start (Open MPI's, in
// tolbrike-cluster), which the program cannot measure: the 1 MiB they had
// run on in every test, where the stack limit's 8 MiB could not be had.
constexpr int64_t LIBRARY_STACK_BYTES = 1 << 20;

// Bytes of a worker's output buffer, through which it writes its slice:
// two megabytes a write. The threads take turns at the file (the kernel
// lets one writer of a file in at a time), and the kernel takes the pages
// of the cache a write needs in pieces as large as the write: a sort of
// 1 GB on 15 threads took 0.59 s with writes of 256 KB, 0.39 s with 1 MB
// and 0.36 s with 2 MB, the size of a huge page. Where memory is short,
// the workers make do with smaller buffers, down to LEAST_OUT_BYTES,
// before fewer of them run; a sort keeps its runs in memory only where
// every CPU's worker still has GOOD_OUT_BYTES.
constexpr int64_t WORKER_OUT_BYTES = 2 << 20;
constexpr int64_t GOOD_OUT_BYTES = 1 << 20;
constexpr int64_t LEAST_OUT_BYTES = 64 << 10;
// Least work worth a thread of its own: a thread costs some tens of
// microseconds to start and to join, about the time it takes to read, sort
// and write this many bytes. Smaller passes and steps run on one thread.
constexpr int64_t SLICE_BYTES = 64 << 10;
// Bytes the selection tree takes for each source in one worker: a node of
// its group's tree (16 bytes), and its share of the group's buffer of 128
// records (32 bytes) and of the tree over the groups (tournament.cpp),
// rounded up.
constexpr int64_t TREE_BYTES_PER_BLOCK = 64;
// Samples drawn for each slice when a step is cut into slices: with 64 a
// slice, the slices came within a few per cent of one another in length
// on every input tried, and the samples cost nothing next to the step.
constexpr int64_t SAMPLES_PER_SLICE = 64;
// At most this many bytes of samples for a merge step, which reads them
// one by one from its runs.
constexpr int64_t MERGE_SAMPLE_BYTES = 1 << 20;
// Least bytes a thread of a merge step reads from a run at a time: reads
// of less cost more in calls than the threads save.
constexpr int64_t LEAST_MERGE_READ = 4 << 10;

// ---- The cluster's exchange ----

// Bytes of tagged records a rank sends in a round: up to 16 MB, and less
// as the ranks grow, so that what one rank may receive in a round (a chunk
// from every rank) stays near 256 MB; never below 1 MB, under which the
// rounds cost more than the records.
constexpr int64_t MOST_SENT = 16 << 20;
constexpr int64_t MOST_RECEIVED = 256 << 20;
constexpr int64_t LEAST_SENT = 1 << 20;
// Samples a rank takes for the splitters: enough that a rank's range is
// within about a percent of its due with random keys, few enough that rank
// 0 can hold and sort all of them in SAMPLE_BYTES.
constexpr int64_t SAMPLES_A_RANK = 16384;
constexpr int64_t SAMPLE_BYTES = 256 << 20;
// Bytes a rank reads of its sorted records at a time to write them into
// the result: large enough that each write moves megabytes.
constexpr size_t SLICE_CHUNK = 4 << 20;

#endif
