#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# crash.sh: the crash-state test. Each case runs a real sort under strace,
# following every thread and every rank, and hands its system calls to
# states.py, which builds every state a power cut after any call could
# leave on the disk, under two models of what a file system keeps, and
# checks the programs' promise in each: the input only read, the target's
# name holding the whole old file or the whole flushed result, a parts
# manifest naming a complete set, and the result there in every state once
# the program has ended with status 0. Every case also sorts right.
# The cases' shell words are evaluated later by case_run, in the case's
# own directory, so the $ in them stay unexpanded here; $status is set by
# lib.sh's run.
# shellcheck disable=SC2016,SC2034,SC2154
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../e2e/lib.sh"
need_strace
command -v python3 >/dev/null || { echo "python3 is missing: states.py needs it" >&2; exit 1; }
STATES=(python3 "$HERE/states.py")
TRACE_SET=$("${STATES[@]}" calls)
other_fs_scratch SHM

# crashing COMMAND...: notes the work directories (the case's, and $shm
# when the case made one), then runs COMMAND under strace.
crashing() {
  "${STATES[@]}" snapshot "$PWD" ${shm:+"$shm"} >"$OUTS/$CASE.before"
  strace -f -y -qq --seccomp-bpf -o "$OUTS/$CASE.trace" -e trace="$TRACE_SET" "$@"
}

total_cases=0
declare -A total_states total_failing
# holds ARGS...: every crash state of the case's trace keeps the promise
# about the names ARGS give (--target, --input, --parts); prints and adds
# up the counts, and shows the failing states.
holds() {
  local out=$OUTS/$CASE.states rc=0 model states failing line
  "${STATES[@]}" check "$OUTS/$CASE.trace" --before "$OUTS/$CASE.before" --cwd "$PWD" --status "$status" \
    --events "$@" >"$out" || rc=$?
  total_cases=$((total_cases + 1))
  line="crash $CASE:"
  while read -r _ model states failing; do
    total_states[$model]=$((${total_states[$model]:-0} + states))
    total_failing[$model]=$((${total_failing[$model]:-0} + failing))
    line="$line $model $states states, $failing failing;"
  done < <(grep '^STATES ' "$out")
  echo "${line%;}"
  if ((rc != 0)); then
    grep -v -e '^STATES ' -e '^event ' "$out" >&2 || true
    return 1
  fi
}

# traced CALL: the case made CALL, successfully, on its work files: the
# way of placing it is there to test.
traced() {
  grep -Eq "^event [0-9]+: line [0-9]+: [0-9]+ $1\(" "$OUTS/$CASE.states" ||
    { echo "$CASE: the sort made no $1 on its files" >&2; return 1; }
}

# sorted_as LENGTH RESULT: RESULT holds the kept input in order, equal
# records as they came (whole records are the key, so any right sort).
sorted_as() {
  "$MODEL" stable -L"$1" "$(kept data.bin)" "$OUTS/$CASE.stable" && same_bytes "$OUTS/$CASE.stable" "$2"
}

# crash ID SETUP COMMAND NAMES AFTER: a case: SETUP, COMMAND traced and
# ending with status 0, every crash state right for the names NAMES
# (states.py's options), and the shell words AFTER true.
crash() {
  shm=
  case_run "$1" "$2" crashing "$3" 0 ANY "holds $4 && $5"
}

NEW='--target OUT.BIN --input data.bin'
crash C01 'records data.bin 100 3000' '$FM $ONE -fdata.bin -l100' '--target data.bin' 'sorted_as 100 data.bin'
crash C02 'records data.bin 100 3000' '$FM $(free_for 100 300) -fdata.bin -l100' '--target data.bin' \
  'sorted_as 100 data.bin'
crash C03 'records data.bin 100 3000' '$FM 95100 -fdata.bin -l100 -tout.bin' "$NEW" \
  'sorted_as 100 OUT.BIN && same_bytes data.bin $(kept data.bin)'
crash C04 'records data.bin 100 3000 && records OUT.BIN 100 50' '$FM 95100 -fdata.bin -l100 -tout.bin' "$NEW" \
  'sorted_as 100 OUT.BIN && same_bytes data.bin $(kept data.bin)'
# the run writer and the merge on four threads, each slice by pwrite into
# a run given its blocks at once, as long as it will be
crash C05 'records data.bin 100 40000' 'env TOLBRIKE_THREADS=4 $FM $(free_for 100 12000) -fdata.bin -l100 -tout.bin' \
  "$NEW" 'sorted_as 100 OUT.BIN && traced fallocate && traced pwrite64'
# the result run is moved from the merge directory beside the target
crash C06 'records data.bin 100 3000 && mkdir runs' '$FM 95100 -fdata.bin -l100 -Mruns' '--target data.bin' \
  'sorted_as 100 data.bin && traced renameat2'
# across file systems the result is copied: runs on /dev/shm, then a target there
crash C07 'on_shm && records data.bin 100 3000' '$FM 95100 -fdata.bin -l100 -M$shm' '--target data.bin' \
  'sorted_as 100 data.bin && traced linkat'
crash C07T 'on_shm && records data.bin 100 3000' '$FM 95100 -fdata.bin -l100 -t$shm/out.bin' \
  '--target $shm/OUT.BIN --input data.bin' 'sorted_as 100 $shm/OUT.BIN && traced linkat'
# one record: the input itself is copied
crash C08 'records data.bin 100 1' '$TB -fdata.bin -l100 -tout.bin' "$NEW" 'sorted_as 100 OUT.BIN && traced linkat'

if [ -n "${TOLBRIKE_CLUSTER:-}" ]; then
  . "$HERE/../e2e/cluster_lib.sh"
  MPI=(mpirun --oversubscribe -np 2)
  # parts_sorted: the parts the manifest names, in order, are the input sorted.
  parts_sorted() {
    # shellcheck disable=SC2046
    cat $(parts_of parts) >"$OUTS/$CASE.joined" && sorted_as 20 "$OUTS/$CASE.joined"
  }
  EARLIER='records old.bin 20 2000 && mkdir parts && "${MPI[@]}" $CL -fold.bin -l20 --parts parts >/dev/null'
  crash C09 'records data.bin 20 3000' '"${MPI[@]}" $CL -fdata.bin -l20 -tout.bin' "$NEW" 'sorted_as 20 OUT.BIN'
  crash C09E 'records data.bin 20 3000 && records OUT.BIN 20 10' '"${MPI[@]}" $CL -fdata.bin -l20 -tout.bin' "$NEW" \
    'sorted_as 20 OUT.BIN'
  crash C10 'records data.bin 20 3000 && mkdir parts' '"${MPI[@]}" $CL -fdata.bin -l20 --parts parts' \
    '--parts parts --input data.bin' 'parts_sorted'
  crash C10E "$EARLIER"' && records data.bin 20 3000' '"${MPI[@]}" $CL -fdata.bin -l20 --parts parts' \
    '--parts parts --input data.bin' 'parts_sorted'
else
  echo "crash: tolbrike-cluster was not built; its cases are left out"
fi

summary="crash: $total_cases cases"
for model in ext4 weak; do
  summary="$summary; $model: ${total_states[$model]:-0} states, ${total_failing[$model]:-0} failing"
done
echo "$summary"
finish
