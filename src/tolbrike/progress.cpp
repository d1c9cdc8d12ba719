// SPDX-License-Identifier: MIT
// progress.cpp: what a user watching a long sort sees on standard error.
// On a terminal a thread of its own redraws one line four times a second:
// the phase (pass i of n, merge level l of m, placing), the records done,
// the share of the sort's work done, the time since the sort began, the
// time left and the rate. At the end the line is cleared and one summary
// line follows. For logs, TOLBRIKE_PROGRESS=1 writes the line of each phase
// once, as the phase ends, wherever standard error goes. Standard output,
// the files and the exit status are the same with progress shown or not.
// The line is drawn through a descriptor that never blocks, and outside
// the lock the sort takes to enter a phase: a terminal paused with Ctrl-S
// loses frames but never holds up the sort.
#include "tolbrike/progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/guard.h"
#include "platform/placement.h"
#include "platform/threads.h"
#include "tolbrike/tolbrike.h"

namespace {

using clock_type = std::chrono::steady_clock;

enum show_mode { SHOW_NOTHING, SHOW_LINE, SHOW_LOG };
enum phase_kind { IN_PASSES, IN_MERGE, PLACING };

// How progress is shown; set once by start_progress.
show_mode mode = SHOW_NOTHING;

// The records each step of the plan's merge schedule writes: none for a
// step of kept runs alone that is not the last; and the levels of the
// schedule.
std::vector<int64_t> step_records;
int merge_levels;

// The bytes the sort will move in all: each record read once by the
// passes and written once by those that write their runs, written by every
// merge step that writes its run and takes it, and written once more by a
// placement that copies the result across file systems.
// The copy's bytes are in the whole from the start, where the merge
// directory lies on another file system than the target; a copy that was
// not foreseen (the result could not be moved beside the target) adds them
// as it starts, and the share shown then stays where it was until the
// copy has caught up with it: the share never falls.
int64_t planned_bytes;
// Whether planned_bytes counts the placement's copy.
bool copy_planned;
// The share last shown, in per cent, 0 to 100: no frame shows less.
int64_t shown_percent;

// Where the sort is. The phase changes on the main thread, under `guard`,
// which the drawing thread takes to read it.
std::mutex guard;
phase_kind phase = IN_PASSES;
int64_t phase_index;   // the pass (from 0) or the merge level (from 1)
int64_t next_step;     // the merge step the sort enters next
int64_t level_records; // records the steps of this level write in all
int64_t phase_bytes;   // progress_bytes when the phase began
clock_type::time_point started, phase_started;
bool held;             // the line was cleared for good

// The drawing thread and its wake-up.
dos_thread drawer;
std::condition_variable wake;
bool stopping;

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

const char *plural(int64_t n, const char *one, const char *many) {
  return n == 1 ? one : many;
}

// "0:07", "12:40", "3:02:15".
void format_time(char *out, size_t room, double seconds) {
  auto s = static_cast<long long>(seconds + 0.5);
  if (s >= 3600)
    std::snprintf(out, room, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(out, room, "%lld:%02lld", s / 60, s % 60);
}

// "7", "1,234", "12,345,678": the digits in groups of three, with a comma,
// whatever the locale (the program sets none).
void format_count(char *out, size_t room, int64_t n) {
  char digits[32];
  int length = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(n < 0 ? 0 : n));
  size_t at = 0;
  for (int k = 0; k < length && at + 1 < room; k++) {
    if (k > 0 && (length - k) % 3 == 0 && at + 2 < room)
      out[at++] = ',';
    out[at++] = digits[k];
  }
  out[at] = '\0';
}

// The line of the phase as it stands, without a line end. Called with
// `guard` held.
void describe(char *line, size_t room) {
  int64_t moved = __atomic_load_n(&progress_bytes, __ATOMIC_RELAXED);
  int64_t copied = __atomic_load_n(&dos_bytes_copied, __ATOMIC_RELAXED);
  double phase_seconds = seconds_since(phase_started);
  double all_seconds = seconds_since(started);
  char elapsed[32];
  format_time(elapsed, sizeof elapsed, all_seconds);
  if (phase == PLACING && copied == 0) {
    // A rename has no figures to show; a copy across file systems shows
    // its own from its first bytes on.
    std::snprintf(line, room, "tolbrike: placing the result: %s elapsed", elapsed);
    return;
  }
  if (copied > 0 && !copy_planned) {
    planned_bytes += file_size;
    copy_planned = true;
  }
  int64_t done_records, of_records = num_recs, phase_records;
  int used;
  if (phase == PLACING) {
    done_records = phase_records = copied / Rec_Size;
    used = std::snprintf(line, room, "tolbrike: placing");
  } else if (phase == IN_PASSES) {
    // A pass reads each record and, unless it keeps its run in memory,
    // writes it: half its bytes are the records done, or all of them.
    int64_t per_record = (phase_index < kept_passes ? 1 : 2) * Rec_Size;
    phase_records = (moved - phase_bytes) / per_record;
    done_records = phase_index * num_mem_recs + phase_records;
    used = std::snprintf(line, room, "tolbrike: pass %lld of %lld", static_cast<long long>(phase_index + 1),
                         static_cast<long long>(num_files));
  } else {
    done_records = phase_records = (moved - phase_bytes) / Rec_Size;
    of_records = level_records;
    used = std::snprintf(line, room, "tolbrike: merge level %lld of %d", static_cast<long long>(phase_index),
                         merge_levels);
  }
  done_records = std::clamp<int64_t>(done_records, 0, of_records);
  int64_t all_moved = std::clamp<int64_t>(moved + copied, 0, planned_bytes);
  // Whole per cents, rounded down: 100% only once all is done.
  auto percent = static_cast<int64_t>(
      planned_bytes > 0 ? 100.0 * static_cast<double>(all_moved) / static_cast<double>(planned_bytes) : 100);
  shown_percent = std::clamp<int64_t>(percent, shown_percent, 100);
  double rate = phase_seconds > 0 ? static_cast<double>(phase_records) * Rec_Size / 1e6 / phase_seconds : 0;
  char left[32] = "--:--";
  if (all_moved == planned_bytes)
    format_time(left, sizeof left, 0);
  else if (all_moved > 0 && all_seconds > 0.5)
    format_time(left, sizeof left,
                all_seconds * static_cast<double>(planned_bytes - all_moved) / static_cast<double>(all_moved));
  char done_text[32], of_text[32];
  format_count(done_text, sizeof done_text, done_records);
  format_count(of_text, sizeof of_text, of_records);
  if (used >= 0 && static_cast<size_t>(used) < room)
    std::snprintf(line + used, room - used, ": %s of %s records, %lld%%, %s elapsed, %s left, %.0f MB/s",
                  done_text, of_text, static_cast<long long>(shown_percent), elapsed, left, rate);
}

// Where the line is drawn: a descriptor of the terminal's that never
// blocks, while the line is shown; standard error otherwise.
int line_fd = DOS_STANDARD_ERROR;

// Writes text where it goes; a write that cannot be made now (a paused
// terminal) drops the rest of it.
void put_stderr(const char *text) {
  dos_put_text(line_fd, text);
}

// Longest line drawn, in characters: the line's room less its end.
constexpr int LINE_ROOM = 255;
// Whether the terminal erases the rest of a line at ESC [ K; a dumb one
// (TERM=dumb, or no TERM) gets blanks over the old frame instead.
bool erases;
// The characters of the frame on the terminal now, 0 to LINE_ROOM: what a
// dumb terminal's next frame, or its clearing, must cover with blanks.
// Written by the drawing thread, and by the main thread once it is gone
// or under `guard`.
std::atomic<int> drawn_width;
// What a stop signal writes to clear the line: the escape sequence, or
// blanks as wide as the terminal allows a frame.
char stop_erase[LINE_ROOM + 4];

// Appends to out what takes the cursor to the start of the line with the
// frame there gone.
void append_clear(std::string &out) {
  out += '\r';
  if (erases) {
    out += "\033[K";
  } else if (int width = drawn_width.load(std::memory_order_relaxed); width > 0) {
    out.append(static_cast<size_t>(width), ' ');
    out += '\r';
  }
}

// The width a frame may take on the terminal: one less than its columns, so
// that it never wraps (a wrapped line could not be drawn over).
int frame_width() {
  int columns = dos_terminal_columns(line_fd);
  if (columns > 1)
    return std::min<int>(columns - 1, LINE_ROOM);
  return LINE_ROOM;
}

// Redraws the line over itself, cut to the terminal's width. A dumb
// terminal gets blanks after a frame shorter than the one before, to the
// old frame's width. The line is made under the lock, and written with the
// lock let go.
void draw(std::unique_lock<std::mutex> &lock) {
  char line[LINE_ROOM + 1];
  describe(line, sizeof line);
  lock.unlock();
  int width = std::min<int>(static_cast<int>(std::strlen(line)), frame_width());
  line[width] = '\0';
  // Made on the stack: this thread takes no memory of the heap, which
  // would have the C library reserve an arena for it.
  char out[2 * LINE_ROOM + 8];
  int before = drawn_width.load(std::memory_order_relaxed);
  int pad = !erases && before > width ? before - width : 0;
  std::snprintf(out, sizeof out, "\r%s%s%*s", line, erases ? "\033[K" : "", pad, "");
  put_stderr(out);
  drawn_width.store(erases ? width : std::max(width, before), std::memory_order_relaxed);
  lock.lock();
}

void draw_loop() {
  std::unique_lock<std::mutex> lock(guard);
  draw(lock);
  while (!stopping) {
    wake.wait_for(lock, std::chrono::milliseconds(250));
    if (!stopping)
      draw(lock);
  }
}

// In a log the phase that ends gets its line. Called with `guard` held.
void log_phase() {
  if (mode != SHOW_LOG)
    return;
  char line[256];
  describe(line, sizeof line);
  std::strcat(line, "\n");
  put_stderr(line);
}

// Enters a phase; a merge level also brings the records its steps write.
void enter(phase_kind kind, int64_t index, int64_t records = 0) {
  std::lock_guard<std::mutex> hold(guard);
  if (phase != kind || phase_index != index) {
    log_phase();
    phase = kind;
    phase_index = index;
    level_records = records;
    phase_bytes = __atomic_load_n(&progress_bytes, __ATOMIC_RELAXED);
    phase_started = clock_type::now();
  }
}

// The bytes the plan's merge schedule writes: a run kept in memory is not
// written, and neither is the output of a step of kept runs alone that is
// not the last, which is kept in turn.
void plan_schedule() {
  std::vector<bool> kept(static_cast<size_t>(num_files), false);
  planned_bytes = file_size;
  for (int64_t k = 0; k < num_files; k++) {
    kept[k] = k < kept_passes;
    int64_t records = k < num_files - 1 ? num_mem_recs : num_recs - (num_files - 1) * num_mem_recs;
    if (!kept[k])
      planned_bytes += records * Rec_Size;
  }
  int64_t last = merge_schedule.empty() ? 0 : merge_schedule.back().output;
  for (const schedule_step &step : merge_schedule) {
    bool all_kept = true;
    for (int64_t k = step.first; k < step.first + step.count; k++)
      all_kept = all_kept && kept[k];
    bool joined = all_kept && step.output < last;
    kept.push_back(joined);
    step_records.push_back(joined ? 0 : step.records);
    if (!joined)
      planned_bytes += step.records * Rec_Size;
  }
  merge_levels = merge_schedule.empty() ? 0 : merge_schedule.back().level;
}

} // namespace

void start_progress(const sort_choices &choices, const char *first_run) {
  bool terminal = dos_stderr_is_terminal();
  bool asked = choices.progress == PROGRESS_LOG;
  bool refused = choices.progress == PROGRESS_OFF;
  if (choices.progress_unknown != nullptr && !Suppress)
    std::fprintf(stderr, "tolbrike: TOLBRIKE_PROGRESS=%s is not 0 or 1; %s\n", choices.progress_unknown,
                 terminal && !Suppress ? "showing progress on the terminal" : "showing no progress");
  mode = SHOW_NOTHING;
  if (refused || (!asked && (!terminal || Suppress)))
    return;
  // A front end may sort more than once in one process: each sort starts
  // from nothing.
  mode = terminal ? SHOW_LINE : SHOW_LOG;
  step_records.clear();
  phase = IN_PASSES;
  phase_index = next_step = 0;
  progress_bytes = phase_bytes = dos_bytes_copied = 0;
  held = stopping = false;
  plan_schedule();
  // The result is made in the merge directory, where the first run lies: on
  // another file system than the target, the placement copies it, and the
  // copy is part of the sort.
  copy_planned = choices.places_result && dos_apart_from_target(first_run);
  if (copy_planned)
    planned_bytes += file_size;
  shown_percent = 0;
  started = phase_started = clock_type::now();
  progress_on = true;
  if (mode != SHOW_LINE)
    return;
  line_fd = dos_open_line_stream();
  erases = !choices.plain_terminal;
  drawn_width = 0;
  if (erases)
    std::snprintf(stop_erase, sizeof stop_erase, "\r\033[K");
  else
    std::snprintf(stop_erase, sizeof stop_erase, "\r%*s\r", frame_width(), "");
  guard_clear_line_on_stop(line_fd, stop_erase);
  if (dos_start_thread(&drawer, draw_loop))
    return;
  // Without its thread the sort goes on, showing nothing. Provoke with
  // strace -f -e inject=clone3:error=EAGAIN on a terminal.
  guard_clear_line_on_stop(-1, nullptr);
  dos_close_line_stream(line_fd);
  line_fd = DOS_STANDARD_ERROR;
  mode = SHOW_NOTHING;
  progress_on = false;
  if (!Suppress)
    std::fprintf(stderr, "tolbrike: cannot start a thread: %s; showing no progress\n", dos_thread_error());
}

void progress_pass(int64_t pass) {
  if (progress_on)
    enter(IN_PASSES, pass);
}

void progress_merge_step() {
  if (!progress_on || next_step >= static_cast<int64_t>(merge_schedule.size()))
    return;
  int level = merge_schedule[next_step].level;
  // A new level's records are summed once, as it begins; the main thread
  // alone changes the phase, so it may read it without the lock.
  int64_t records = 0;
  if (phase != IN_MERGE || phase_index != level)
    for (size_t k = next_step; k < merge_schedule.size() && merge_schedule[k].level == level; k++)
      records += step_records[k];
  next_step++;
  enter(IN_MERGE, level, records);
}

void progress_placing() {
  if (progress_on)
    enter(PLACING, 0);
}

static void stop_drawing() {
  {
    std::lock_guard<std::mutex> hold(guard);
    stopping = true;
  }
  wake.notify_all();
  dos_join_thread(&drawer);
}

void progress_hold() {
  if (mode != SHOW_LINE || held)
    return;
  stop_drawing();
  held = true;
  std::string clear;
  append_clear(clear);
  put_stderr(clear.c_str());
  drawn_width = 0;
  guard_clear_line_on_stop(-1, nullptr);
  dos_close_line_stream(line_fd);
  line_fd = DOS_STANDARD_ERROR;
}

void progress_note(const char *text) {
  if (mode != SHOW_LINE || held) {
    put_err(text);
    return;
  }
  // The frame is cleared and the note written in one write, so that the
  // drawing thread's next frame comes whole before it or after it, on the
  // line below.
  std::lock_guard<std::mutex> hold(guard);
  std::string out;
  append_clear(out);
  out += text;
  drawn_width = 0;
  std::fputs(out.c_str(), stderr);
}

void end_progress(int status) {
  if (!progress_on)
    return;
  if (mode == SHOW_LINE)
    progress_hold();
  else if (status == EXIT_SORTED)
    log_phase();
  progress_on = false;
  if (status != EXIT_SORTED)
    return;
  double seconds = seconds_since(started);
  int64_t steps = static_cast<int64_t>(merge_schedule.size());
  char line[256];
  std::snprintf(line, sizeof line, "tolbrike: %lld %s, %lld %s, %lld %s, %d merge %s, %.2f s, %.0f MB/s\n",
                static_cast<long long>(num_recs), plural(num_recs, "record", "records"),
                static_cast<long long>(num_files), plural(num_files, "pass", "passes"),
                static_cast<long long>(num_files + steps), plural(num_files + steps, "run", "runs"),
                merge_levels, plural(merge_levels, "level", "levels"), seconds,
                seconds > 0 ? static_cast<double>(file_size) / 1e6 / seconds : 0);
  put_stderr(line);
}
