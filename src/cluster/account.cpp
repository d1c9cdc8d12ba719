// SPDX-License-Identifier: MIT
// account.cpp: tolbrike-cluster's run account. Rank 0 alone writes it,
// through the program's own writer (src/tolbrike/account.cpp), as one JSON
// line: the job's figures, and the share of each rank, which the ranks
// send to rank 0 as they leave together (gather_account). A job that ends
// without the ranks (a fatal end on rank 0 after the start, a stop signal)
// gets rank 0's own account: the job's figures, rank 0's phases, no ranks.
#include <algorithm>
#include <cstring>

#include "cluster/cluster.h"
#include "platform/account_io.h"
#include "platform/guard.h"
#include "tolbrike/account.h"

// The phases the cluster times on every rank, as its phase line names
// them, in the order of cluster_phase.
static const char *const CLUSTER_PHASES[] = {"read", "sample", "exchange", "sort", "write"};

// The rank's own sort measures its received file and so sets the account's
// records to its share; the job's figures are put back before the account
// is written. Plain stores: a stop signal's handler calls it too.
void note_job_figures() {
  if (record_length <= 0)
    return;  // the start's measurement of the input stands
  account_input_size(input_records * record_length, input_records, record_length);
}

static void stopped(int sig, int status) {
  say_stopped();
  note_job_figures();
  account_stopped(sig, status);
}

void begin_cluster_account(const char *path) {
  account_begin(rank == 0 ? path : nullptr, "tolbrike-cluster");
  account_own_phases(CLUSTER_PHASES, CLUSTER_PHASES_COUNT);
  guard_on_stop(stopped);
}

// Each rank's share, as it sends it.
static account_share own_share() {
  account_share share{};
  // A job that went on with the share each rank kept read no input.
  share.records_read = share_kept() ? 0 : share_count;
  share.records_received = received;
  share.bytes_received = received * record_length;
  share.passes = account.passes;
  share.planned_memory = account.planned_memory;
  share.input = account.input;
  share.runs_written = account.runs_written;
  share.merge_steps = account.merge_steps;
  share.merge_levels = account.merge_levels;
  share.peak_memory = dos_peak_memory();
  share.threads = account.threads;
  for (int k = 0; k < ACCOUNT_MOST_PHASES; k++)
    share.phase_ns[k] = account.phase_ns[k];
  return share;
}

// Every rank calls it, at the same point: the shares go to rank 0, which
// sums them up into the job's figures and writes the account.
int gather_account(int status) {
  account_share share = own_share();
  std::vector<account_share> all(rank == 0 ? static_cast<size_t>(ranks) : 0);
  MPI_Gather(&share, sizeof share, MPI_BYTE, all.data(), sizeof share, MPI_BYTE, 0, MPI_COMM_WORLD);
  // The messages of a failure that rank 0 did not meet itself are another
  // rank's: the account gives those of the lowest rank that has any.
  std::vector<char> messages(rank == 0 ? static_cast<size_t>(ranks) * ACCOUNT_MESSAGE_ROOM : 0);
  MPI_Gather(account.message, ACCOUNT_MESSAGE_ROOM, MPI_CHAR, messages.data(), ACCOUNT_MESSAGE_ROOM, MPI_CHAR, 0,
             MPI_COMM_WORLD);
  if (rank != 0)
    return status;
  for (int r = 1; r < ranks && account.message_length == 0; r++) {
    const char *theirs = messages.data() + static_cast<size_t>(r) * ACCOUNT_MESSAGE_ROOM;
    size_t length = strnlen(theirs, ACCOUNT_MESSAGE_ROOM - 1);
    std::memcpy(account.message, theirs, length);
    account.message[length] = '\0';
    account.message_length = static_cast<int>(length);
  }
  note_job_figures();
  // The sums of the ranks' sorts, whose plans and inputs are their own:
  // a rank that sorted nothing planned nothing, and each maps or reads its
  // received records as its sort finds.
  account.passes = account.planned_memory = -1;
  account.runs_written = account.merge_steps = account.merge_levels = account.threads = 0;
  account.input = ACCOUNT_INPUT_UNKNOWN;
  for (const account_share &s : all) {
    if (s.passes >= 0)
      account.passes = std::max<int64_t>(account.passes, 0) + s.passes;
    if (s.planned_memory >= 0)
      account.planned_memory = std::max<int64_t>(account.planned_memory, 0) + s.planned_memory;
    account.runs_written += s.runs_written;
    account.merge_steps += s.merge_steps;
    account.merge_levels = std::max(account.merge_levels, s.merge_levels);
    account.threads += s.threads;
  }
  account.shares = all.data();
  account.share_count = ranks;
  return account_end(status);
}
