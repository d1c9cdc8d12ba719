#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests that a sort on several threads fails as the sort of one thread does.
# The fault matrix walks every call of the sort on one thread; here a sample
# of its faults strikes the calls the threads make instead (a read at a
# place in the input or in a run, a write at a place in a run, made by any
# of the threads) and the same fault strikes the sort of one thread at the
# same point: both must end with the same status, the same message, the
# same files left behind and the input (or target) as it was. A stop signal
# sent while the threads write must remove every run, as it does for one.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
need_strace
# The pairs strike the reads and writes of the input and the runs: the
# sort reads its records, and so reads its runs into its blocks, every
# pass writing its run (TOLBRIKE_MAP=0). The pairs of the mapped input's
# merge, which maps its runs and writes its output at places on threads,
# follow the others.
export TOLBRIKE_MAP=0

# The full fan-in shape of lib.sh: 18 passes of 17 blocks, each pass and
# each merge step cut into slices; the input is sorted in place or onto an
# existing target.
SETUP='"$TOLBRIKE_GEN" -s 7 $F16_RECORDS data.bin && cp data.bin "$KEEP/$CASE/data.bin" &&
  echo old >old.bin && cp old.bin "$KEEP/$CASE/old.bin"'

# left_behind: the names in the case's directory, with the size of each run
# left and whether data.bin and old.bin are what they were.
left_behind() {
  find . -mindepth 1 -printf '%f\n' | sort | tr '\n' ' '
  cmp -s data.bin "$(kept data.bin)" && echo -n "input-kept "
  cmp -s old.bin "$(kept old.bin)" && echo -n "target-kept "
  echo
}

# fault_pair ID MODE FILE WHEN ERRNO ONE_CALL MANY_CALL STATUS MESSAGE: the
# sort (MODE inplace or target) made to fail with ERRNO at call WHEN of
# ONE_CALL on FILE on one thread, and of MANY_CALL on 8 threads; the status
# must be STATUS and the message MESSAGE in both, the records safe, and
# what is left behind the same. PAIR_ENV, when set, is the environment of
# both sorts besides the threads.
fault_pair() {
  local id=$1 mode=$2 file=$3 when=$4 errno=$5 one=$6 many=$7 want_status=$8 want_out=$9
  local args="-fdata.bin -l100" target=data.bin threads call map=${PAIR_ENV:-}
  [ "$mode" = inplace ] || args+=" -told.bin" target=old.bin
  for threads in 1 8; do
    call=$one
    ((threads == 1)) || call=$many
    case_run "$id.t$threads" "$SETUP" \
      "env TOLBRIKE_THREADS=$threads $map strace -f -qq -o \$OUTS/$id.t$threads.trace -e trace=$call -e inject=$call:error=$errno:when=$when -P \$PWD/$file" \
      "\$FM $F16 $args" "$want_status" "$want_out" \
      "grep -q 'E[A-Z]* (.*) (INJECTED)' \$OUTS/$id.t$threads.trace && records_safe 100 data.bin $target \$(kept data.bin) \$(kept old.bin) && left_behind >\$OUTS/$id.t$threads.left"
  done
  if ! cmp -s "$OUTS/$id.t1.left" "$OUTS/$id.t8.left"; then
    fail "$id" "one thread left [$(cat "$OUTS/$id.t1.left")], eight [$(cat "$OUTS/$id.t8.left")]"
  fi
}

NO_READ="Cannot read from data file.
"
NO_MREAD="Merge - Cannot read from data file.
"
SORT_FAILED="Could not write data to temporary sort files.  Aborting sort.
"
MERGE_FAILED="Could not write data to temporary merge files.  Aborting sort.
"

# id   mode     file          when errno  one   many     status message
# the input, in the first pass (strace counts WHEN by thread, and the
# threads of a pass are new: a second read is one of the first pass's)
fault_pair X01 inplace data.bin 1 EIO read pread64 5 "$NO_READ"
fault_pair X02 target data.bin 2 EIO read pread64 5 "$NO_READ"
# a pass's run, on a full disk and past the file-size limit
fault_pair X03 inplace TOLBRIKE.003 1 ENOSPC write pwrite64 4 "$SORT_FAILED"
fault_pair X04 target TOLBRIKE.017 1 EFBIG write pwrite64 4 "$SORT_FAILED"
# the runs of the first merge step, read
fault_pair X05 inplace TOLBRIKE.000 1 EIO read pread64 5 "$NO_MREAD"
fault_pair X06 target TOLBRIKE.015 2 EIO read pread64 5 "$NO_MREAD"
# the merge steps' outputs: the first step's, and the result
fault_pair X07 inplace TOLBRIKE.018 2 ENOSPC write pwrite64 4 "$MERGE_FAILED"
fault_pair X08 target TOLBRIKE.019 2 ENOSPC write pwrite64 4 "$MERGE_FAILED"
# The merge of a mapped input maps its runs, and writes its output through
# the stream on one thread and at places on eight: the first step's output,
# every pass having written its run; and the result, the first five passes
# having kept theirs in memory, which the failure leaves no trace of.
PAIR_ENV="TOLBRIKE_MAP=1 TOLBRIKE_KEEP_RUNS=0" fault_pair X09 inplace TOLBRIKE.018 2 ENOSPC write pwrite64 4 "$MERGE_FAILED"
PAIR_ENV="TOLBRIKE_MAP=1 TOLBRIKE_KEEP_RUNS=1" fault_pair X10 target TOLBRIKE.019 2 ENOSPC write pwrite64 4 "$MERGE_FAILED"

# stopped_while_writing CALL FILE COMMAND...: runs COMMAND under strace,
# which stops it (SIGSTOP) as each of its threads makes its first CALL on
# FILE. At the first stop SIGTERM is sent to the process, which is then let
# go on again and again until it ends.
stopped_while_writing() {
  local call=$1 file=$2 tracer sorter process try status
  shift 2
  for try in 1 2 3; do
    strace -f -qq -o "$OUTS/$CASE.trace" -e trace="$call" -e inject="$call:signal=SIGSTOP:when=1" \
      -P "$file" "$@" 2>"$OUTS/$CASE.strace" &
    tracer=$!
    if sorter=$(stopped_at "$OUTS/$CASE.trace" "$call("); then
      process=$(awk '/^Tgid:/ { print $2 }' "/proc/$sorter/status")
      kill -TERM "$process"
      while kill -CONT "$process" 2>/dev/null; do sleep 0.02; done
    else
      echo "$CASE: the sort never stopped at $call on $file" >&2
    fi
    status=0
    wait "$tracer" || status=$?
    # strace itself may lose a thread of the group it stopped (its
    # PTRACE_LISTEN fails with EIO) and let the sort go on untraced: such a
    # try says nothing of the sort, and is made again from the start.
    if ((try < 3)) && grep -q 'ptrace(PTRACE_LISTEN' "$OUTS/$CASE.strace"; then
      cp "$KEEP/$CASE/data.bin" data.bin
      rm -f TOLBRIKE.*
      continue
    fi
    cat "$OUTS/$CASE.strace" >&2
    return "$status"
  done
}

# stop_pair ID FILE CALL_ONE CALL_MANY: the sort stopped as it writes FILE,
# on one thread and on 8, and sent SIGTERM: it ends with 143, every run
# removed, the input as it was.
stop_pair() {
  local id=$1 file=$2 one=$3 many=$4 threads call
  for threads in 1 8; do
    call=$one
    ((threads == 1)) || call=$many
    case_run "$id.t$threads" "$SETUP" "stopped_while_writing $call \$PWD/$file" \
      "env TOLBRIKE_THREADS=$threads \$FM $F16 -fdata.bin -l100" 143 "" \
      "no_runs && cmp -s data.bin \$(kept data.bin)"
  done
}
stop_pair Y01 TOLBRIKE.004 write pwrite64
stop_pair Y02 TOLBRIKE.018 write pwrite64

# The thread count: the CPUs the process may run on, unless TOLBRIKE_THREADS
# says otherwise; a value that is no count is named on standard error, and
# the sort goes on as if it were not there. Slices show as writes at places.
at_places() {
  strace -f -qq -e trace=pwrite64 -o "$OUTS/$CASE.trace" "$@"
}
threaded() { grep -q 'pwrite64(' "$OUTS/$CASE.trace"; }
one_thread() { ! threaded; }
sorted_here() { sorted_copy 100 data.bin "$(kept data.bin)"; }
row_threads() {
  case_run "$1" "$SETUP" "$2" "$3 \$FM $F16 -fdata.bin -l100" 0 "" "sorted_here && $4"
}
row_threads Z01 "at_places taskset -c 0" "" one_thread
row_threads Z02 "at_places taskset -c 0-2" "" threaded
row_threads Z03 "at_places taskset -c 0" "env TOLBRIKE_THREADS=4" threaded
row_threads Z04 "at_places taskset -c 0-3" "env TOLBRIKE_THREADS=1" one_thread
row_threads Z05 "at_places" "env TOLBRIKE_THREADS=abc" \
  "threaded && grep -q 'TOLBRIKE_THREADS=abc is not a number from 1 to 256' \$OUTS/Z05.err"
row_threads Z06 "at_places taskset -c 0" "env TOLBRIKE_THREADS=0" \
  "one_thread && grep -q 'TOLBRIKE_THREADS=0 is not a number' \$OUTS/Z06.err"
# -S silences the warning as it silences every message after the command line
case_run Z07 "$SETUP" "" "env TOLBRIKE_THREADS=abc \$FM $F16 -fdata.bin -l100 -s" 0 "" \
  "sorted_here && [ ! -s \$OUTS/Z07.err ]"

finish
