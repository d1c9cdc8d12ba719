// SPDX-License-Identifier: MIT
// dos.h: the platform layer's stand-in for DOS. The program was written for
// MS-DOS; these are the DOS services it uses, provided on Linux: DOS file
// names mapped to host paths, buffered binary streams, the heap's report of
// free memory, the watch on the input and the reasons of failed calls, and
// the standard streams. The rename with the command interpreter's copy,
// done in the process, is placement.h's; threads are threads.h's, and the
// cluster's directories own_dirs.h's. What DOS never had to think of
// (other processes, signals, limits, huge pages) is in guard.h and
// blocks.h. Only the files of this folder know that they run on Linux.
#ifndef DOS_H
#define DOS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Outcomes of mapping a DOS name to a host path.
enum dos_name_state {
  DOS_NAME_OK = 0,         // mapped
  DOS_NAME_AMBIGUOUS = 1,  // a component matches several names that differ only in case
  DOS_NAME_TOO_LONG = 2,   // the host path does not fit the room given
  DOS_NAME_UNREADABLE = 3, // a directory on the way cannot be listed
  DOS_NAME_FOREIGN_LINK = 4, // a link of another user's in a sticky directory anyone may write
};

// Outcomes of a rename, told apart as DOS tells them.
enum dos_rename_result {
  DOS_RENAMED = 0,
  DOS_DIFFERENT_DEVICES = 1,  // the two names lie on different file systems
  DOS_NOT_FOUND = 2,          // a file or path was not found
  DOS_RENAME_FAILED = 3,      // any other cause
  DOS_RENAMED_UNFLUSHED = 4,  // renamed, but the directory could not be flushed to the disk
};

// Start-up: takes what the platform needs from the command line (the test
// twin tolbrike-freemem takes its memory report from argv[1]) and prepares
// the process, before main looks at anything else. False, after its usage
// line, where the test twin has no report: main ends with status 1.
bool dos_init(int *argc, char ***argv);
// The same for a host program that calls the sort as a library: nothing
// of the process is changed (the umask is read, not set; no signal's
// action, allocator or thread default is touched).
void dos_init_library();

// Around one call of the library: the calling thread and the process as
// the host left them are noted, the sort's own needs set for the call
// alone (SIGPIPE and SIGXFSZ held back), and everything put back as it
// was when the call returns.
void dos_enter_host_call();
void dos_leave_host_call();

// Names given are host paths used as given, not DOS names (the library's
// jobs); false, the program's, maps them as DOS would.
void dos_take_host_names(bool host);

// The bytes the heap can still hand out: memory this process can still take
// without pushing the machine into swap or past its limits.
uint64_t dos_free_memory();
// The bytes that worker threads may take for their own tables and buffers
// now: what is free beyond the blocks, less what the main thread's own
// working memory needs and the `later` bytes the plan will still take. The
// blocks' plan never depends on it.
uint64_t dos_worker_memory(uint64_t later);
// The bytes the sort's own memory and the page cache of its files may
// take together without the kernel taking back pages the sort will still
// read: three quarters of the memory available, and under a memory cgroup
// its headroom. The machine's, in the program and its test twin alike.
uint64_t dos_resident_memory();
// Whether a memory cgroup of the process, or one above it, sets a limit:
// its page cache then counts against the sort, and the runs are sent to
// the disk and let go behind their writer.
bool dos_memory_capped();
// Threads whose pages of the page cache in flight fit what a memory cgroup
// keeps room for; INT_MAX where no cgroup sets a limit.
int dos_cache_threads();
// The free memory is shared by this many processes of one job, each
// reporting its part; 1 unless set.
void dos_share_memory(int processes);

// The CPUs this process may run on: its affinity mask, and the quota of its
// cgroups (cpu.max, cpu.cfs_quota_us), rounded up; at least 1.
int dos_cpu_count();

// Maps a DOS name (drive letter, backslashes, any case) to a host path in
// host[0..room-1]. Each component is the exact name if it exists, else the
// single name that matches it ignoring case, else the component as given.
int dos_map_name(const char *dos, char *host, size_t room);
// dos_map_name's state for a name, without keeping the path.
int dos_name_state(const char *dos);

// Streams. dos_open_read opens for binary reading; dos_create_run creates a
// run file afresh (never through a link, never someone else's file, mode
// 0600) and remembers it, so that an interrupted sort can remove it.
// dos_close_written flushes and closes a written stream: -1 when either
// failed, for then the file does not hold what was written.
FILE *dos_open_read(const char *dos);
FILE *dos_create_run(const char *dos);
int dos_close_written(FILE *f);
void dos_close(FILE *f);
// Closes every stream of the sort still open: a sort that ended early
// leaves none behind for the next in the same process.
void dos_close_streams();
// Whole records: dos_read gives the number of records read, dos_write the
// number written.
size_t dos_read(void *buffer, size_t size, size_t count, FILE *f);
size_t dos_write(const void *buffer, size_t size, size_t count, FILE *f);
// The same at a place in the file, from any thread, leaving the stream's
// own position alone: dos_read_at gives the records read (fewer at the end
// of the file), or -1 when the read failed; dos_write_at 0, or -1 when not
// every byte was written.
int64_t dos_read_at(void *buffer, size_t size, size_t count, FILE *f, int64_t offset);
int dos_write_at(const void *buffer, size_t bytes, FILE *f, int64_t offset);
// Marks a stream just created, written front to back or at places, as
// the run that becomes the result: its written pages are sent to the disk
// as they come, ahead of the flush that waits for them. nullptr marks
// none; closing the stream ends the mark.
void dos_write_early(FILE *f);
// Where memory is capped (dos_memory_capped), or the sort's files pass
// what the page cache can keep, the pages of the runs are sent to the disk
// as they are written and let go once they are there, and those of every
// file the sort reads are let go behind the reads: dos_pages_behind(true,
// wait) asks for it, from then on; `wait` where the writers must wait for
// their pages to be written before they let them go (a cgroup's limit,
// which takes no dirty page back). dos_pages_let_go tells whether it was
// asked. dos_let_go lets go of a stretch of a file the sort is done with
// (a pass's stretch of the mapped input), where pages are let go at all.
void dos_pages_behind(bool on, bool wait);
bool dos_pages_let_go();
void dos_let_go(FILE *f, int64_t offset, int64_t bytes);
// Cuts a written file back to its first `bytes` bytes; and the number of
// bytes an open file holds now (-1 when it cannot be told).
void dos_cut_to(FILE *f, int64_t bytes);
// Makes a written file `bytes` long, its new bytes zeros (their blocks
// taken at once where the file system can); false when it cannot be.
bool dos_extend(FILE *f, int64_t bytes);
int64_t dos_length(FILE *f);
// Moves a stream that is read to a place in its file.
void dos_seek(FILE *f, int64_t offset);

// The size in bytes of an open file, measured by seeking to its end and back
// to its start; -1 when it is not a regular file and so cannot be measured;
// DOS_SIZE_UNKNOWN for a regular file of a file system that reports sizes
// it does not keep (/proc, /sys), with that reason noted.
constexpr int64_t DOS_SIZE_UNKNOWN = -2;
int64_t dos_file_size(FILE *f);
// Whether an open regular file has more bytes than `size` now.
bool dos_grew(FILE *f, int64_t size);

// The first `bytes` bytes of an open regular file mapped read-only, so that
// the sort can order the records where they lie; nullptr where the file
// cannot be mapped (the records are then read). Only one file is mapped at
// a time. dos_advise_input asks for a stretch of it to be read ahead. Once
// a page of it was found gone (the file shrank, or the disk failed to give
// it), dos_input_lost is true and the mapping reads zeros from there on,
// never ending the process.
const unsigned char *dos_map_input(FILE *f, int64_t bytes);
void dos_advise_input(int64_t offset, int64_t bytes);
bool dos_input_lost();
void dos_unmap_input();
// The input's stream is about to be closed while its mapping stays, for
// records that stand where they lie until the merge.
void dos_input_closing();
// A stretch of the mapped input whose pass wrote its run: where pages are
// let go behind the sort, they leave the mapping and the cache.
void dos_input_done(int64_t offset, int64_t bytes);
// The runs of one merge step mapped read-only, `bytes` each, at most 16 at
// a time beside the input: nullptr where a run cannot be mapped (it is
// then read). Once a page of one was found gone, dos_runs_lost is true and
// the mapping reads zeros from there on. dos_unmap_runs lets them all go.
const unsigned char *dos_map_run(FILE *f, int64_t bytes);
bool dos_runs_lost();
void dos_unmap_runs();

// The input as it was when it was measured, and what became of it since:
// a result must not take the place of an input that has changed.
enum dos_input_state {
  DOS_INPUT_SAME = 0,
  DOS_INPUT_GREW = 1,     // more bytes than when it was measured
  DOS_INPUT_CHANGED = 2,  // shorter, written to, replaced or gone
};
void dos_remember_input(const char *dos, FILE *f);
int dos_input_state();

// What tells one file from another, and one state of a file from another:
// another process of a job opens by name what one of them measured or
// made, and must find the very same file.
struct dos_file_id {
  uint64_t device, inode;  // which file
  int64_t size;            // bytes
  int64_t modified_s, modified_ns, changed_s, changed_ns;  // mtime and ctime
};
// The identity of an open file; false when it cannot be told.
bool dos_identity_of(int fd, dos_file_id *id);
// The input as it was remembered; false when it was not.
bool dos_input_identity(dos_file_id *id);
// Whether `now` is the file that `then` was taken of: the same inode, and
// the same device where `same_node` says that both were taken under one
// kernel (on one node). A parallel or network file system gives every
// node the file's own inode, size and times, but each node's kernel its
// own device number for the mount. dos_same_file_state asks for the same
// size and times as well.
bool dos_same_file_id(const dos_file_id *now, const dos_file_id *then, bool same_node);
bool dos_same_file_state(const dos_file_id *now, const dos_file_id *then, bool same_node);
// Opens an input by its host path for reading at offsets, only where it is
// the same file in the same state as `id` (dos_same_file_state; `same_node`
// when `id` was taken on this node): -1 otherwise.
int dos_open_input_as(const char *host, const dos_file_id *id, bool same_node);

int dos_remove(const char *dos);  // 0, or -1 when the file could not be deleted
bool dos_exists(const char *dos);
// Whether two names are the same existing file.
bool dos_same_file(const char *a, const char *b);
// Whether the file of that name lies in that directory.
bool dos_in_directory(const char *dos, const char *dos_dir);
// Whether the file of that name is, through any name or link, a file of
// the directory whose own name `wanted` accepts (a run file's, say); its
// host path is then left in found[0..room-1].
bool dos_same_as_entry(const char *dos, const char *dos_dir, bool (*wanted)(const char *),
                       char *found, size_t room);

// Checks of the places the sort will write, made before the first pass.
// Each gives 0, or -1 with the reason in dos_error_text. dos_check_directory
// wants a directory that exists and may be written; dos_check_target, after dos_pin_target, a
// regular file or nothing under the target's name, in a directory that
// exists and may be written.
int dos_check_directory(const char *dos_dir);
int dos_check_target();
// Removes what a sort killed while it placed its result left beside the
// pinned target: the hidden files in flight there that are this user's and
// that no process holds locked.
void dos_sweep_beside_target();
// Why the last check or copy failed, as words to follow a colon.
const char *dos_error_text();

// The system's reason for a failure, as the line on standard error gives
// it after the message: the host path that the first call to fail since
// the record was forgotten was given, quoted as a shell would need it, in
// path[0..room-1], and the text of its errno in *reason. False when no
// call failed with an errno since; true forgets it. Every step that a
// message may follow forgets the record as it begins (dos_open_read,
// dos_create_run, the checks, the placement's steps); a failure on any
// thread is noted, the first one kept. dos_forget_failure forgets it.
bool dos_take_failure(char *path, size_t room, const char **reason);
void dos_forget_failure();
// Notes the failure of a call a front end made itself on a host path, as
// the platform's calls note theirs.
void dos_note_failure(int error, const char *host);

// A name as a message shows it: the host path it maps to, quoted as a
// shell would need it (a name holding a control character or bytes that
// are not UTF-8 as bash's $'...', those bytes escaped, so that nothing
// reaches a terminal raw); with `absolute`, from the root, so that the
// user can paste it into a shell anywhere.
void dos_show_name(const char *dos, bool absolute, char *shown, size_t room);
// A host path as a message shows it: from the root, quoted.
void dos_show_path(const char *host, char *shown, size_t room);
// A host path as a message shows it, as given: quoted.
void dos_show_host(const char *host, char *shown, size_t room);
// Removes a file this process made by its host path, and forgets it.
void dos_remove_host(const char *host);
// A descriptor of its own on the terminal of standard error, that never
// blocks: a paused terminal (Ctrl-S) makes its writes fail at once rather
// than wait, so that drawing on it never holds up the sort. Standard error
// itself where no such descriptor can be had. dos_close_line_stream closes
// it.
int dos_open_line_stream();
void dos_close_line_stream(int fd);
// Standard error's descriptor; whether it is a terminal; the columns of the
// terminal of `fd` (0 where unknown); and the whole of `text` written to
// `fd`, or as much as goes at once where a write cannot be made now (a
// paused terminal), the rest dropped.
constexpr int DOS_STANDARD_ERROR = 2;
bool dos_stderr_is_terminal();
int dos_terminal_columns(int fd);
void dos_put_text(int fd, const char *text);
// Standard output sent to /dev/null, flushed first; the descriptor that
// brings it back (-1 where none could be kept), which
// dos_restore_stdout takes, flushing what was written meanwhile.
int dos_silence_stdout();
void dos_restore_stdout(int saved);
// Bytes of `fd` at `offset` into buffer[0..bytes-1], all of them but past
// the end of the file: the bytes read, or -1 with the reason noted.
int64_t dos_read_fd_at(int fd, void *buffer, size_t bytes, int64_t offset);
// A descriptor of its own on the stream's file, closed on exec: -1 where
// none can be had.
int dos_keep_descriptor(FILE *f);
// The bytes free to this user on the file system of the directory that a
// file of that DOS name would lie in (a run's, which need not exist yet),
// or of the pinned target's directory (nullptr); -1 where it cannot be
// told.
int64_t dos_free_disk_for(const char *dos);
// Whether a host path names anything (a file, a directory, a link).
bool dos_host_exists(const char *host);

// Room that dos_show_name may need: every character quoted.
constexpr size_t DOS_SHOWN_ROOM = 4 * 4096 + 8;
// One of two rooms of DOS_SHOWN_ROOM bytes (`which` 0 or 1) for the names
// a message shows, on the main thread: a message shows two names at most.
// They are kept off the stack, which a limit may make small.
char *dos_shown_room(int which);

#endif
