#!/usr/bin/env bash
# Tests that a sort changes nothing but its target: every other file of the
# directory, however like the input, the target or a run its name is, keeps
# its content, bits and time, whether the input is sorted in place or onto
# a separate target, and with the runs in the same directory or another.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

# decoys: files around the input that a careless sort might touch.
decoys() {
  records data.bin 100 600 -a 6
  records notes.txt 50 3 -t
  cp data.bin data.bin.bak
  cp data.bin DATA
  records Data.bin.old 100 2
  mkdir sub
  records sub/data.bin 100 20
  records TOLBRIKE.TXT 10 1
  records TOLBRIKE.1A 10 1
  records tolbrike.00x 10 1
  records TOLBRIKE.999 10 1
  ln -s data.bin link.bin
  ln data.bin hard.bin
}

# untouched_case ID SETUP COMMAND CHANGED AFTER: in a fresh directory with
# the decoys and SETUP, runs COMMAND, which must sort with status 0 and
# print nothing; nothing but the names CHANGED may differ afterwards (so no
# run is left either), and AFTER must hold.
untouched_case() {
  local id=$1 setup=$2 command=$3 changed=$4 after=$5
  case_dir "$id"
  decoys
  eval "$setup"
  take_snapshot
  eval "run $id $command"
  expect_status "$id" 0
  expect_stdout "$id" ""
  # shellcheck disable=SC2086
  if ! unchanged $changed; then fail "$id" "a file other than $changed changed"; fi
  if ! eval "$after"; then fail "$id" "after the run: $after"; fi
  cd "$SCRATCH"
}

# Seven passes of 90 records in 3 blocks for the 600 records of data.bin.
P7=14100

# in place over several passes: only the input changes; its hard link
# keeps the records as they were, for the result is a new file
untouched_case U01 '' '$FM $P7 -fdata.bin -l100' data.bin \
  'in_order 100 "" data.bin $(kept data.bin) && same_bytes hard.bin $(kept data.bin)'
# onto a new target: only the target appears
untouched_case U02 '' '$FM $P7 -fdata.bin -l100 -tout.bin' OUT.BIN \
  'in_order 100 "" OUT.BIN data.bin'
# onto an existing target: only the target changes
untouched_case U03 'records OUT.BIN 100 5' '$FM $P7 -fdata.bin -l100 -A0,4 -tout.bin' OUT.BIN \
  'in_order 100 -A0,4 OUT.BIN data.bin'
# a link left at a run's name is removed, never written through
untouched_case U04 'records victim.bin 100 5 && ln -s victim.bin TOLBRIKE.001' '$FM $P7 -fdata.bin -l100' \
  "data.bin TOLBRIKE.001" '[ ! -e TOLBRIKE.001 ] && [ ! -L TOLBRIKE.001 ] && in_order 100 "" data.bin $(kept data.bin)'
# runs in another directory that holds files of its own: they stay as well
untouched_case U05 'mkdir runs && records runs/notes.txt 20 2 -t && records runs/TOLBRIKE.999 10 1' \
  '$FM $P7 -fdata.bin -l100 -tsub\\out.bin -mruns' sub/OUT.BIN \
  'in_order 100 "" sub/OUT.BIN data.bin'
# the machine's own memory report, one pass, in place
untouched_case U06 '' '$TB -fdata.bin -l100 -D10,3' data.bin \
  'in_order 100 -D10,3 data.bin $(kept data.bin)'

finish
