# SPDX-License-Identifier: MIT
# bench/lib/plan.sh: tolbrike's memory plan, as build/tolbrike-plan gives it
# from the test model. The harness asks it what plan a free-memory report
# makes for a file, and what report the program would make now.

# plan_of F N: the plan and merge schedule of N records of 100 bytes under
# a free-memory report of F bytes, as build/tolbrike-plan gives them, into
# the array P: budget, recs_blk, mem_recs, blocks, passes, fan_in,
# merge_steps, levels (the merges the last run went through) and rewrites
# (records written by the merge per record of the input). P[refused] holds
# the program's message when it would stop with status 2.
declare -A P
plan_of() {
  local out name value status=0
  P=()
  out=$("$build/tolbrike-plan" "$1" "$RECORD" "$2") || status=$?
  case $status in
  0) while read -r name value; do P[$name]=$value; done <<<"$out" ;;
  1) P[refused]=${out#refused } ;;
  *) die "tolbrike-plan $1 $RECORD $2 failed (status $status)" ;;
  esac
}

# The free-memory report the program makes now, from the program's own
# platform layer.
free_report_now() {
  "$build/tolbrike-plan" --report-now
}
