// cluster.h: tolbrike-cluster, the sort of one file by the ranks of an MPI
// job. Each rank reads its share of the input, the records go to the rank
// that owns their range of the order (split on sampled keys, the input
// position breaking ties), each rank sorts what it received with the
// program's own sort, and writes it at its place in one result, which rank
// 0 renames over the target. The records carry their input position as a
// last key through all of it, so the order is stable, and the same for any
// number of ranks.
#ifndef CLUSTER_H
#define CLUSTER_H

#include <mpi.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "tolbrike/tolbrike.h"

// Bytes of the input position appended to each record, big-endian, so that
// the bytes order as the positions do.
constexpr short TAG_BYTES = 8;

// This process's rank, 0 to ranks - 1, and the job's ranks; the ranks on
// this node, which share its memory and CPUs, 1 or more.
inline int rank, ranks, node_ranks;

// The user's record length (1 to 32767 - TAG_BYTES) and the length of a
// record with its position appended, which the sort works on.
inline short record_length, tagged_length;
// Records of the input, and this rank's share of them: records
// share_first to share_first + share_count - 1.
inline int64_t input_records, share_first, share_count;
// The input, opened for reading at offsets by every rank.
inline int input_fd = -1;
// Absolute host paths, the same on every rank: the input, the target, and
// the result being written beside the target.
inline char input_host[PATH_MAX], target_host[PATH_MAX], result_host[PATH_MAX];
// --parts DIR: the directory of the parts, empty for one result.
inline char parts_dir[PATH_MAX];
// Whether rank 0 reports the phases on standard error.
inline bool report_phases;
// The choices each rank's own sort is made with: its share of the node's
// CPUs, and no progress of its own.
inline sort_choices rank_choices;

// The ranks - 1 splitters, tagged records in order: rank r receives the
// records at or after splitter r - 1 and before splitter r.
inline std::vector<unsigned char> splitters;
// Records this rank received, and the place of its slice in the result.
inline int64_t received, slice_first;

// The rank's own directory under the merge directory, as a DOS name, and
// the files in it: the records it received, and the same sorted.
inline char rank_dir[MAX_NAME + 1], received_name[MAX_NAME + 1], sorted_name[MAX_NAME + 1];

// Seconds each phase took on this rank: the sampling, the reading of its
// share, the exchange (less the reading), the sort, the writing of the
// result.
inline double sample_seconds, read_seconds, exchange_seconds, sort_seconds, write_seconds;

// The ranks' collective end: every rank leaves with `status`.
int leave(int status);

// split.cpp: the order with the position as last key, the splitters, and
// the rank a record goes to.
void tag_order();
void tag_record(const unsigned char *record, int64_t position, unsigned char *tagged);
void choose_splitters();
int owner_of(const unsigned char *tagged);

// exchange.cpp: the rounds of MPI_Alltoallv that bring every record to
// its rank, into the rank's received file.
void exchange_records();

// result.cpp: the rank's directory, its sort, and the writing of the
// result or of the parts.
void prepare_rank_dir();
int sort_received();
int write_result();
// Rank 0, at the start: the input as it is, which must not change before
// the result replaces it.
void remember_input_at_start();

#endif
