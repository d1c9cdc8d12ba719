// SPDX-License-Identifier: MIT
// held.cpp: the records a rank receives, kept in its memory where its
// memory plan has room for them. The room is reserved before the
// exchange, never touched until records arrive, so that what a small share
// does not use is never taken; the exchange brings each round straight
// into it. A round that would overflow it spills what is held to the
// received file, and the rank goes on as without it. Held records are
// sorted where they lie, as the passes sort a mapped input (one pass of
// blocks of entries, on the rank's threads), and written from there
// straight into the result or the rank's part, their positions dropped,
// by the run writer's selection tree in slices, each thread its slice at
// its place. The position is the last key, so no two records are equal:
// the order, and so every byte written, is the same on any number of
// threads, and the same as the sort of the received file gives.
#include <algorithm>

#include "cluster/cluster.h"
#include "platform/blocks.h"
#include "platform/dos.h"
#include "platform/placement.h"
#include "tuning.h"

// The room for the held records, `capacity` of them; nullptr when the rank
// holds none (no room, a --work directory, or spilled to its file).
static unsigned char *held;
static int64_t capacity;

static void drop_held() {
  free_block(held);
  held = nullptr;
  capacity = 0;
}

void reserve_held(int64_t budget) {
  drop_held();
  // A job that keeps its work for --resume keeps the received file.
  if (work_dir[0] != '\0')
    return;
  // A rank never receives more than the input holds.
  int64_t room = std::min(memory_pass_room(budget), input_records);
  if (room < 1)
    return;
  // A region of its own, as the sort's blocks have: its pages are taken
  // only as records land in them, huge ones where the kernel can.
  held = static_cast<unsigned char *>(alloc_block(static_cast<size_t>(room) * tagged_length));
  if (held != nullptr)
    capacity = room;
}

bool records_held() {
  return held != nullptr;
}

unsigned char *held_room(int64_t coming) {
  if (held == nullptr || received + coming > capacity)
    return nullptr;
  return held + static_cast<size_t>(received) * tagged_length;
}

bool spill_held(FILE *out) {
  bool written = received == 0 || dos_write(held, tagged_length, static_cast<size_t>(received), out) ==
                                      static_cast<size_t>(received);
  drop_held();
  return written;
}

void sort_held() {
  // Fewer than two records are in order as they stand.
  if (received < 2)
    return;
  sort_job job = cluster_job;
  job.choices = rank_choices;
  sort_records_in_memory(job, held, received);
}

int write_held(int fd, int64_t offset) {
  int status = EXIT_SORTED;
  if (received > 1) {
    status = sink_sorted_records(fd, offset, record_length);
  } else if (received == 1 && dos_write_fd_at(fd, held, static_cast<size_t>(record_length), offset) != 0) {
    status = EXIT_WRITE_FAILED;
  }
  drop_held();
  if (status == EXIT_SORTED && dos_flush(fd) != 0)
    status = EXIT_WRITE_FAILED;
  return status;
}
