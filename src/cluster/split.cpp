// SPDX-License-Identifier: MIT
// split.cpp: the order the ranks share, and how it is cut among them. A
// record travels with its input position appended as a last, ascending
// key: no two records are then equal, every rank and every sort agrees on
// one order, and that order keeps records equal on the user's keys in their
// input order. Samples of each share, spread evenly over it, are sorted
// on rank 0, which takes every (samples / ranks)-th as a splitter; a file
// of one repeated key is then cut by position, as evenly as any other.

#include <algorithm>
#include <cstring>
#include <numeric>

#include "cluster/cluster.h"
#include "tuning.h"


void tag_order() {
  sort_job &job = cluster_job;
  record_length = static_cast<short>(job.record_length);
  tagged_length = static_cast<short>(record_length + TAG_BYTES);
  job.record_length = tagged_length;
  // Without keys the whole record is the key, and the position at its end
  // breaks the ties of the whole-record order just as well.
  if (job.key_count > 0)
    job.keys[job.key_count++] = sort_key{record_length, TAG_BYTES, false};
  take_settings(job);
}

void tag_record(const unsigned char *record, int64_t position, unsigned char *tagged) {
  std::memcpy(tagged, record, record_length);
  auto p = static_cast<uint64_t>(position);
  for (int b = TAG_BYTES - 1; b >= 0; b--, p >>= 8)
    tagged[record_length + b] = static_cast<unsigned char>(p & 0xFF);
}

// Reads record `position` of the input; false when it cannot be read whole.
static bool read_record(int64_t position, unsigned char *record) {
  return dos_read_fd_at(input_fd, record, record_length, position * record_length) == record_length;
}

void choose_splitters() {
  double started = MPI_Wtime();
  int64_t room = std::max<int64_t>(1, std::min(SAMPLES_A_RANK, SAMPLE_BYTES / tagged_length / ranks));
  int count = static_cast<int>(std::min(share_count, room));
  std::vector<unsigned char> mine(static_cast<size_t>(count) * tagged_length);
  std::vector<unsigned char> record(record_length);
  for (int k = 0; k < count; k++) {
    int64_t position = share_first + (2 * static_cast<int64_t>(k) + 1) * share_count / (2 * count);
    if (!read_record(position, record.data()))
      fail_why(EXIT_READ_FAILED, "Cannot read from data file.\n");
    tag_record(record.data(), position, &mine[static_cast<size_t>(k) * tagged_length]);
  }

  std::vector<int> counts(ranks), places(ranks);
  int bytes = count * tagged_length;
  MPI_Gather(&bytes, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
  std::vector<unsigned char> all;
  if (rank == 0) {
    std::exclusive_scan(counts.begin(), counts.end(), places.begin(), 0);
    all.resize(static_cast<size_t>(places.back()) + counts.back());
  }
  MPI_Gatherv(mine.data(), bytes, MPI_BYTE, all.data(), counts.data(), places.data(), MPI_BYTE, 0,
              MPI_COMM_WORLD);

  splitters.assign(static_cast<size_t>(ranks - 1) * tagged_length, 0);
  if (rank == 0) {
    int64_t samples = static_cast<int64_t>(all.size()) / tagged_length;
    std::vector<int64_t> order(static_cast<size_t>(samples));
    std::iota(order.begin(), order.end(), 0);
    const unsigned char *base = all.data();
    std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
      return use_compare(base + a * tagged_length, base + b * tagged_length, tagged_length) < 0;
    });
    // With fewer samples than ranks (fewer records than ranks) some
    // splitters repeat, and the ranks between them receive nothing.
    for (int s = 1; s < ranks && samples > 0; s++)
      std::memcpy(&splitters[static_cast<size_t>(s - 1) * tagged_length],
                  base + order[static_cast<size_t>(s * samples / ranks)] * tagged_length, tagged_length);
  }
  MPI_Bcast(splitters.data(), static_cast<int>(splitters.size()), MPI_BYTE, 0, MPI_COMM_WORLD);
  sample_seconds = MPI_Wtime() - started;
  account_seconds(PHASE_SAMPLE, sample_seconds);
}

// The rank whose range holds the record: the number of splitters at or
// before it in the order.
int owner_of(const unsigned char *tagged) {
  int low = 0, high = ranks - 1;
  while (low < high) {
    int middle = (low + high) / 2;
    if (use_compare(&splitters[static_cast<size_t>(middle) * tagged_length], tagged, tagged_length) <= 0)
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}
