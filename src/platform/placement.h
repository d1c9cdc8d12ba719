// SPDX-License-Identifier: MIT
// placement.h: the result's placement under the target's name, which the
// platform carries out for the sort (placement.cpp, copy.cpp, target.cpp,
// rights.cpp), and the files of tolbrike-cluster made beside a name and
// written at places.
#ifndef DOS_PLACEMENT_H
#define DOS_PLACEMENT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/copy.h"
#include "platform/dos.h"

// The result placement. dos_pin_target maps the target name once, before
// the first pass; every later step uses that one host path, and the target
// is never deleted: at every moment its name holds the old file or the
// sorted one.
//
// The placement is one object with three operations: it is readied (the
// result opened, flushed, brought beside the target, given its bits), it
// places (renamed over the target; or, where the rename cannot be made, a
// copy staged beside the target and renamed over it), or it drops what it
// readied. dos_place_result and dos_place_input_copy take a result through
// all of them in their one order, and the input is watched until the
// result replaces it. Each gives its outcome, and hands it to `decided`
// the moment it is decided, before what is left is tidied (a result whose
// copy was placed removed): the sort then lets the stop signals in with
// the outcome's status, so that none waits behind a message.
enum dos_placed {
  DOS_PLACED = 0,            // the result stands under the target's name
  DOS_PLACED_UNFLUSHED = 1,  // it does, but the directory could not be flushed after the rename
  DOS_RESULT_UNFLUSHED = 2,  // the result could not be flushed to the disk: the target is as it was
  DOS_RESULT_NOT_READY = 3,  // the result is not this sort's run, or the target no regular file
  DOS_RESULT_KEPT = 4,       // neither rename nor copy could be made: the result is kept, named by
                             // dos_result_host
  DOS_INPUT_GREW_UNDER = 5,  // the input grew while it was sorted: nothing placed
  DOS_INPUT_CHANGED_UNDER = 6,  // the input changed or went: nothing placed
  DOS_INPUT_SHORT = 7,       // the input gave fewer bytes than measured to its copy
  DOS_TARGET_NOT_MADE = 8,   // the input's copy could not be made or placed as the target
};
// A result run of the sort (a DOS name), or, with dos_result nullptr, a
// file of the front end's open at fd, whose host path is `host`; a copy
// is made where the rename cannot be, only where `copy_allowed`.
int dos_place_result(const char *dos_result, int fd, const char *host, bool copy_allowed,
                     void (*decided)(int placed));
// An input of fewer than two records: a copy of exactly `bytes` of it
// placed as the target.
int dos_place_input_copy(FILE *input, int64_t bytes, void (*decided)(int placed));
//
// The steps the placement takes, for its own use and the tests':
// dos_ready_result opens the result run (never through a link, and only a
// run this process made) and, when it lies on the target's file system,
// flushes it to the disk, brings it beside the target, gives it by its
// descriptor the owner, bits and ACL of the file it will replace and
// flushes them, all before the rename; dos_result_host then names where it
// is. dos_rename_result
// renames it over the target and flushes the directory. When that cannot
// be done, a copy is staged beside the target (dos_stage_result_copy, or
// for an input of fewer than two records dos_stage_input_copy, which
// copies exactly `bytes` from the open input), complete and flushed with
// the target's bits, and dos_commit_copy renames it over the target
// (giving a dos_rename_result); dos_drop_copy discards it instead, and
// dos_remove_result removes the result once its copy is placed.
int dos_pin_target(const char *dos);
enum dos_ready_state {
  DOS_READY = 0,        // the result may take the target's place
  DOS_NOT_FLUSHED = 1,  // the result could not be flushed to the disk
  DOS_NOT_READY = 2,    // the result is not this sort's run, or the target no regular file
};
int dos_ready_result(const char *dos_result);
const char *dos_result_host();
bool dos_result_there();
int dos_rename_result();
int dos_stage_result_copy();
// A readied result that is not placed after all: its descriptor is closed.
void dos_drop_result();
// The descriptors of a placement, whatever its state, closed; nothing is
// renamed or removed.
void dos_end_placement();
// A readied result that is not placed and is kept for the user: private
// again, and where it was moved beside the target, renamed there to a name
// that no later sort removes, TOLBRIKE-sorted. and six letters or digits;
// dos_result_host then names it.
void dos_keep_result();
void dos_remove_result();
// A result that could not be given the ACL of the file it replaces (or
// its directory's default) is left with its group bits narrowed to what
// that ACL let the group do: true once for each, with the path shown in
// shown[0..room-1] and the system's reason in *reason.
bool dos_take_narrowed(char *shown, size_t room, const char **reason);

// The target's host path, as pinned.
const char *dos_target_host();

// A result made beside the target and written by several processes (the
// ranks of tolbrike-cluster). dos_create_fresh makes a file of a fresh
// name, `stem` and six random characters, in the directory dir_host, under
// the signal hold: private, exclusive, remembered for the stop signals; it
// gives the descriptor, or -1 with the reason in dos_error_text, and leaves
// the host path in host[0..room-1] (empty when none was made).
// dos_open_fresh opens it for writing in another process, only where it is
// the very file made (`id`, by dos_same_file_id: by inode, and by device
// where `same_node` says that `id` was taken on this node).
// dos_ready_result_file readies such a file, whose writers have each
// flushed what they wrote and whose descriptor the placement then owns, as
// dos_ready_result readies a run; dos_rename_result and the copy then
// place it.
int dos_create_fresh(const char *dir_host, const char *stem, char *host, size_t room);
int dos_open_fresh(const char *host, const dos_file_id *id, bool same_node);
int dos_ready_result_file(int fd, const char *host);
// dos_create_named makes a file of the given name in dir_host as
// dos_create_fresh makes one, exclusively: -1 with the reason when a file
// stands there. dos_finish_fresh gives a fresh file the bits and ACL of a
// new file at `place` and flushes it with them: 0, or -1 with the reason. dos_keep_file leaves a
// fresh file where it is when a stop signal comes, since something now
// names it.
int dos_create_named(const char *dir_host, const char *name, char *host, size_t room);
int dos_finish_fresh(int fd, const char *place);
void dos_keep_file(const char *host);
// Closes a fresh file's descriptor, which then names its file no more in
// the reasons of failed calls.
void dos_close_fresh(int fd);
// Puts a fresh file, open at fd and named `from`, under the name `to` in
// the same directory, with a new file's bits, flushed before the rename
// and the directory after it: 0; -1 with the reason when it was not
// renamed; 1 with the reason when it was, but the directory could not be
// flushed.
int dos_place_fresh(int fd, const char *from, const char *to);
// Flushes a directory, so that the names made in it survive a power cut:
// 0, or -1 with the reason.
int dos_flush_dir(const char *dir_host);
// The same for a descriptor.
bool dos_extend_fd(int fd, int64_t bytes);
// Flushes what was written to a file to the disk: 0, or -1 with the reason.
int dos_flush(int fd);
// Writes `bytes` at `offset` of an open descriptor: 0, or -1 when not every
// byte was written.
int dos_write_fd_at(int fd, const void *buffer, size_t bytes, int64_t offset);
// The same for a result written at places, its pages sent to the disk at
// once, as those of a marked stream (dos_write_early).
int dos_write_fd_early(int fd, const void *buffer, size_t bytes, int64_t offset);



#endif
