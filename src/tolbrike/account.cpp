// SPDX-License-Identifier: MIT
// account.cpp: the run account (TOLBRIKE_REPORT). The sort's concerns set
// its figures as they learn them; at the end of the process, however it
// ends, the figures go out as one line of JSON, appended to the file in one
// write (account_io.cpp), so that a batch's log holds one object a sort
// and never half of one. The object is formatted by hand into a buffer,
// without stdio or allocation, because a stop signal's handler writes it
// with the same code.
#include "tolbrike/account.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/account_io.h"
#include "platform/dos.h"
#include "platform/guard.h"
#include "tolbrike/tolbrike.h"
#include "tolbrike/utf8.h"

// The figures of this process's sort, from account_begin to the one
// write of account_end or account_stopped.
run_account account;

// The names of tolbrike's phases in the object, in account_phase_kind's
// order: those of the progress line.
static const char *const SORT_PHASES[] = {"startup", "passes", "merge", "placing"};

void account_begin(const char *path, const char *program) {
  account = run_account{};
  account.path = path != nullptr && *path != '\0' ? path : nullptr;
  account.program = program;
  account.records = account.bytes = account.record_length = -1;
  account.passes = account.planned_memory = -1;
  account.runs_written = account.merge_steps = account.merge_levels = 0;
  account.threads = 1;
  account.input = ACCOUNT_INPUT_UNKNOWN;
  account.peak_own_memory = -1;
  account.phase_names = SORT_PHASES;
  account.phases = 4;
  account.phase = ACCOUNT_STARTUP;
  account.started_ns = account.phase_started_ns = dos_clock_ns();
}

void account_own_phases(const char *const *names, int count) {
  account.phase_names = names;
  account.phases = count < ACCOUNT_MOST_PHASES ? count : ACCOUNT_MOST_PHASES;
  account.front_end_phases = true;
}

void account_seconds(int phase, double seconds) {
  if (phase >= 0 && phase < account.phases)
    account.phase_ns[phase] = static_cast<int64_t>(seconds * 1e9);
}

// The sort's own memory, without the input it maps, is sampled where it
// is largest: as each run is written and each merge step ends, at each
// phase, and at the end.
static void sample_own_memory() {
  int64_t now = dos_own_memory();
  if (now > account.peak_own_memory)
    account.peak_own_memory = now;
}

void account_phase(int phase) {
  sample_own_memory();
  if (account.front_end_phases || phase == account.phase)
    return;
  int64_t now = dos_clock_ns();
  account.phase_ns[account.phase] += now - account.phase_started_ns;
  account.phase = phase;
  account.phase_started_ns = now;
}

void account_input_size(int64_t bytes, int64_t records, int64_t record_length) {
  account.bytes = bytes;
  account.records = records;
  account.record_length = record_length;
}

void account_plan(int64_t passes, int64_t planned_memory) {
  account.passes = passes;
  account.planned_memory = planned_memory;
}

void account_input(bool mapped) {
  account.input = mapped ? ACCOUNT_INPUT_MAPPED : ACCOUNT_INPUT_READ;
}

void account_threads(int64_t threads) {
  account.threads = threads;
}

void account_fewer_threads(int64_t running) {
  if (running < account.threads)
    account.threads = running;
}

void account_run_written() {
  sample_own_memory();
  account.runs_written++;
}

void account_merge_step(int level, bool written) {
  sample_own_memory();
  if (level > account.merge_levels)
    account.merge_levels = level;
  account.merge_steps++;
  if (written)
    account.runs_written++;
}

void account_message(const char *format, va_list args) {
  int room = ACCOUNT_MESSAGE_ROOM - account.message_length;
  if (room <= 1)
    return;
  int n = std::vsnprintf(account.message + account.message_length, static_cast<size_t>(room), format, args);
  if (n > 0)
    account.message_length += n < room ? n : room - 1;
}

// ---- The object, formatted by hand: async-signal-safe ----

namespace {

// Text being built in a fixed buffer; what does not fit is dropped, and
// the writer then gives up the object rather than write half of it.
struct text_out {
  char *at;
  size_t used, room;
  bool full;
};

void put(text_out &out, const char *text, size_t length) {
  if (out.used + length >= out.room) {
    out.full = true;
    return;
  }
  std::memcpy(out.at + out.used, text, length);
  out.used += length;
}

void put(text_out &out, const char *text) {
  put(out, text, std::strlen(text));
}

void put_int(text_out &out, int64_t n) {
  char digits[24];
  int k = sizeof digits;
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  do
    digits[--k] = static_cast<char>('0' + u % 10);
  while ((u /= 10) != 0);
  if (n < 0)
    digits[--k] = '-';
  put(out, digits + k, sizeof digits - k);
}

// A count, or null for one not known (-1).
void put_count(text_out &out, int64_t n) {
  if (n < 0)
    put(out, "null");
  else
    put_int(out, n);
}

// Nanoseconds as seconds with three decimals: 1234567890 is 1.235.
void put_seconds(text_out &out, int64_t ns) {
  int64_t ms = (ns < 0 ? 0 : ns + 500000) / 1000000;
  put_int(out, ms / 1000);
  char frac[4] = {'.', static_cast<char>('0' + ms / 100 % 10), static_cast<char>('0' + ms / 10 % 10),
                  static_cast<char>('0' + ms % 10)};
  put(out, frac, 4);
}

// A JSON string: quotes, backslashes and control characters escaped, and
// a byte that is not UTF-8 given as U+FFFD.
void put_string(text_out &out, const char *text, size_t length) {
  static const char hex[] = "0123456789abcdef";
  const auto *bytes = reinterpret_cast<const unsigned char *>(text);
  put(out, "\"");
  for (size_t k = 0; k < length;) {
    unsigned char c = bytes[k];
    size_t n = utf8_sequence(bytes + k, length - k);
    if (n == 0) {
      put(out, "\\ufffd");
      n = 1;
    } else if (c == '"' || c == '\\') {
      char pair[2] = {'\\', static_cast<char>(c)};
      put(out, pair, 2);
    } else if (c == '\n') {
      put(out, "\\n");
    } else if (c < 0x20 || c == 0x7F) {
      char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      put(out, escape, 6);
    } else {
      put(out, text + k, n);
    }
    k += n;
  }
  put(out, "\"");
}

void put_field(text_out &out, const char *name) {
  put(out, ",\"");
  put(out, name);
  put(out, "\":");
}

void put_phases(text_out &out, const int64_t *ns, int64_t total_ns) {
  put(out, "{");
  for (int k = 0; k < account.phases; k++) {
    put(out, k == 0 ? "\"" : ",\"");
    put(out, account.phase_names[k]);
    put(out, "\":");
    put_seconds(out, ns[k]);
  }
  if (total_ns >= 0) {
    put(out, ",\"total\":");
    put_seconds(out, total_ns);
  }
  put(out, "}");
}

// The input kinds as JSON values, in account_input_kind's order.
const char *const INPUT_NAMES[] = {"null", "\"mapped\"", "\"read\""};

void put_share(text_out &out, int rank, const account_share &s) {
  put(out, rank == 0 ? "{\"rank\":" : ",{\"rank\":");
  put_int(out, rank);
  put_field(out, "records_read");
  put_count(out, s.records_read);
  put_field(out, "records_received");
  put_count(out, s.records_received);
  put_field(out, "bytes_received");
  put_count(out, s.bytes_received);
  put_field(out, "passes");
  put_count(out, s.passes);
  put_field(out, "runs_written");
  put_count(out, s.runs_written);
  put_field(out, "merge_steps");
  put_count(out, s.merge_steps);
  put_field(out, "merge_levels");
  put_count(out, s.merge_levels);
  put_field(out, "threads");
  put_count(out, s.threads);
  put_field(out, "input");
  put(out, INPUT_NAMES[s.input >= 0 && s.input <= ACCOUNT_INPUT_READ ? s.input : 0]);
  put_field(out, "planned_memory_bytes");
  put_count(out, s.planned_memory);
  put_field(out, "peak_memory_bytes");
  put_count(out, s.peak_memory);
  put_field(out, "seconds");
  put_phases(out, s.phase_ns, -1);
  put(out, "}");
}

// The whole object and its line end, from the account as it stands.
// `sig` is the stop signal, 0 for none; the message and the ranks are
// left out then, since the handler may have cut into their making.
void format_account(text_out &out, int status, int sig) {
  int64_t now = dos_clock_ns();
  int64_t phase_ns[ACCOUNT_MOST_PHASES];
  std::memcpy(phase_ns, account.phase_ns, sizeof phase_ns);
  if (!account.front_end_phases)
    phase_ns[account.phase] += now - account.phase_started_ns;
  put(out, "{\"program\":");
  put_string(out, account.program, std::strlen(account.program));
  put_field(out, "status");
  put_int(out, status);
  put_field(out, "signal");
  if (sig != 0)
    put_int(out, sig);
  else
    put(out, "null");
  put_field(out, "message");
  // A signal that came once the placement was decided leaves its message.
  if (account.message_length > 0 && status != 128 + sig)
    put_string(out, account.message, static_cast<size_t>(account.message_length));
  else
    put(out, "null");
  put_field(out, "records");
  put_count(out, account.records);
  put_field(out, "bytes");
  put_count(out, account.bytes);
  put_field(out, "record_length");
  put_count(out, account.record_length);
  put_field(out, "passes");
  put_count(out, account.passes);
  put_field(out, "runs_written");
  put_count(out, account.runs_written);
  put_field(out, "merge_steps");
  put_count(out, account.merge_steps);
  put_field(out, "merge_levels");
  put_count(out, account.merge_levels);
  put_field(out, "threads");
  put_count(out, account.threads);
  put_field(out, "input");
  put(out, INPUT_NAMES[account.input]);
  put_field(out, "planned_memory_bytes");
  put_count(out, account.planned_memory);
  put_field(out, "peak_memory_bytes");
  put_count(out, dos_peak_memory());
  // The peak sampled, or what there is now where none was.
  int64_t own = dos_own_memory();
  put_field(out, "peak_own_memory_bytes");
  put_count(out, own > account.peak_own_memory ? own : account.peak_own_memory);
  put_field(out, "seconds");
  put_phases(out, phase_ns, now - account.started_ns);
  if (account.shares != nullptr && sig == 0) {
    put_field(out, "ranks");
    put(out, "[");
    for (int r = 0; r < account.share_count; r++)
      put_share(out, r, account.shares[r]);
    put(out, "]");
  }
  put(out, "}\n");
}

// Room for the object without the ranks, and for each rank's share. A
// byte of the message takes at most six in the object (\u00XX, or \ufffd
// for a byte that is not UTF-8).
constexpr size_t OBJECT_ROOM = 6 * ACCOUNT_MESSAGE_ROOM + 2048;
constexpr size_t SHARE_ROOM = 512;

} // namespace

// The stop signals wait while the account is written: a signal that came
// between the mark and the write would find the account written and end
// the process without one. One that comes in that while ends the process
// after the write, as it would have after the sort.
int account_end(int status) {
  if (account.path == nullptr || account.written)
    return status;
  guard_hold();
  account.written = 1;
  size_t room = OBJECT_ROOM + static_cast<size_t>(account.share_count) * SHARE_ROOM;
  char *buffer = static_cast<char *>(std::malloc(room));
  int error = ENOMEM;
  if (buffer != nullptr) {
    text_out out{buffer, 0, room, false};
    format_account(out, status, 0);
    error = out.full ? ENOMEM : dos_append_account(account.path, buffer, out.used);
    std::free(buffer);
  }
  guard_release();
  if (error != 0) {
    char *shown = dos_shown_room(1);
    dos_show_host(account.path, shown, DOS_SHOWN_ROOM);
    std::fprintf(stderr, "%s: %s: %s\n", program_name, std::strcmp(account.path, "-") == 0 ? "(stderr)" : shown,
                 std::strerror(error));
  }
  return status;
}

bool account_text(int status, int sig, char *room, size_t size) {
  if (room == nullptr || size == 0)
    return false;
  size_t need = OBJECT_ROOM;
  char *buffer = static_cast<char *>(std::malloc(need));
  bool fits = false;
  if (buffer != nullptr) {
    text_out out{buffer, 0, need, false};
    format_account(out, status, sig);
    fits = !out.full && out.used < size;
    if (fits) {
      std::memcpy(room, buffer, out.used);
      room[out.used] = '\0';
    }
    std::free(buffer);
  }
  if (!fits)
    room[0] = '\0';
  return fits;
}

// The handler's buffer is its own, of static storage: it may not allocate,
// and it runs at most once.
void account_stopped(int sig, int status) {
  if (account.path == nullptr || account.written)
    return;
  account.written = 1;
  static char buffer[OBJECT_ROOM];
  text_out out{buffer, 0, sizeof buffer, false};
  format_account(out, status, sig);
  if (!out.full)
    dos_append_account(account.path, buffer, out.used);
}
