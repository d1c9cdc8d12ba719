#!/usr/bin/env bash
# Tests a sort stopped by a signal: each one that would end it (SIGINT,
# SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2,
# SIGXCPU) before the result is placed removes its run files, leaves the
# input and the target as they were and ends with 128 plus the signal;
# during the placement the signal waits, so that the target is never left
# without the records. A signal the sort was started with ignored stays
# ignored, and SIGPIPE never ends it. strace sends each signal at a chosen
# system call, so no timing is involved.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_strace

# Seven passes of 90 records in 3 blocks for 600 records of 100 bytes:
# runs 0 to 6, merged into runs 7 to 12.
P7=14100

# signalled ID SIGNAL CALL FILE: sorts data.bin onto OUT.BIN under strace,
# which sends SIGNAL to the sort when it makes the system call CALL on FILE.
signalled() {
  local id=$1 signal=$2 call=$3 file=$4
  run "$id" strace -f -qq -o "$OUTS/$id.trace" -e trace="$call" -e inject="$call:signal=$signal" \
    -P "$file" "$FM" "$P7" -fdata.bin -l100 -tout.bin
}

# stop_case ID SIGNAL NUMBER [RUN]: the signal arrives as RUN (run 3 of
# the passes unless given) is being made.
stop_case() {
  local id=$1 signal=$2 number=$3 made=${4:-TOLBRIKE.003}
  case_dir "$id"
  records data.bin 100 600
  records OUT.BIN 100 4
  take_snapshot
  signalled "$id" "$signal" openat "$made"
  expect_status "$id" $((128 + number))
  expect_stdout "$id" ""
  unchanged || fail "$id" "runs left, or the input or the target changed"
  # The run was made, so those before it were too; all of them are gone.
  grep -q "\"$made\", O_WRONLY|O_CREAT.* = [0-9]" "$OUTS/$id.trace" ||
    fail "$id" "the signal did not come as $made was made"
  cd "$SCRATCH"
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
# the signal arrives as a merge step makes its output run
stop_case I04 SIGTERM 15 TOLBRIKE.009

# A signal as the result is renamed onto the target waits for the rename
# and the end of the sort: the target holds every record, no run is left.
case_dir I05
records data.bin 100 600
records OUT.BIN 100 4
take_snapshot
signalled I05 SIGTERM rename TOLBRIKE.012
expect_status I05 0
expect_stdout I05 ""
{ unchanged OUT.BIN && in_order 100 "" OUT.BIN data.bin; } || fail I05 "the placement was cut short"
cd "$SCRATCH"

# The same for SIGQUIT, whose default action would dump core.
case_dir I13
records data.bin 100 600
records OUT.BIN 100 4
take_snapshot
signalled I13 SIGQUIT rename TOLBRIKE.012
expect_status I13 0
{ unchanged OUT.BIN && in_order 100 "" OUT.BIN data.bin; } || fail I13 "the placement was cut short"
cd "$SCRATCH"

# Started with SIGHUP ignored (as nohup starts a command), the sort is not
# stopped by a hangup: it finishes.
# Guards against catching every stop signal regardless.
case_dir I14
records data.bin 100 600
records OUT.BIN 100 4
run I14 bash -c 'trap "" HUP && exec "$@"' _ strace -f -qq -o "$OUTS/I14.trace" -e trace=openat \
  -e inject=openat:signal=SIGHUP -P TOLBRIKE.003 "$FM" "$P7" -fdata.bin -l100 -tout.bin
expect_status I14 0
in_order 100 "" OUT.BIN data.bin || fail I14 "the sort under an ignored hangup did not finish"
cd "$SCRATCH"

# A sort that ends with status 7 while the reader of its messages has gone
# away still ends with 7: SIGPIPE does not end it (as 141, which a script
# would read as "stopped, nothing changed"). Standard output is a FIFO
# with no reader left.
case_dir I15
records data.bin 100 600
take_snapshot
mkfifo "$OUTS/I15.pipe"
exec {reader}<>"$OUTS/I15.pipe"
exec {writer}>"$OUTS/I15.pipe"
exec {reader}<&-
checks=$((checks + 1))
set +e
strace -f -qq -o /dev/null -e trace=rename -e inject=rename:error=EACCES "$FM" 1000000 -fdata.bin -l100 >&$writer
status=$?
set -e
exec {writer}>&-
expect_status I15 7
unchanged TOLBRIKE.000 || fail I15 "the input was changed"
in_order 100 "" TOLBRIKE.000 data.bin || fail I15 "the records are not in run 0"
cd "$SCRATCH"

finish
