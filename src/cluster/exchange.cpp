// SPDX-License-Identifier: MIT
// exchange.cpp: brings every record to the rank that owns its range. Each
// rank reads its share a chunk at a time, tags each record with its input
// position and groups the chunk by owner; one MPI_Alltoallv a round moves
// the chunks, and each rank keeps what it received in its memory where its
// plan has room for its share (held.cpp), and else appends it to its
// received file. A round holds at most a chunk from each rank, so a rank's
// memory bounds the exchange, never the size of its share: what it
// receives beyond its room goes to its disk under -M as it comes.

#include <algorithm>
#include <memory>
#include <new>
#include <numeric>

#include "cluster/cluster.h"
#include "platform/dos.h"
#include "tuning.h"

// The buffers of the exchange, taken before it starts: a chunk of the
// rank's share as read and as tagged, the same grouped by owner, the owner
// of each record, and room for the most a round can bring the rank (a
// chunk from every rank, and never more than the input holds). Sized by
// the share, not by the largest round, so that a small job fits a tight
// memory limit; never initialised, so that memory it does not use is
// never touched.
static int64_t chunk;
static std::unique_ptr<unsigned char[]> raw, tagged, sent, got;
static std::unique_ptr<int[]> owner;
// Their bytes, all of them.
static int64_t buffer_bytes;

int take_exchange_buffers() {
  // A round as TOLBRIKE_ROUND_BYTES asks, for the tests of many rounds.
  int64_t chunk_bytes = std::clamp(MOST_RECEIVED / ranks, LEAST_SENT, MOST_SENT);
  if (round_bytes > 0)
    chunk_bytes = round_bytes;
  chunk = std::max<int64_t>(1, std::min(chunk_bytes / tagged_length, std::max<int64_t>(share_count, 1)));
  int64_t most_sent = std::max<int64_t>(1, std::min(chunk_bytes / tagged_length, input_records));
  int64_t most_received = std::max<int64_t>(1, std::min(ranks * most_sent, input_records));
  try {
    raw.reset(new unsigned char[static_cast<size_t>(chunk) * record_length]);
    tagged.reset(new unsigned char[static_cast<size_t>(chunk) * tagged_length]);
    sent.reset(new unsigned char[static_cast<size_t>(chunk) * tagged_length]);
    owner.reset(new int[static_cast<size_t>(chunk)]);
    got.reset(new unsigned char[static_cast<size_t>(most_received) * tagged_length]);
  } catch (const std::bad_alloc &) {
    say("Couldn't allocate memory block.\n");
    return EXIT_NO_MEMORY;
  }
  buffer_bytes = chunk * (record_length + 2 * tagged_length + static_cast<int64_t>(sizeof(int))) +
                 most_received * tagged_length;
  return EXIT_SORTED;
}

int64_t exchange_buffer_bytes() {
  return buffer_bytes;
}

// The received file, created where the records first go to it.
static FILE *open_received() {
  FILE *out = dos_create_run(received_name);
  if (out == nullptr)
    fail_why(EXIT_CANNOT_OPEN, "Cannot open temporary file.\n");
  return out;
}

static void drop_exchange_buffers() {
  raw.reset();
  tagged.reset();
  sent.reset();
  got.reset();
  owner.reset();
}

void exchange_records() {
  double started = MPI_Wtime();
  int64_t rounds = (share_count + chunk - 1) / chunk;
  MPI_Allreduce(MPI_IN_PLACE, &rounds, 1, MPI_INT64_T, MPI_MAX, MPI_COMM_WORLD);

  MPI_Datatype record_type;
  MPI_Type_contiguous(tagged_length, MPI_BYTE, &record_type);
  MPI_Type_commit(&record_type);

  FILE *out = records_held() ? nullptr : open_received();
  std::vector<int> send_counts(ranks), send_places(ranks), receive_counts(ranks), receive_places(ranks);
  received = 0;
  for (int64_t round = 0; round < rounds; round++) {
    int64_t first = std::min(round * chunk, share_count);
    int64_t n = std::min(chunk, share_count - first);
    size_t bytes = static_cast<size_t>(n) * record_length;
    double reading = MPI_Wtime();
    if (n > 0 && dos_read_fd_at(input_fd, raw.get(), bytes, (share_first + first) * record_length) !=
                     static_cast<int64_t>(bytes))
      fail_why(EXIT_READ_FAILED, "Cannot read from data file.\n");
    read_seconds += MPI_Wtime() - reading;

    std::fill(send_counts.begin(), send_counts.end(), 0);
    for (int64_t k = 0; k < n; k++) {
      unsigned char *t = &tagged[static_cast<size_t>(k) * tagged_length];
      tag_record(&raw[static_cast<size_t>(k) * record_length], share_first + first + k, t);
      owner[k] = owner_of(t);
      send_counts[owner[k]]++;
    }
    std::exclusive_scan(send_counts.begin(), send_counts.end(), send_places.begin(), 0);
    std::vector<int> next = send_places;
    for (int64_t k = 0; k < n; k++)
      std::copy_n(&tagged[static_cast<size_t>(k) * tagged_length], tagged_length,
                  &sent[static_cast<size_t>(next[owner[k]]++) * tagged_length]);

    MPI_Alltoall(send_counts.data(), 1, MPI_INT, receive_counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
    std::exclusive_scan(receive_counts.begin(), receive_counts.end(), receive_places.begin(), 0);
    int64_t coming = static_cast<int64_t>(receive_places.back()) + receive_counts.back();
    // Held records take the round where it lands; the round that would
    // overflow their room sends them to the file first.
    unsigned char *into = held_room(coming);
    if (into == nullptr && records_held()) {
      out = open_received();
      if (!spill_held(out))
        fail_why(EXIT_WRITE_FAILED, "Could not write data to temporary sort files.  Aborting sort.\n");
    }
    MPI_Alltoallv(sent.get(), send_counts.data(), send_places.data(), record_type,
                  into != nullptr ? into : got.get(), receive_counts.data(), receive_places.data(), record_type,
                  MPI_COMM_WORLD);
    if (into == nullptr && coming > 0 &&
        dos_write(got.get(), tagged_length, static_cast<size_t>(coming), out) != static_cast<size_t>(coming))
      fail_why(EXIT_WRITE_FAILED, "Could not write data to temporary sort files.  Aborting sort.\n");
    received += coming;
  }
  if (out != nullptr && dos_close_written(out) != 0)
    fail_why(EXIT_WRITE_FAILED, "Could not write data to temporary sort files.  Aborting sort.\n");
  MPI_Type_free(&record_type);
  drop_exchange_buffers();
  exchange_seconds = MPI_Wtime() - started - read_seconds;
  account_seconds(PHASE_READ, read_seconds);
  account_seconds(PHASE_EXCHANGE, exchange_seconds);
}
