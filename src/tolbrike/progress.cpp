// SPDX-License-Identifier: MIT
// progress.cpp: what a user watching a long sort sees on standard error.
// On a terminal a thread of its own redraws one line four times a second:
// the phase (pass i of n, merge level l of m, placing), the records done,
// the share of the sort's work done, the rate and the time left. At the
// end the line is cleared and one summary line follows. For logs,
// TOLBRIKE_PROGRESS=1 writes the line of each phase once, as the phase
// ends, wherever standard error goes. Standard output, the files and the
// exit status are the same with progress shown or not. The line is drawn
// through a descriptor that never blocks, and outside the lock the sort
// takes to enter a phase: a terminal paused with Ctrl-S loses frames but
// never holds up the sort.
#include "tolbrike/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dos.h"
#include "platform/guard.h"
#include "tolbrike/tolbrike.h"

namespace {

using clock_type = std::chrono::steady_clock;

enum show_mode { SHOW_NOTHING, SHOW_LINE, SHOW_LOG };
enum phase_kind { IN_PASSES, IN_MERGE, PLACING };

// How progress is shown; set once by start_progress.
show_mode mode = SHOW_NOTHING;

// The merge schedule the sort will follow, worked out from the plan as
// merge_files walks it: the level of each step (1 for a step over runs of
// the passes alone, one more than its deepest input otherwise) and the
// records each step writes. Levels never fall from one step to the next,
// since the steps take the oldest runs first.
std::vector<int> step_level;
std::vector<int64_t> step_records;
int merge_levels;

// The bytes the passes and the merge steps will move in all: each record
// read and written once by the passes, and written by every merge step
// that takes it.
int64_t planned_bytes;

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
std::thread drawer;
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

// The line of the phase as it stands, without a line end. Called with
// `guard` held.
void describe(char *line, size_t room) {
  int64_t moved = __atomic_load_n(&progress_bytes, __ATOMIC_RELAXED);
  double phase_seconds = seconds_since(phase_started);
  int64_t done_records = 0, of_records = num_recs;
  double share, left_seconds = -1;
  int used = 0;
  if (phase == PLACING) {
    // Only a copy across file systems takes a measurable time; its own
    // bytes are its progress. A rename has none to show.
    int64_t copied = __atomic_load_n(&dos_bytes_copied, __ATOMIC_RELAXED);
    if (copied == 0) {
      std::snprintf(line, room, "tolbrike: placing the result");
      return;
    }
    done_records = copied / Rec_Size;
    share = file_size > 0 ? static_cast<double>(copied) / static_cast<double>(file_size) : 1;
    if (copied > 0)
      left_seconds = phase_seconds * static_cast<double>(file_size - copied) / static_cast<double>(copied);
    used = std::snprintf(line, room, "tolbrike: placing");
  } else {
    if (phase == IN_PASSES) {
      // The passes read each record and write it: half their bytes are
      // the records done.
      done_records = moved / 2 / Rec_Size;
      used = std::snprintf(line, room, "tolbrike: pass %lld of %lld", static_cast<long long>(phase_index + 1),
                           static_cast<long long>(num_files));
    } else {
      done_records = (moved - phase_bytes) / Rec_Size;
      of_records = level_records;
      used = std::snprintf(line, room, "tolbrike: merge level %lld of %d", static_cast<long long>(phase_index),
                           merge_levels);
    }
    share = planned_bytes > 0 ? static_cast<double>(moved) / static_cast<double>(planned_bytes) : 1;
    double all_seconds = seconds_since(started);
    if (moved > 0 && all_seconds > 0.5)
      left_seconds = all_seconds * static_cast<double>(planned_bytes - moved) / static_cast<double>(moved);
  }
  done_records = std::clamp<int64_t>(done_records, 0, of_records);
  share = std::clamp(share, 0.0, 1.0);
  int64_t phase_records = phase == IN_PASSES ? (moved - phase_bytes) / 2 / Rec_Size : done_records;
  double rate = phase_seconds > 0 ? static_cast<double>(phase_records) * Rec_Size / 1e6 / phase_seconds : 0;
  char left[32] = "--:--";
  if (left_seconds >= 0)
    format_time(left, sizeof left, left_seconds);
  if (used >= 0 && static_cast<size_t>(used) < room)
    std::snprintf(line + used, room - used, ": %lld of %lld records, %.0f%%, %.0f MB/s, %s left",
                  static_cast<long long>(done_records), static_cast<long long>(of_records), 100 * share,
                  rate, left);
}

// Where the line is drawn: a descriptor of the terminal's that never
// blocks, while the line is shown; standard error otherwise.
int line_fd = STDERR_FILENO;

// Writes text where it goes; a write that cannot be made now (a paused
// terminal) drops the rest of it.
void put_stderr(const char *text) {
  size_t length = std::strlen(text);
  while (length > 0) {
    ssize_t wrote = write(line_fd, text, length);
    if (wrote <= 0)
      return;
    text += wrote;
    length -= static_cast<size_t>(wrote);
  }
}

// Redraws the line over itself, cut to the terminal's width so that it
// never wraps (a wrapped line could not be drawn over). The line is made
// under the lock, and written with the lock let go.
void draw(std::unique_lock<std::mutex> &lock) {
  char line[256];
  describe(line, sizeof line);
  lock.unlock();
  struct winsize size;
  if (ioctl(line_fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && std::strlen(line) >= size.ws_col)
    line[size.ws_col - 1] = '\0';
  char out[300];
  std::snprintf(out, sizeof out, "\r%s\033[K", line);
  put_stderr(out);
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

// Walks the merge steps merge_files will take over the runs of the
// passes: it merges the oldest runs, step_runs of them at a time, into a
// new run at the end, until one is left.
void plan_schedule() {
  std::vector<int> level(static_cast<size_t>(num_files), 0);
  std::vector<int64_t> records(static_cast<size_t>(num_files), num_mem_recs);
  if (num_files > 0)
    records.back() = num_recs - (num_files - 1) * num_mem_recs;
  int64_t low = 0, high = num_files - 1;
  planned_bytes = 2 * file_size;
  while (low < high) {
    high++;
    int64_t n = step_runs(high - low);
    int deepest = 0;
    int64_t sum = 0;
    for (int64_t k = low; k < low + n; k++) {
      deepest = std::max(deepest, level[k]);
      sum += records[k];
    }
    level.push_back(deepest + 1);
    records.push_back(sum);
    step_level.push_back(deepest + 1);
    step_records.push_back(sum);
    planned_bytes += sum * Rec_Size;
    low += n;
  }
  merge_levels = step_level.empty() ? 0 : step_level.back();
}

} // namespace

void start_progress(const sort_choices &choices) {
  bool terminal = isatty(STDERR_FILENO) == 1;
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
  step_level.clear();
  step_records.clear();
  phase = IN_PASSES;
  phase_index = next_step = 0;
  progress_bytes = phase_bytes = dos_bytes_copied = 0;
  held = stopping = false;
  plan_schedule();
  started = phase_started = clock_type::now();
  progress_on = true;
  if (mode != SHOW_LINE)
    return;
  line_fd = dos_open_line_stream();
  guard_clear_line_on_stop(line_fd);
  // Without its thread the sort goes on, in silence.
  dos_start_thread(drawer, draw_loop);
}

void progress_pass(int64_t pass) {
  if (progress_on)
    enter(IN_PASSES, pass);
}

void progress_merge_step() {
  if (!progress_on || next_step >= static_cast<int64_t>(step_level.size()))
    return;
  int level = step_level[next_step];
  // A new level's records are summed once, as it begins; the main thread
  // alone changes the phase, so it may read it without the lock.
  int64_t records = 0;
  if (phase != IN_MERGE || phase_index != level)
    for (size_t k = next_step; k < step_level.size() && step_level[k] == level; k++)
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
  if (drawer.joinable())
    drawer.join();
}

void progress_hold() {
  if (mode != SHOW_LINE || held)
    return;
  stop_drawing();
  held = true;
  put_stderr("\r\033[K");
  guard_clear_line_on_stop(-1);
  dos_close_line_stream(line_fd);
  line_fd = STDERR_FILENO;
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
  int64_t steps = static_cast<int64_t>(step_level.size());
  char line[256];
  std::snprintf(line, sizeof line, "tolbrike: %lld %s, %lld %s, %lld %s, %d merge %s, %.2f s, %.0f MB/s\n",
                static_cast<long long>(num_recs), plural(num_recs, "record", "records"),
                static_cast<long long>(num_files), plural(num_files, "pass", "passes"),
                static_cast<long long>(num_files + steps), plural(num_files + steps, "run", "runs"),
                merge_levels, plural(merge_levels, "level", "levels"), seconds,
                seconds > 0 ? static_cast<double>(file_size) / 1e6 / seconds : 0);
  put_stderr(line);
}
