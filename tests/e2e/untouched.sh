#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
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

# Each case runs among the decoys, sorts with status 0 and prints nothing;
# nothing but the names it gives to unchanged may differ afterwards (so no
# run is left either).

# in place over several passes: only the input changes; its hard link
# keeps the records as they were, for the result is a new file
case_run U01 decoys '' '$FM $P7 -fdata.bin -l100' 0 "" \
  'unchanged data.bin && in_order 100 "" data.bin $(kept data.bin) && same_bytes hard.bin $(kept data.bin)'
# onto a new target: only the target appears
case_run U02 decoys '' '$FM $P7 -fdata.bin -l100 -tout.bin' 0 "" \
  'unchanged OUT.BIN && in_order 100 "" OUT.BIN data.bin'
# onto an existing target: only the target changes
case_run U03 'decoys && records OUT.BIN 100 5' '' '$FM $P7 -fdata.bin -l100 -A0,4 -tout.bin' 0 "" \
  'unchanged OUT.BIN && in_order 100 -A0,4 OUT.BIN data.bin'
# a link left at a run's name is removed, never written through
case_run U04 'decoys && records victim.bin 100 5 && ln -s victim.bin TOLBRIKE.001' '' \
  'env TOLBRIKE_KEEP_RUNS=0 $FM $P7 -fdata.bin -l100' 0 "" \
  'unchanged data.bin TOLBRIKE.001 && [ ! -e TOLBRIKE.001 ] && [ ! -L TOLBRIKE.001 ] &&
   in_order 100 "" data.bin $(kept data.bin)'
# runs in another directory that holds files of its own: they stay as well
case_run U05 'decoys && mkdir runs && records runs/notes.txt 20 2 -t && records runs/TOLBRIKE.999 10 1' '' \
  '$FM $P7 -fdata.bin -l100 -tsub\\out.bin -mruns' 0 "" 'unchanged sub/OUT.BIN && in_order 100 "" sub/OUT.BIN data.bin'
# the machine's own memory report, one pass, in place
case_run U06 decoys '' '$TB -fdata.bin -l100 -D10,3' 0 "" \
  'unchanged data.bin && in_order 100 -D10,3 data.bin $(kept data.bin)'

finish
