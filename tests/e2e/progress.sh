#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests the progress line and the summary on standard error: drawn on a
# terminal (a pseudo-terminal made by script(1)) and cleared at the end,
# one line a phase for logs with TOLBRIKE_PROGRESS=1, and nothing at all
# where standard error is not a terminal, with -S, or with
# TOLBRIKE_PROGRESS=0. Whatever is shown, the result is the same.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
need_strace
other_fs_scratch SHM

# on_tty COMMAND...: runs COMMAND with standard output and error on a
# pseudo-terminal, whose output (both, as a terminal shows them, with
# CR LF line ends) becomes the case's standard output.
on_tty() {
  script -qec "$(printf '%q ' "$@")" /dev/null </dev/null
}

# The shape of three merge levels (lib.sh): 7 passes, 6 merge steps over 3
# levels, 13 runs in all.
SETUP='records data.bin 100 $P7_RECORDS'
SUMMARY="tolbrike: $P7_RECORDS records, 7 passes, 13 runs, 3 merge levels, [0-9.]+ s, [0-9]+ MB/s"
ESC=$'\033'
CR=$'\r'

# tty_shows ID: the terminal showed the line at least once, cleared it,
# and then wrote the summary over it, the last line.
tty_shows() {
  local out=$OUTS/$1.out last
  # The first line is drawn as the drawing thread starts, which on a busy
  # machine may be as late as the merge (whose first level writes 540 of
  # the records) or the placement.
  grep -aqE "tolbrike: ((pass [1-7] of 7|merge level [1-3] of 3): [0-9]+ of [0-9]+ records, [0-9]+%, [0-9]+ MB/s, ([0-9:]+|--:--) left|placing the result)" "$out" ||
    { echo "$1: no progress line: $(head -c 300 "$out" | od -c | head -5)" >&2; return 1; }
  last=$(tail -n 1 "$out")
  [[ "$last" =~ ${CR}${ESC}\[K${SUMMARY}${CR}$ ]] ||
    { echo "$1: the last line is not the cleared line and the summary: $(printf '%q' "$last")" >&2; return 1; }
}

# log_shows ID: standard error holds one plain line a phase, in order,
# then the summary; nothing drawn over.
log_shows() {
  local err=$OUTS/$1.err want got
  want="$(for p in 1 2 3 4 5 6 7; do echo "pass $p of 7"; done)
merge level 1 of 3
merge level 2 of 3
merge level 3 of 3
placing the result"
  got=$(sed -n 's/^tolbrike: \(pass [0-9]* of 7\|merge level [0-9] of 3\|placing the result\).*/\1/p' "$err")
  [ "$got" = "$want" ] || { echo "$1: the phases logged: $got" >&2; return 1; }
  [ "$(wc -l <"$err")" -eq 12 ] || { echo "$1: $(wc -l <"$err") lines on stderr" >&2; return 1; }
  tail -n 1 "$err" | grep -qE "^${SUMMARY}\$" || { echo "$1: no summary last" >&2; return 1; }
  ! grep -q "[$CR$ESC]" "$err" || { echo "$1: a log line was drawn over" >&2; return 1; }
  grep -q "^tolbrike: merge level 3 of 3: $P7_RECORDS of $P7_RECORDS records, 100%" "$err" ||
    { echo "$1: the last level's line does not show the whole sort done" >&2; return 1; }
}

# no_stderr ID: nothing went to standard error.
no_stderr() {
  [ ! -s "$OUTS/$1.err" ] || { echo "$1: stderr: $(head -c 200 "$OUTS/$1.err")" >&2; return 1; }
}

SORTED='in_order 100 "" OUT.BIN data.bin && no_runs'

# A terminal: the line, then the summary; the result as always.
case_run P01 "$SETUP" on_tty '$FM $P7 -fdata.bin -l100 -tout.bin' 0 ANY "tty_shows P01 && $SORTED"
# -S, or TOLBRIKE_PROGRESS=0, keeps the terminal as quiet as ever.
case_run P02 "$SETUP" on_tty '$FM $P7 -fdata.bin -l100 -tout.bin -s' 0 "" "$SORTED"
case_run P03 "$SETUP" 'on_tty env TOLBRIKE_PROGRESS=0' '$FM $P7 -fdata.bin -l100 -tout.bin' 0 "" "$SORTED"
# Not a terminal: nothing on either stream.
case_run P04 "$SETUP" '' '$FM $P7 -fdata.bin -l100 -tout.bin' 0 "" "no_stderr P04 && $SORTED"
# TOLBRIKE_PROGRESS=1 logs each phase to a file, even with -S, and
# standard output stays empty.
case_run P05 "$SETUP" 'env TOLBRIKE_PROGRESS=1' '$FM $P7 -fdata.bin -l100 -tout.bin -s' 0 "" \
  "log_shows P05 && $SORTED"
# A result copied across file systems shows the copy's own progress.
case_run P06 "$SETUP"' && on_shm' 'env TOLBRIKE_PROGRESS=1' '$TB -fdata.bin -l100 -t$shm/out.bin' 0 "" \
  'grep -q "^tolbrike: placing: $P7_RECORDS of $P7_RECORDS records, 100%" $OUTS/P06.err &&
   in_order 100 "" $shm/OUT.BIN data.bin && no_runs'
# A value that is neither 0 nor 1 is named, and the sort goes on.
case_run P07 "$SETUP" 'env TOLBRIKE_PROGRESS=yes' '$FM $P7 -fdata.bin -l100 -tout.bin' 0 "" \
  '[ "$(cat $OUTS/P07.err)" = "tolbrike: TOLBRIKE_PROGRESS=yes is not 0 or 1; showing no progress" ] && '"$SORTED"

# -S silences the warning, as every message after the command line.
case_run P11 "$SETUP" 'env TOLBRIKE_PROGRESS=yes' '$FM $P7 -fdata.bin -l100 -tout.bin -s' 0 "" "no_stderr P11 && $SORTED"
# A terminal paused with Ctrl-S (flow control) before the sort starts:
# the line's frames are dropped, never waited for, so the sort goes on to
# place its result while the terminal stays paused (PAUSED_DONE, then
# Ctrl-Q lets the summary out), and a stop signal ends it at once, its
# runs removed (PAUSED_TERM). Guards against drawing that holds the lock
# every phase waits for while its write waits for the terminal.
# paused WHAT COMMAND...: runs COMMAND on a pseudo-terminal paused as it
# starts; with done, waits for OUT.BIN and resumes the terminal; with
# term, sends SIGTERM once the first run is made. Gives the command's
# status, or 124 when it did not come.
paused() {
  python3 - "$@" <<'PY'
import glob, os, pty, signal, sys, time
what, command = sys.argv[1], sys.argv[2:]
master, slave = pty.openpty()
os.write(master, b"\x13")  # Ctrl-S: the terminal's output stops
pid = os.fork()
if pid == 0:
    os.setsid()
    for fd in (0, 1, 2):
        os.dup2(slave, fd)
    os.execvp(command[0], command)
os.close(slave)
def ended(seconds):
    limit = time.time() + seconds
    while time.time() < limit:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    return None
if what == "term":
    limit = time.time() + 120
    while not glob.glob("TOLBRIKE.*") and time.time() < limit:
        time.sleep(0.002)
    os.kill(pid, signal.SIGTERM)
    code = ended(30)
else:
    limit = time.time() + 120
    while not os.path.exists("OUT.BIN") and time.time() < limit and ended(0.1) is None:
        pass
    placed = os.path.exists("OUT.BIN")
    os.write(master, b"\x11")  # Ctrl-Q: the terminal goes on
    os.set_blocking(master, False)
    code = None
    limit = time.time() + 30
    while code is None and time.time() < limit:
        try:
            os.read(master, 65536)
        except OSError:
            pass
        code = ended(0.1)
    if not placed:
        code = 124
if code is None:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    code = 124
sys.exit(code if code >= 0 else 128 - code)
PY
}
case_run P12 "$SETUP" 'paused done' '$FM $P7 -fdata.bin -l100 -tout.bin' 0 "" "$SORTED"
case_run P13 'records data.bin 100 $((P7_RECORDS * 20))' 'paused term' '$FM $P7 -fdata.bin -l100 -tout.bin' 143 "" \
  '[ ! -e OUT.BIN ] && no_runs && unchanged'

# The value is named only by a sort that would show progress: one that
# ends before its plan (here a missing input) says no more than its
# message and the system's reason for it.
case_run P10 "$SETUP" 'env TOLBRIKE_PROGRESS=yes' '$FM $P7 -fmissing.bin -l100' 3 "Cannot open input file.
" '[ "$(cat "$OUTS/P10.err")" = "tolbrike: MISSING.BIN: No such file or directory" ]'

# A message on the terminal is never run into the line: the line is
# cleared first, and a sort that failed is not summed up. Here the result
# cannot be copied onto a target across file systems whose name holds a
# blank (status 7).
NOT_PLACED=" Tolbrike - Error occurred while renaming files."
case_run P08 "$SETUP"' && on_shm' on_tty '$FM $P7 -fdata.bin -l100 "-t$shm/a b.bin"' 7 ANY \
  'grep -aqF "${ESC}[K$NOT_PLACED" $OUTS/P08.out && ! grep -aq "merge levels, " $OUTS/P08.out'
# A stop signal clears the line on its way out.
case_run P09 "$SETUP" 'on_tty strace -f -qq -o /dev/null -e trace=openat -e inject=openat:signal=SIGTERM -P TOLBRIKE.003' \
  '$FM $P7 -fdata.bin -l100 -tout.bin' 143 ANY \
  '[ "$(tail -c 4 $OUTS/P09.out)" = "${CR}${ESC}[K" ] && no_runs'

finish
