// SPDX-License-Identifier: MIT
// ranks.cpp: the ranks of the job: who they are, how they agree on how a
// step ended, and how they leave. Every file of the cluster asks these;
// they ask none of them.
#include <cstdio>
#include <vector>

#include "cluster/cluster.h"

// The messages go out before MPI_Finalize: mpirun may stop passing a
// rank's output on once every rank has finalized.
int leave(int status) {
  std::fflush(stdout);
  MPI_Finalize();
  return status;
}

int agree(int status) {
  std::vector<int> all(static_cast<size_t>(ranks));
  MPI_Allgather(&status, 1, MPI_INT, all.data(), 1, MPI_INT, MPI_COMM_WORLD);
  int agreed = first_failure(all.data(), ranks);
  if (agreed != EXIT_SORTED)
    note_failed_together();
  return agreed;
}

// The rank and the ranks, how many of them share this node, and whether
// rank 0 is among them: the ranks that can share memory run under one
// kernel, and the lowest world rank of a node is rank 0 only on its node.
void join_cluster() {
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  MPI_Comm node;
  MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &node);
  MPI_Comm_size(node, &node_ranks);
  int lowest = rank;
  MPI_Allreduce(&rank, &lowest, 1, MPI_INT, MPI_MIN, node);
  on_rank_0_node = lowest == 0;
  MPI_Comm_free(&node);
}

