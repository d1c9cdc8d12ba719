#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests sorts run at the same time with one merge directory, where their
# runs carry the same names: 2 and then 8 sorts of different inputs,
# started together, in place and onto separate targets, the directory
# named the same way by all or in a different way by each. Every sort
# must end with status 0 and the right result, and no run file may stay.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

# 30000 records of 100 bytes with a report for 900 of them: 34 passes of
# 900 records, 33 merge steps, each sort making runs 0 to 66.
COUNT=30000
REPORT=$("$TOLBRIKE_PLAN" --report-for 100 900)

# together ID COUNT KIND MERGE...: in a fresh directory, COUNT sorts at
# once, sort k (from 1) of sK/data.bin, a random input of its own. KIND
# is inplace, target (onto sK/OUT.BIN, made new) or mixed (odd ones in
# place, even ones onto a target). The shared merge directory is runs/;
# sort k names it with the k-th of the MERGE spellings given (the last
# one for the rest), relative to sK. A spelling "-" means no -M: then
# every input lies in the case directory itself, which is the merge
# directory of all.
together() {
  local id=$1 count=$2 kind=$3
  shift 3
  local spellings=("$@") k pids=() dirs=() merge args input target
  case_dir "$id"
  mkdir runs
  for ((k = 1; k <= count; k++)); do
    merge=${spellings[$((k <= ${#spellings[@]} ? k - 1 : ${#spellings[@]} - 1))]}
    if [ "$merge" = - ]; then dirs+=(.) && target=OUT$k.BIN && input=data$k.bin; else
      mkdir "s$k" && dirs+=("s$k") && target=OUT.BIN && input=data.bin; fi
    records "${dirs[-1]}/$input" 100 "$COUNT" -s "$((${id//[!0-9]/} * 100 + k))"
    args=(-f"$input" -l100)
    [ "$merge" = - ] || args+=(-m"$merge")
    if [ "$kind" = target ] || { [ "$kind" = mixed ] && ((k % 2 == 0)); }; then args+=(-t"$target"); fi
    # Each waits for the word to go, so that all start at once.
    (cd "${dirs[-1]}" && while [ ! -e "$SCRATCH/$id/go" ]; do sleep 0.005; done &&
      exec "$FM" "$REPORT" "${args[@]}" >"$OUTS/$id.$k.out" 2>&1) &
    pids+=($!)
  done
  touch go
  for ((k = 1; k <= count; k++)); do
    checks=$((checks + 1))
    set +e
    wait "${pids[$((k - 1))]}"
    status=$?
    set -e
    local dir=${dirs[$((k - 1))]} result
    input=data.bin
    [ "$dir" != . ] || input=data$k.bin
    result=$input
    if [ "$kind" = target ] || { [ "$kind" = mixed ] && ((k % 2 == 0)); }; then
      result=OUT.BIN
      [ "$dir" != . ] || result=OUT$k.BIN
      same_bytes "$dir/$input" "$(kept "$dir/$input")" || fail "$id.$k" "the input was changed"
    fi
    [ "$status" = 0 ] || fail "$id.$k" "status $status: $(head -c 300 "$OUTS/$id.$k.out")"
    [ ! -s "$OUTS/$id.$k.out" ] || fail "$id.$k" "printed: $(head -c 300 "$OUTS/$id.$k.out")"
    in_order 100 "" "$dir/$result" "$(kept "$dir/$input")" || fail "$id.$k" "the result is wrong"
  done
  no_runs runs || fail "$id" "runs left in the merge directory"
  no_runs . || fail "$id" "runs left in the case directory"
  cd "$SCRATCH"
}

# two sorts in place, one merge directory
together C01 2 inplace ../runs
# two sorts onto new targets
together C02 2 target ../runs
# eight in place
together C03 8 inplace ../runs
# eight onto new targets
together C04 8 target ../runs
# eight side by side in one directory without -M: it is the merge
# directory of all, and holds every input and target too
together C05 8 mixed -
# eight naming the one directory eight ways: relative, with backslashes,
# a drive, upper case, absolute, a detour; the lock is on the directory,
# however it is named
together C06 8 mixed ../runs '..\runs\' 'C:..\RUNS' ../RUNS/ "$SCRATCH/C06/runs" "D:$(dos_path "$SCRATCH")\\C06\\RUNS" \
  ../s1/../runs ./../runs/.

finish
