#!/usr/bin/env bash
# Tests a sort stopped by SIGINT, SIGTERM or SIGHUP: before the result is
# placed it removes its run files, leaves the input and the target as they
# were and ends with 128 plus the signal; during the placement the signal
# waits, so that the target is never left without the records. strace
# sends each signal at a chosen system call, so no timing is involved.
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

finish
