#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests the progress line and the summary on standard error: drawn on a
# terminal (a pseudo-terminal made by script(1)), with blanks where the
# terminal is dumb, and cleared at the end,
# one line a phase for logs with TOLBRIKE_PROGRESS=1, and nothing at all
# where standard error is not a terminal, with -S, or with
# TOLBRIKE_PROGRESS=0. Whatever is shown, the result is the same.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
need_strace
other_fs_scratch SHM
# The terminal of these cases knows ESC [ K, whatever the one the tests
# were started from, unless a case names another.
export TERM=xterm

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
# The figures of a frame: records done of the phase's, in groups of three
# digits; the share of the whole sort; the time since it began; the time
# left; the rate.
COUNT='[0-9]{1,3}(,[0-9]{3})*'
FIGURES="$COUNT of $COUNT records, [0-9]+%, [0-9]+:[0-9]{2} elapsed, ([0-9:]+|--:--) left, [0-9]+ MB/s"

# tty_shows ID: the terminal showed the line at least once, cleared it,
# and then wrote the summary over it, the last line.
tty_shows() {
  local out=$OUTS/$1.out last
  # The first line is drawn as the drawing thread starts, which on a busy
  # machine may be as late as the merge (whose first level writes 540 of
  # the records) or the placement.
  grep -aqE "tolbrike: ((pass [1-7] of 7|merge level [1-3] of 3): $FIGURES|placing the result: [0-9]+:[0-9]{2} elapsed)" "$out" ||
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
# A result copied across file systems shows the copy's own progress, and
# the copy is part of the whole from the start: the share grows phase by
# phase, the last merge level ends short of 100%, and the copy brings it
# there. Guards against a share that falls when the copy starts.
# shares ID: the per cents of the frames or lines of ID's output and error
# output, in order, one a line.
shares() {
  cat "$OUTS/$1.out" "$OUTS/$1.err" | tr '\r' '\n' | sed -n 's/^tolbrike: [^:]*: .* records, \([0-9]*\)%, .*/\1/p'
}
# never_falls ID: the shares of ID never fall, and the last is 100.
never_falls() {
  local got
  got=$(shares "$1" | tr '\n' ' ')
  shares "$1" | awk 'NR > 1 && $1 < last { bad = 1 } { last = $1 } END { exit bad || last != 100 }' ||
    { echo "$1: the shares shown: $got" >&2; return 1; }
}
case_run P06 "$SETUP"' && on_shm' 'env TOLBRIKE_PROGRESS=1' '$FM $P7 -fdata.bin -l100 -t$shm/out.bin' 0 "" \
  'grep -q "^tolbrike: placing: $P7_RECORDS of $P7_RECORDS records, 100%" $OUTS/P06.err &&
   grep -qE "^tolbrike: merge level 3 of 3: $P7_RECORDS of $P7_RECORDS records, ([0-9]|[1-8][0-9])%" $OUTS/P06.err &&
   never_falls P06 && in_order 100 "" $shm/OUT.BIN data.bin && no_runs'
# The same on a terminal, with each read of the copy held up half a
# second, so that frames are drawn while it is under way: 30000 records in
# 3 passes, copied a megabyte at a time. In a log, the counts of records
# in groups of three digits.
BIG='records data.bin 100 30000'
BIG_REPORT=$(free_for 100 10000)
case_run P14 "$BIG"' && on_shm' \
  'on_tty strace -f -qq -o /dev/null -e trace=pread64 -e inject=pread64:delay_exit=500000 -P $PWD/TOLBRIKE.003' \
  '$FM $BIG_REPORT -fdata.bin -l100 -t$shm/out.bin' 0 ANY \
  'grep -aqE "tolbrike: placing: $COUNT of 30,000 records, ([0-9]|[1-9][0-9])%" $OUTS/P14.out &&
   never_falls P14 && in_order 100 "" $shm/OUT.BIN data.bin && no_runs'
case_run P15 "$BIG" 'env TOLBRIKE_PROGRESS=1' '$FM $BIG_REPORT -fdata.bin -l100 -tout.bin' 0 "" \
  'grep -qE "^tolbrike: pass 1 of 3: 10,000 of 30,000 records, [0-9]+%, [0-9]+:[0-9]{2} elapsed, " $OUTS/P15.err &&
   grep -qE "^tolbrike: merge level 1 of 1: 30,000 of 30,000 records, 100%, [0-9]+:[0-9]{2} elapsed, 0:00 left, " $OUTS/P15.err &&
   in_order 100 "" OUT.BIN data.bin && no_runs'
# A terminal that cannot erase the rest of a line (TERM=dumb, or no TERM)
# gets no escape sequence: each frame is drawn over the one before, after
# a carriage return, with blanks where the old one was longer, and the
# line is cleared with blanks before the summary.
dumb_shows() {
  local out=$OUTS/$1.out last
  ! grep -aq "$ESC" "$out" || { echo "$1: an escape sequence: $(grep -ao "$ESC.." "$out" | head -1 | od -c)" >&2; return 1; }
  grep -aqE "tolbrike: ((pass [1-7] of 7|merge level [1-3] of 3): $FIGURES|placing the result: [0-9]+:[0-9]{2} elapsed)" "$out" ||
    { echo "$1: no progress line: $(head -c 300 "$out" | od -c | head -5)" >&2; return 1; }
  last=$(tail -n 1 "$out")
  [[ "$last" =~ ${CR}\ +${CR}${SUMMARY}${CR}$ ]] ||
    { echo "$1: the last line is not the blanked line and the summary: $(printf '%q' "$last")" >&2; return 1; }
}
case_run P16 "$SETUP" 'on_tty env TERM=dumb' '$FM $P7 -fdata.bin -l100 -tout.bin' 0 ANY "dumb_shows P16 && $SORTED"
case_run P17 "$SETUP" 'on_tty env -u TERM' '$FM $P7 -fdata.bin -l100 -tout.bin' 0 ANY "dumb_shows P17 && $SORTED"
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
# term, sends SIGTERM once the first run is made; with placed, sends
# SIGTERM once OUT.BIN is placed, the terminal still paused. Gives the
# command's status, or 124 when it did not come.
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
elif what == "placed":
    limit = time.time() + 120
    while not os.path.exists("OUT.BIN") and time.time() < limit and ended(0.1) is None:
        pass
    os.kill(pid, signal.SIGTERM)
    code = ended(30)
    os.write(master, b"\x11")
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
# Once the result is placed, the last writes to the paused terminal (the
# summary) wait with the stop signals let in: SIGTERM ends the sort at
# once, with the placement's status 0. Guards against a sort that only
# SIGKILL or Ctrl-Q can end.
case_run P18 "$SETUP" 'paused placed' '$FM $P7 -fdata.bin -l100 -tout.bin' 0 "" "$SORTED && no_runs"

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
  'env TOLBRIKE_KEEP_RUNS=0 $FM $P7 -fdata.bin -l100 -tout.bin' 143 ANY \
  '[ "$(tail -c 4 $OUTS/P09.out)" = "${CR}${ESC}[K" ] && no_runs'

finish
