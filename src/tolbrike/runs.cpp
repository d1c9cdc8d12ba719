// SPDX-License-Identifier: MIT
// runs.cpp: the run files as the sort names and writes them. Each run is
// named from the merge directory and its number; the passes, the merge
// steps and start-up (which refuses an input or target named like a run)
// all use these names, and the run writer's two ways of choosing records
// write them one at a time, or, on several threads, each thread its slice
// of the run through a buffer of its own (a sink).
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/dos.h"
#include "platform/placement.h"
#include "tolbrike/order.h"
#include "tolbrike/progress.h"
#include "tolbrike/tolbrike.h"

// Run 7 in D:\TMP\ is D:\TMP\TOLBRIKE.007; numbers from 1000 get more
// digits and are never cut short, so no two runs share a name: the command
// line leaves RUN_NAME_ROOM characters after the merge directory.
void run_name(char *name, int64_t run) {
  int length = std::snprintf(name, MAX_NAME + 1, "%sTOLBRIKE.%03lld", Merge_Dir,
                             static_cast<long long>(run));
  if (length > MAX_NAME)
    fail(EXIT_CANNOT_OPEN, "Cannot open temporary file.\n");
}

// Writes one record; false when not all of it was written.
bool put_record(const unsigned char *record, FILE *out) {
  progress_add(Rec_Size);
  return dos_write(record, 1, Rec_Size, out) == static_cast<size_t>(Rec_Size);
}

// Taken by a sink while it writes its buffer.
static std::mutex one_writer;

run_sink stream_sink(FILE *file) {
  return run_sink{file, nullptr, 1, 0, 0, 0, nullptr, -1, Rec_Size, nullptr};
}

run_sink slice_sink(FILE *file, unsigned char *buffer, int64_t room, int64_t offset,
                    bool *failed) {
  return run_sink{file, buffer, room, 0, offset, 0, failed, -1, Rec_Size, nullptr};
}

run_sink fd_sink(int fd, short kept, unsigned char *buffer, int64_t room, int64_t offset,
                 bool *failed) {
  return run_sink{nullptr, buffer, room, 0, offset, 0, failed, fd, kept, nullptr};
}

run_sink entry_sink(sort_entry *entries) {
  return run_sink{nullptr, nullptr, 1, 0, 0, 0, nullptr, -1, Rec_Size, entries};
}

bool sink_put(run_sink &sink, uint64_t prefix, const unsigned char *record) {
  if (sink.entries != nullptr) {
    *sink.entries++ = sort_entry{prefix, record};
    return true;
  }
  if (sink.buffer == nullptr)
    return put_record(record, sink.file);
  std::memcpy(sink.buffer + sink.held * sink.kept, record, sink.kept);
  return ++sink.held < sink.room || sink_flush(sink);
}

// The failure flag only ever goes from false to true; a sink that sees it
// late writes one buffer more, in vain.
bool sink_flush(run_sink &sink) {
  if (sink.buffer == nullptr || sink.held == 0)
    return true;
  if (sink.failed != nullptr && __atomic_load_n(sink.failed, __ATOMIC_RELAXED))
    return false;
  int64_t bytes = sink.held * sink.kept;
  bool written;
  {
    // One thread writes at a time. The file system lets one writer of a
    // file in at once anyway, and the others would spin in the kernel
    // waiting for it, burning the time they could merge in.
    std::lock_guard<std::mutex> hold(one_writer);
    int64_t at = sink.offset + sink.done;
    written = (sink.file != nullptr ? dos_write_at(sink.buffer, bytes, sink.file, at)
                                    : dos_write_fd_early(sink.fd, sink.buffer, bytes, at)) == 0;
  }
  if (!written) {
    if (sink.failed != nullptr)
      __atomic_store_n(sink.failed, true, __ATOMIC_RELAXED);
    return false;
  }
  sink.done += bytes;
  sink.held = 0;
  progress_add(bytes);
  return true;
}

// A run written in slices keeps, after a failed write, the bytes of the
// slices that are there in full, slice after slice, up to the first that
// is not: what a run of one thread keeps, what reached it before the failure.
int64_t whole_prefix(const run_sink *sinks, const int64_t *bytes, int count) {
  int64_t prefix = 0;
  for (int s = 0; s < count; s++) {
    prefix += sinks[s].done;
    if (sinks[s].done < bytes[s])
      break;
  }
  return prefix;
}
