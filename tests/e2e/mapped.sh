#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests the two ways the passes take the input's records: mapped and
# sorted where they lie, or read into the program's own blocks. Which way
# a sort goes must follow from the input and TOLBRIKE_MAP alone, and both
# give the same bytes; a mapped input that cannot be mapped is read
# instead; one that shrinks while it is mapped, in whatever phase and on
# whatever thread a vanished page is touched, ends the sort as a changed
# input (status 5, no run left, the target as it was), never with a crash.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_strace

sample() {
  "$TOLBRIKE_GEN" -s 5 "$1" data.bin
  cp -p data.bin "$(kept data.bin)"
  LC_ALL=C sort data.bin >"$KEEP/$CASE/expected"
}

# traced COMMAND...: the calls that map or read the input, noted in
# $OUTS/CASE.trace.
traced() {
  strace -f -qq -o "$OUTS/$CASE.trace" -e trace=mmap,read,pread64 -P data.bin -P "$PWD/data.bin" "$@"
}

# took WAY: the traced sort mapped the input and read none of its records
# (mapped), or read them and never mapped it (read).
took() {
  local maps reads
  maps=$(grep -c '^[0-9]* *mmap(.* = 0x' "$OUTS/$CASE.trace" || true)
  reads=$(grep -cE '^[0-9]* *(read|pread64)\(.* = [1-9][0-9]*$' "$OUTS/$CASE.trace" || true)
  case $1 in
  mapped) ((maps == 1 && reads == 0)) ;;
  read) ((maps == 0 && reads > 0)) ;;
  esac || { echo "$CASE: expected the input $1: $maps mappings, $reads reads" >&2; return 1; }
}

# A report that holds the 3 MB of these inputs in one pass.
ALL=10000000

# Which way, and the same bytes either way: a whole-record sort of one
# pass and of 34 passes, on one thread and on eight.
# id, TOLBRIKE_MAP, threads, free-memory report, the way it must take
for way in "M01 1 1 $ALL mapped" "M02 0 1 $ALL read" "M03 1 8 $ALL mapped" "M04 0 8 $ALL read" \
  "M05 1 1 95100 mapped" "M06 1 8 95100 mapped" "M07 0 8 95100 read"; do
  read -r id map threads report expect <<<"$way"
  case_run "$id" 'sample 30000' traced \
    "env TOLBRIKE_MAP=$map TOLBRIKE_THREADS=$threads \$FM $report -fdata.bin -l100 -tout.bin" 0 "" \
    "same_bytes OUT.BIN \"\$KEEP/$id/expected\" && no_runs && took $expect"
done
# records shorter than an entry are read, whatever TOLBRIKE_MAP says
case_run M08 'records data.bin 15 5000 -s 3 && cp data.bin "$(kept data.bin)"' traced \
  '$FM $ONE -fdata.bin -l15 -A0,3' 0 "" \
  'in_order 15 -A0,3 data.bin "$(kept data.bin)" && as_modelled $ONE 15 -A0,3 data.bin "$(kept data.bin)" && took read'

# An input the system will not map is read: the mmap fails as on a file
# system that refuses it, and the result is the same.
case_run M09 'sample 30000' \
  "strace -f -qq -o \$OUTS/M09.trace -e trace=mmap,read,pread64 -e inject=mmap:error=ENODEV -P data.bin -P \$PWD/data.bin" \
  'env TOLBRIKE_THREADS=8 $FM $ALL -fdata.bin -l100 -tout.bin' 0 "" \
  "same_bytes OUT.BIN \"\$KEEP/M09/expected\" && no_runs && grep -q 'ENODEV (.*) (INJECTED)' \$OUTS/M09.trace &&
   grep -qE '(read|pread64)\\(.* = [1-9][0-9]*\$' \$OUTS/M09.trace"

# The input shrinks under the mapping, cut while the sort is stopped as it
# makes a run. The target, an older file, must stay as it was.
CHANGED="Input file data.bin changed while it was sorted.
"
# shrink_case ID THREADS RUN BYTES REPORT: the sort of report REPORT on
# THREADS threads, stopped as it makes RUN, the input cut to BYTES.
shrink_case() {
  local id=$1 threads=$2 run=$3 left=$4
  case_run "$id" 'sample 30000 && records OUT.BIN 100 2' "paused $run 'truncate -s $left data.bin'" \
    "env TOLBRIKE_THREADS=$threads \$FM $5 -fdata.bin -l100 -tout.bin" 5 "$CHANGED" \
    'same_bytes OUT.BIN "$(kept OUT.BIN)" && no_runs'
}
# one pass (all of it in the blocks): the run writer touches whole pages
# that are gone, on one thread and on eight
shrink_case S01 1 TOLBRIKE.000 1048576 $ALL
shrink_case S02 8 TOLBRIKE.000 1048576 $ALL
# half a record less: the last page is still there, nothing faults, and
# only the input's length tells
shrink_case S03 8 TOLBRIKE.000 2999950 $ALL
# 34 passes, cut inside the sixth as its run is made: that run's writer
# faults, and the five runs written before are removed
shrink_case S04 1 TOLBRIKE.005 500000 95100
shrink_case S05 8 TOLBRIKE.005 500000 95100
# cut to nothing
shrink_case S06 8 TOLBRIKE.000 0 $ALL

# cut_and_written COMMAND...: COMMAND under strace, stopped as it makes the
# run TOLBRIKE.005, while the input is cut to nothing, and again as it
# closes that run, while the input is written again to its old length
# with other records: the pages the run's writer touched were gone, the
# input's length is what it was. Ends with COMMAND's status.
cut_and_written() {
  local tracer sorter
  strace -f -qq -o "$OUTS/$CASE.trace" -e trace=openat,close -e inject=openat:signal=SIGSTOP:when=1 \
    -e inject=close:signal=SIGSTOP:when=1 -P TOLBRIKE.005 -P "$PWD/TOLBRIKE.005" "$@" &
  tracer=$!
  if sorter=$(stopped_at "$OUTS/$CASE.trace" "openat("); then
    truncate -s 0 data.bin
    kill -CONT "$sorter"
    if sorter=$(stopped_at "$OUTS/$CASE.trace" "close("); then
      "$TOLBRIKE_GEN" -s 9 30000 data.bin
      kill -CONT "$sorter"
    else
      echo "$CASE: the sort never stopped as it closed the run" >&2
    fi
  else
    echo "$CASE: the sort never stopped as it made the run" >&2
  fi
  wait "$tracer"
}
# A changed input all the same: status 5, no run left, the target as it was.
case_run S07 'sample 30000 && records OUT.BIN 100 2' cut_and_written \
  'env TOLBRIKE_THREADS=8 $FM 95100 -fdata.bin -l100 -tout.bin' 5 "$CHANGED" \
  'same_bytes OUT.BIN "$(kept OUT.BIN)" && no_runs'

# Runs kept in memory: six passes of a report of 600000 bytes keep their
# blocks of entries in place of runs, and the merge writes the result,
# TOLBRIKE.006, from the records where they lie in the input. A cut made as
# it begins ends the sort as a changed input, on one thread and on eight,
# with no run left and the target as it was.
KEPT6=600000
plan "$KEPT6" 100 30000
[ "$KEPT" = 6 ] && [ "$WRITTEN" = " 6 " ] || fail K00 "the report of $KEPT6 bytes keeps $KEPT passes, writes [$WRITTEN]"
shrink_case K01 1 TOLBRIKE.006 1000000 $KEPT6
shrink_case K02 8 TOLBRIKE.006 1000000 $KEPT6
# The merge maps its runs: a run cut short as the first step begins (every
# pass writing its run) ends the sort as a read of it that fails, every run
# left where it was, the target untouched.
NO_MREAD="Merge - Cannot read from data file.
"
case_run K03 'sample 30000 && records OUT.BIN 100 2' "paused TOLBRIKE.034 'truncate -s 50000 TOLBRIKE.000'" \
  'env TOLBRIKE_THREADS=8 TOLBRIKE_KEEP_RUNS=0 $FM 95100 -fdata.bin -l100 -tout.bin' 5 "$NO_MREAD" \
  'same_bytes OUT.BIN "$(kept OUT.BIN)" && [ -e TOLBRIKE.000 ] && [ -e TOLBRIKE.033 ] && [ -e TOLBRIKE.034 ]'

finish
