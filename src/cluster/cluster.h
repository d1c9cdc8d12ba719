// SPDX-License-Identifier: MIT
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

#include "platform/dos.h"
#include "platform/placement.h"
#include "tolbrike/account.h"
#include "tolbrike/sort.h"
#include "tolbrike/tolbrike.h"

// Bytes of the input position appended to each record, big-endian, so that
// the bytes order as the positions do.
constexpr short TAG_BYTES = 8;

// Each global below is written in one file, named beside it, and read in
// the others; what one file alone uses is its own.

// This process's rank, 0 to ranks - 1, and the job's ranks; the ranks on
// this node, which share its memory and CPUs, 1 or more (main.cpp).
inline int rank, ranks, node_ranks;
// Whether this rank runs on rank 0's node, under its kernel, and so sees a
// file under the device number rank 0 saw; true on rank 0 (ranks.cpp).
inline bool on_rank_0_node;

// The user's record length (1 to 32767 - TAG_BYTES) and the length of a
// record with its position appended, which the sort works on (split.cpp).
inline short record_length, tagged_length;
// The sort the ranks share: the user's job as the command line gave it
// (main.cpp), then with the input position as its last key and in the
// record's length (tag_order). Every rank's settings are taken from it, or
// from the job of the rank's own sort made from it (ranksort.cpp).
inline sort_job cluster_job;
// Records of the input, and this rank's share of them: records
// share_first to share_first + share_count - 1 (main.cpp).
inline int64_t input_records, share_first, share_count;
// The input, open for reading at offsets on every rank: on rank 0 the file
// it measured, on the others the same file in the same state (main.cpp).
inline int input_fd = -1;
// --parts DIR: the directory of the parts as given, empty for one result;
// once rank 0 has checked the start, its absolute host path on every rank
// (main.cpp).
inline char parts_dir[PATH_MAX];
// --work DIR: the directory, as given, under which each rank keeps the
// work of its phases for a job started again with --resume; empty when
// the work is the job's alone, in the ranks' directories under -M, and
// goes with it (main.cpp).
inline char work_dir[PATH_MAX];
// Whether rank 0 reports the phases on standard error (main.cpp).
inline bool report_phases;
// The choices each rank's own sort is made with: its share of the node's
// CPUs, and no progress of its own (main.cpp).
inline sort_choices rank_choices;
// Bytes of tagged records a rank sends in an exchange round as
// TOLBRIKE_ROUND_BYTES asks, rank 0's choice on every rank, 1 to
// MOST_SENT (never less than a record a round); 0 for the rounds sized by
// the ranks (main.cpp).
inline int64_t round_bytes;

// The ranks - 1 splitters, tagged records in order: rank r receives the
// records at or after splitter r - 1 and before splitter r (split.cpp).
inline std::vector<unsigned char> splitters;
// Records this rank received (exchange.cpp; work.cpp where a resumed job
// kept them).
inline int64_t received;

// The rank's own directory under the merge directory (or the work
// directory), as a DOS name and as an absolute host path, empty until it
// is named; and the file in it of the records it received (rankdir.cpp).
inline char rank_dir[MAX_NAME + 1], received_name[MAX_NAME + 1];
inline char rank_host[PATH_MAX];

// Seconds each phase took on this rank: the sampling (split.cpp), the
// reading of its share and the exchange less the reading (exchange.cpp),
// the sort (ranksort.cpp), the writing of the result (result.cpp).
inline double sample_seconds, read_seconds, exchange_seconds, sort_seconds, write_seconds;
// The same phases as the run account names them, in the order it lists
// them (account.cpp).
enum cluster_phase { PHASE_READ, PHASE_SAMPLE, PHASE_EXCHANGE, PHASE_SORT, PHASE_WRITE, CLUSTER_PHASES_COUNT };

// account.cpp: the run account of the job (TOLBRIKE_REPORT), written by
// rank 0: begun on every rank with the path, or nullptr; the job's
// figures put back over those of the rank's own sort; and, called by every
// rank at once as they leave, the ranks' shares gathered and the account
// written. gather_account gives `status` back.
void begin_cluster_account(const char *path);
void note_job_figures();
int gather_account(int status);

// ranks.cpp: the rank and the ranks, how many share this node and whether
// rank 0 does; the ranks' collective end, every rank leaving with
// `status`.
void join_cluster();
int leave(int status);
// Every rank's status of a step, and the one they all go on with: the
// program's own rule of which failure wins (first_failure).
int agree(int status);

// split.cpp: the order with the position as last key, the splitters, and
// the rank a record goes to.
void tag_order();
void tag_record(const unsigned char *record, int64_t position, unsigned char *tagged);
void choose_splitters();
int owner_of(const unsigned char *tagged);

// exchange.cpp: the buffers of the exchange, taken before it starts, and
// the rounds of MPI_Alltoallv that bring every record to its rank, into
// the rank's memory or its received file, and the bytes the buffers take.
int take_exchange_buffers();
int64_t exchange_buffer_bytes();
void exchange_records();

// held.cpp: the received records kept in memory. reserve_held takes room
// for as many as `budget` bytes hold with their sort's tables (none with
// --work); held_room is where the next `coming` records go, nullptr once
// they would not fit; spill_held writes those held to the received file
// and lets them go, false when the write failed. sort_held sorts them on
// the rank's threads, and write_held writes them as write_slice does.
void reserve_held(int64_t budget);
bool records_held();
unsigned char *held_room(int64_t coming);
bool spill_held(FILE *out);
void sort_held();
int write_held(int fd, int64_t offset);

// rankdir.cpp: the rank's own directory; and rank 0's refusal, at the
// start, of an input or target that is one of the files the ranks write
// or delete.
int prepare_rank_dir();
void remove_rank_dir();
void refuse_own_files();
// Rank 0 refuses at the start, with status 3, a merge directory whose
// rank directories, or whose files in them, would have paths too long to
// make (the last rank's is the longest), and a target beside which the
// result's absolute path, by which every rank opens it, would not fit.
void refuse_long_names();

// ranksort.cpp: the limits of the rank's sort, checked before the exchange,
// and the sort of what the rank received; resume_sorted takes the run of
// sorted records that a resumed job kept instead.
int check_rank_limits();
int sort_received();
void resume_sorted(const char *run);
// Writes the rank's sorted records, their positions dropped, to `fd` from
// byte `offset` on: 0, 5 when they cannot be read, 4 when a write fails,
// each after its message; flushes what it wrote to the disk, a failure
// counting as a failed write. The sorted run goes, or the held records.
int write_slice(int fd, int64_t offset);

// work.cpp: with --work, the work each phase finished, kept for a job
// started again with --resume. settle_work, once the rank directories are
// taken, refuses a directory of work that is not this job's to go on
// with, takes up what every rank kept and clears the rest; the phases the
// job need not do again are then told by splitters_kept, share_kept
// (every rank kept its share) and sorted_kept (this rank's sort). Each
// keep_ call records its phase's work as done, and does nothing without
// --work; keep_splitters and keep_received are collective, keep_sorted
// the rank's own. prepare_stop_note makes rank 0's note of
// how to go on, which say_stopped writes on a stop signal and
// say_work_kept after a failure.
bool is_work_name(const char *name);
int settle_work(bool resume, const char *input_host, const char *target_host, const dos_file_id &input);
bool splitters_kept();
bool share_kept();
bool sorted_kept();
int keep_splitters();
int keep_received();
int keep_sorted(const char *run);
void prepare_stop_note();
void say_stopped();
void say_work_kept();
// The ranks agreed that the job failed (agree): a stop signal after it, a
// job without --work, says nothing of going on.
void note_failed_together();
// The end of a job that placed its result: the ranks' directories go, and
// with --work rank 0's first, its description before all, since a job
// started again finds the work of a job only where rank 0 kept it.
void finish_work();

// result.cpp: one result of all the ranks, made beside the target before
// the exchange; the writing of every rank's slice, into it or into a part,
// once the ranks have sorted; rank 0's placement of it over the target;
// and the report of the phases. drop_result removes a result that the job
// does not place.
bool is_cluster_result(const char *name);
// Whether the result's absolute path beside the target fits, with that
// path noted as the reason's when not.
bool result_name_fits();
int make_result();
int write_out();
void drop_result();

// parts.cpp: with --parts, a part a rank and a manifest. make_parts_dir
// makes the directory on rank 0, whose absolute host path it leaves in
// host[0..room-1]: -1 to go on, else the status to end with.
bool is_part_name(const char *name);
int make_parts_dir(char *host, size_t room);
int write_parts();

#endif
