// SPDX-License-Identifier: MIT
// slices.cpp: the steps of a write in slices that the run writer and the
// merge share (slices.h): the cut of every source at every splitter, and
// the slices written side by side, each at its place, with one rule for
// the failure the step ends with.
#include "tolbrike/slices.h"

#include "tolbrike/sources.h"

#include "platform/dos.h"
#include "tolbrike/tolbrike.h"
#include "tolbrike/workers.h"

slice_plan cut_slices(int count, int64_t sources, const std::function<int64_t(int64_t)> &length,
                      const std::function<int64_t(int, int64_t)> &cut_at) {
  slice_plan plan{count, sources, std::vector<int64_t>(static_cast<size_t>((count + 1) * sources), 0)};
  for (int64_t k = 0; k < sources; k++)
    plan.cut[count * sources + k] = length(k);
  on_workers(count, [&](int s) {
    for (int64_t k = 0; s > 0 && k < sources; k++)
      plan.cut[s * sources + k] = cut_at(s, k);
  });
  return plan;
}

int write_slices(const merge_output &out, const slice_plan &plan,
                 const std::function<int(int, run_sink &, const int64_t *, const int64_t *)> &write) {
  int count = plan.count;
  int64_t sources = plan.sources;
  std::vector<run_sink> sinks(count);
  std::vector<int64_t> bytes(count);
  std::vector<int> status(count, EXIT_SORTED);
  bool failed = false;
  int64_t offset = 0;
  for (int s = 0; s < count; s++) {
    int64_t in_slice = 0;
    for (int64_t k = 0; k < sources; k++)
      in_slice += plan.cut[(s + 1) * sources + k] - plan.cut[s * sources + k];
    if (out.file != nullptr)
      sinks[s] = slice_sink(out.file, workers[s].out, workers[s].out_records, offset * Rec_Size, &failed);
    else
      sinks[s] = fd_sink(out.fd, out.kept, workers[s].out, workers[s].out_records, out.offset + offset * out.kept,
                         &failed);
    bytes[s] = in_slice * (out.file != nullptr ? Rec_Size : out.kept);
    offset += in_slice;
  }
  // Where the run cannot be made that long at once, each slice's writes
  // make it so; the bytes are the same.
  if (out.file != nullptr)
    dos_extend(out.file, offset * Rec_Size);
  on_workers(count, [&](int s) {
    status[s] = write(s, sinks[s], &plan.cut[s * sources], &plan.cut[(s + 1) * sources]);
  });
  int result = first_failure(status.data(), count);
  if (result != EXIT_SORTED && out.file != nullptr)
    dos_cut_to(out.file, whole_prefix(sinks.data(), bytes.data(), count));
  return result;
}
