#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests a sort stopped by a signal: each one that would end it (SIGINT,
# SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2,
# SIGXCPU, SIGPWR, SIGIO, SIGSTKFLT, SIGSYS and the real-time signals)
# before the result is placed removes its run files, leaves the
# input and the target as they were and ends with 128 plus the signal;
# during the placement the signal waits, so that the target is never left
# without the records. A signal the sort was started with ignored stays
# ignored, and SIGPIPE never ends it. strace sends each signal at a chosen
# system call, so no timing is involved.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_strace
# The cases act on the runs of the passes as they are made: every pass
# writes its run, which a mapped input's first passes would otherwise keep
# in memory where they can (random.sh and mapped.sh try that).
export TOLBRIKE_KEEP_RUNS=0

# made_as RUN: the traced sort was signalled as it made RUN (so the runs
# before it were made too).
made_as() {
  grep -q "\"$1\", O_WRONLY|O_CREAT.* = [0-9]" "$OUTS/$CASE.trace" ||
    { echo "$CASE: the signal did not come as $1 was made" >&2 && return 1; }
}

# stop_case ID SIGNAL NUMBER [RUN]: the signal arrives as RUN (run 3 of
# the passes unless given) is being made, in a sort of data.bin onto an
# existing OUT.BIN: it is stopped silently with 128 plus NUMBER, its runs
# removed, the one being made included, the input and target as they were.
stop_case() {
  local made=${4:-TOLBRIKE.003}
  case_run "$1" 'records data.bin 100 $P7_RECORDS && records OUT.BIN 100 4' "sent $2 openat $made" \
    '$FM $P7 -fdata.bin -l100 -tout.bin' $((128 + $3)) "" "unchanged && made_as $made"
}

# each stop signal removes the runs made so far, the one being made
# included, and reports itself
stop_case I01 SIGINT 2
stop_case I02 SIGTERM 15
stop_case I03 SIGHUP 1
# Guards against catching only the first three: the default action of
# each of these ends the process with its runs left behind.
stop_case I06 SIGQUIT 3
stop_case I07 SIGALRM 14
stop_case I08 SIGVTALRM 26
stop_case I09 SIGPROF 27
stop_case I10 SIGUSR1 10
stop_case I11 SIGUSR2 12
stop_case I12 SIGXCPU 24
# Guards against a list of signals in place of the system's: these end a
# process by default too.
# (strace numbers the real-time signals from the kernel's first, 32; the
# C library keeps 32 and 33 for its threads, so its SIGRTMIN is 34.)
stop_case I20 SIGPWR 30
stop_case I21 SIGIO 29
stop_case I22 SIGSTKFLT 16
stop_case I23 SIGSYS 31
stop_case I24 34 34
stop_case I25 64 64
# the signal arrives as a merge step makes its output run
stop_case I04 SIGTERM 15 $P7_MERGE_RUN

# A signal as the result is renamed onto the target waits for the rename
# and the end of the sort: the target holds every record, no run is left.
case_run I05 'records data.bin 100 $P7_RECORDS && records OUT.BIN 100 4' 'sent SIGTERM renameat $P7_RESULT' \
  '$FM $P7 -fdata.bin -l100 -tout.bin' 0 "" 'unchanged OUT.BIN && in_order 100 "" OUT.BIN data.bin'
# The same for SIGQUIT, whose default action would dump core.
case_run I13 'records data.bin 100 $P7_RECORDS && records OUT.BIN 100 4' 'sent SIGQUIT renameat $P7_RESULT' \
  '$FM $P7 -fdata.bin -l100 -tout.bin' 0 ANY 'unchanged OUT.BIN && in_order 100 "" OUT.BIN data.bin'

# hangup_ignored COMMAND...: runs COMMAND with SIGHUP ignored, as nohup
# starts a command.
hangup_ignored() {
  (
    trap '' HUP
    "$@"
  )
}

# Started with SIGHUP ignored, the sort is not stopped by a hangup: it
# finishes.
# Guards against catching every stop signal regardless.
case_run I14 'records data.bin 100 $P7_RECORDS && records OUT.BIN 100 4' 'hangup_ignored sent SIGHUP openat TOLBRIKE.003' \
  '$FM $P7 -fdata.bin -l100 -tout.bin' 0 ANY 'in_order 100 "" OUT.BIN data.bin'

# reader_gone COMMAND...: runs COMMAND with its standard output a FIFO
# whose reader has gone away.
reader_gone() {
  local pipe=$OUTS/$CASE.pipe reader writer status
  mkfifo "$pipe"
  exec {reader}<>"$pipe"
  exec {writer}>"$pipe"
  exec {reader}<&-
  "$@" >&$writer
  status=$?
  exec {writer}>&-
  return $status
}

# A sort that ends with status 7 while the reader of its messages has gone
# away still ends with 7: SIGPIPE does not end it (as 141, which a script
# would read as "stopped, nothing changed").
case_run I15 'records data.bin 100 $P7_RECORDS' \
  'reader_gone strace -f -qq -o /dev/null -e trace=renameat -e inject=renameat:error=EACCES' \
  '$FM $ONE -fdata.bin -l100' 7 "" 'unchanged TOLBRIKE.000 && in_order 100 "" TOLBRIKE.000 data.bin'

finish
