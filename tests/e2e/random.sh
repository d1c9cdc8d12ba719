#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests whole sorts of random records through tolbrike-freemem, whose fixed
# free-memory report forces the memory plan: one pass or many, 3 blocks or
# more than 50, fan-ins from 2 to 16, more than 16, 256 and 1000 runs. Each
# result must be in order and hold the input's records, and be byte for
# byte the model's, equal records in the order the sort must leave them;
# the run files made must be exactly those of the plan, none may be left,
# and nothing but the target may change.
#
# SWEEP_SEEDS=N adds N sorts of random shape (length, count, memory, keys,
# alphabet, target, input mapped or read) after the fixed table, for a
# long run by hand.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_strace

# sort_case ID LENGTH COUNT BUDGET "KEYS" "RANDREC OPTIONS" MODE BLOCKS PASSES:
# sorts COUNT random records of LENGTH bytes with a memory budget of BUDGET
# bytes and the key switches KEYS. MODE is "inplace", "target" (-T), "merge"
# (runs in a subdirectory with -M) or "both". BLOCKS and PASSES are the plan
# the row means to force; the row is wrong if the budget does not give it.
sort_case() {
  local id=$1 length=$2 count=$3 budget=$4 keys=$5 options=$6 mode=$7 blocks=$8 passes=$9
  local report
  report=$(report_for_budget "$length" "$budget")
  plan "$report" "$length" "$count"
  if [ "$blocks" != - ] && { [ "$PLAN" != ok ] || [ "$BLOCKS" != "$blocks" ] || [ "$PASSES" != "$passes" ]; }; then
    checks=$((checks + 1))
    fail "$id" "the row's budget plans $PLAN, $BLOCKS blocks, $PASSES passes, not $blocks and $passes"
    return
  fi
  local seed=${id%%.*}
  sort_and_check "$id" "$length" "$count" "$report" "$keys" "$mode" \
    "records data.bin $length $count -s ${seed//[!0-9]/} $options"
}

# The wrapper of the sorts, what goes before the program, the thread
# count a row asks for ("": whatever the machine gives), and whether the
# input may be mapped and its passes keep their runs in memory (what
# RUN_ENV asks of TOLBRIKE_MAP and TOLBRIKE_KEEP_RUNS).
WRAP=tracing RUN_ENV="" THREADS="" MAP=1 KEEP=1

# What the sorts were: fewer than two records, a plan refused, sorted (and
# of those, merged), and the most passes of one sort.
shapes_small=0 shapes_refused=0 shapes_sorted=0 shapes_merged=0 most_passes=0

# sort_and_check ID LENGTH COUNT REPORT "KEYS" MODE SETUP: sorts data.bin,
# which the shell words SETUP make, in a case of its own, and checks
# everything about the outcome: fewer than two records are left as they
# are (a separate target a copy), a plan that cannot work is refused with
# status 2, and any other sort is as planned (sorted_as_planned). A case
# that passed needs no post-mortem, and some are large: its files go.
sort_and_check() {
  local id=$1 length=$2 count=$3 report=$4 keys=$5 mode=$6 setup=$7
  local args="-fdata.bin -l$length" result=data.bin runs=. want_status=0 want_out="" after
  local before=$failures
  case $mode in
  target | both) args+=" -tout.bin" result=OUT.BIN ;;
  esac
  case $mode in
  merge | both) setup+=" && mkdir runs" args+=" -mruns" runs=runs ;;
  esac
  ((count < 2)) || plan "$report" "$length" "$count"
  if ((count < 2)); then
    # Fewer than two records: nothing to sort; a separate target is a copy.
    after=unchanged
    [ "$result" = data.bin ] || after="unchanged OUT.BIN && same_bytes OUT.BIN data.bin"
    shapes_small=$((shapes_small + 1))
  elif [ "$PLAN" = refused ]; then
    want_status=2 want_out=ANY after=unchanged
    shapes_refused=$((shapes_refused + 1))
  else
    shapes_sorted=$((shapes_sorted + 1))
    ((PASSES == 1)) || shapes_merged=$((shapes_merged + 1))
    ((PASSES <= most_passes)) || most_passes=$PASSES
    # A mapped input's passes keep their runs where the budget has room:
    # the sort writes the runs the model lists, else every run of the plan.
    local want
    want=$(seq -s ' ' 0 "$LAST_RUN")' '
    if ((MAP && KEEP && length >= 16)); then want=${WRITTEN# }; fi
    after="sorted_as_planned $length '$keys' $result $runs $report '$want'"
  fi
  [ -z "$THREADS" ] || after+=" && threaded_as_asked $THREADS $PASSES && mapped_as_asked $MAP $length"
  case_run "$id" "$setup" "$WRAP" "$RUN_ENV \$FM $report $args $keys" "$want_status" "$want_out" "$after"
  if ((failures == before)); then rm -rf "${SCRATCH:?}/$id" "${KEEP:?}/$id"; fi
}

# sorted_as_planned LENGTH "KEYS" RESULT RUNS REPORT "WANT": the traced
# sort of data.bin made the runs WANT (the passes' and one a merge step
# that wrote its run, in order, each followed by a blank) and left none in
# RUNS or here; RESULT is the input in order, byte for byte the model's;
# nothing but RESULT changed.
sorted_as_planned() {
  local length=$1 keys=$2 result=$3 runs=$4 report=$5 want=$6 ok=true made
  made=$(created_runs "$CASE" | tr '\n' ' ')
  if [ "$made" != "$want" ]; then
    echo "$CASE: made $(wc -w <<<"$made") runs, ending [$(tail -c 40 <<<"$made")]; expected [$(tail -c 40 <<<"$want")]" >&2
    ok=false
  fi
  # shellcheck disable=SC2086
  in_order "$length" "$keys" "$result" "$(kept data.bin)" || ok=false
  as_modelled "$report" "$length" "$keys" "$result" "$(kept data.bin)" || ok=false
  no_runs "$runs" || ok=false
  no_runs || ok=false
  if [ "$result" = data.bin ]; then
    unchanged data.bin || ok=false
  else
    { unchanged OUT.BIN && same_bytes data.bin "$(kept data.bin)"; } || ok=false
  fi
  $ok || echo "$CASE: wrong result (L=$length F=$report keys='$keys' result=$result runs=$runs)" >&2
  $ok
}

# threads_tracing COMMAND...: tracing, with the writes at places in files,
# which only the threads make, and the mappings of files.
threads_tracing() {
  strace -f -qq --seccomp-bpf -y -e trace=openat,pwrite64,mmap -o "$OUTS/$CASE.trace" "$@"
}

# mapped_as_asked MAP LENGTH: the input was mapped where TOLBRIKE_MAP=MAP
# and records of LENGTH bytes allow it, and only there.
mapped_as_asked() {
  local map=$1 length=$2 mapped=false
  grep -q 'mmap(.*<[^>]*/data\.bin>' "$OUTS/$CASE.trace" && mapped=true
  if [ "$map" = 1 ] && ((length >= 16)); then
    $mapped || { echo "$CASE: the input was not mapped" >&2; return 1; }
  else
    ! $mapped || { echo "$CASE: the input was mapped" >&2; return 1; }
  fi
}

# threaded_as_asked THREADS PASSES: with one thread no run was written at
# places; with more, the first run made was (a pass's, or where the passes
# kept theirs in memory, a merge step's), and so was the result of the
# merge (the last run made), if there were passes to merge.
threaded_as_asked() {
  local threads=$1 passes=$2 first last
  first=$(created_runs "$CASE" | head -1)
  last=$(created_runs "$CASE" | tail -1)
  if ((threads == 1)); then
    ! grep -q 'pwrite64(' "$OUTS/$CASE.trace" || { echo "$CASE: one thread wrote at places" >&2; return 1; }
    return 0
  fi
  grep -q "pwrite64([0-9]*<[^>]*/TOLBRIKE\.0*$first>" "$OUTS/$CASE.trace" ||
    { echo "$CASE: $threads threads, but the first run was written by one" >&2; return 1; }
  ((passes == 1)) || grep -q "pwrite64([0-9]*<[^>]*/TOLBRIKE\.0*$last>" "$OUTS/$CASE.trace" ||
    { echo "$CASE: $threads threads, but the last merge step ran on one" >&2; return 1; }
}

# thread_case ID LENGTH COUNT BUDGET "KEYS" "RANDREC OPTIONS" MODE: the sort
# of sort_case, at 1, 2, 3 and 8 threads, with the input mapped and with
# its records read, and mapped with every run written: each byte for byte
# the model's.
thread_case() {
  local threads map keep
  for way in "1 1" "0 1" "1 0"; do
    read -r map keep <<<"$way"
    for threads in 1 2 3 8; do
      WRAP=threads_tracing RUN_ENV="env TOLBRIKE_THREADS=$threads TOLBRIKE_MAP=$map TOLBRIKE_KEEP_RUNS=$keep" \
        THREADS=$threads MAP=$map KEEP=$keep sort_case "$1.t$threads.m$map.k$keep" "$2" "$3" "$4" "$5" "$6" "$7" - -
    done
  done
}

# One 32501-byte record fills a block, so a budget of 17 records gives the
# 17 blocks of a fan-in of 16 with the least data.
BIG=32501
# id   length count  budget        keys            randrec  mode    blocks passes
# two one-byte records: the smallest sort there is
sort_case R01 1 2 1000 "" "" inplace 1 1
# one-byte records in one pass over four 65000-record blocks
sort_case R02 1 200000 200000 "" "" target 4 1
# two passes; the fourth block holds a single record
sort_case R03 1 200000 100000 "" "-a 3" inplace 4 2
# three runs at fan-in 3: the one-record last block is an input buffer
sort_case R04 1 300000 100000 "" "" merge 4 3
# the worked plan of 7-byte records: blocks of 42, 42, 42 and 2
sort_case R05 7 500 900 "-A0,3" "-a 3" both 4 4
# the worked plan of 100-byte records, a descending key, fan-in 2
sort_case R06 100 20 900 "-D10,20" "" target 3 3
# the overview's example: 700 records of 500 bytes, two keys
sort_case R07 500 700 140000 "-A10,20 -D0,4" "-a 4" merge 3 3
# a budget one byte short of 140000: blocks of a third of it
sort_case R08 500 700 139999 "-A10,20 -D0,4" "-a 4" both 3 3
# two full blocks are enough when one pass holds everything
sort_case R09 500 260 140000 "" "" inplace 2 1
# two blocks, the second short
sort_case R10 500 200 140000 "-D499,1" "-a 2" target 2 1
# 18 runs at fan-in 2, records of 3 bytes from 8 values: whole-record ties
sort_case R11 3 160 27 "" "-a 2" inplace 3 18
# 16 runs: one step of the full fan-in of 16
sort_case R12 $BIG 272 $((17 * BIG)) "-A0,4" "" target 17 16
# 17 runs: a second step merges run 16 with the first step's output
sort_case R13 $BIG 273 $((17 * BIG)) "-D0,2" "-a 4" merge 17 17
# 256 runs: two levels of 16
sort_case R14 $BIG 4352 $((17 * BIG)) "-A100,8" "-a 16" inplace 17 256
# 257 runs: three levels
sort_case R15 $BIG 4353 $((17 * BIG)) "-A100,8 -D0,3" "-a 16" both 17 257
# 300 runs at fan-in 4, five one-record blocks
sort_case R16 1000 1500 5999 "-D10,5 -A0,3" "-a 3" target 5 300
# 1001 runs at fan-in 2: run names of four digits, up to TOLBRIKE.2000
sort_case R17 1 9009 9 "" "" inplace 3 1001
# 50 blocks: the run writer's last plan that scans the heads
sort_case R18 1000 3250 3250000 "-A0,12" "-a 2" inplace 50 1
# 51 blocks: the selection tree, keys longer than its 8-byte prefix
sort_case R19 1000 3251 3251000 "-A0,12" "-a 2" target 51 1
# 62 blocks, a descending key first and a prefix cut inside a key
sort_case R20 100 40000 4000000 "-D3,2 -A20,9 -A0,1" "-a 4" inplace 62 1
# 55 blocks of one-byte records: a prefix of one byte
sort_case R21 1 3575000 3575000 "" "" target 55 1
# 51 blocks and four passes of records drawn from 50: equal whole records
sort_case R22 100 100000 3300000 "-D0,100" "-d 50" merge 51 4
# short records over many blocks, where the run writer's list of records
# would not fit the memory left (one tournament over all blocks), and
# where it does (a tournament in two levels): the same order either way
sort_case R33 8 1000000 6000000 "-A0,2 -D4,1" "-a 3" target 93 2
sort_case R34 8 1000000 20000000 "-A0,2 -D4,1" "-a 3" inplace 124 1
# 60 blocks and three passes, a 20-byte key over two byte values
sort_case R23 300 30000 $((12745 * 300)) "-A5,20" "-a 2" both 60 3
# the last pass ends exactly at the end of a block and of the passes
sort_case R24 10 270 900 "" "-a 2" inplace 3 3
# a last pass of a single record
sort_case R25 10 271 900 "" "-a 2" target 3 4
# one pass that leaves the last block short
sort_case R26 10 89 900 "" "" inplace 3 1
# 40 keys, one a byte, ascending and descending in turn
KEYS40=$(for b in $(seq 0 39); do if ((b % 2)); then echo -n "-D$b,1 "; else echo -n "-A$b,1 "; fi; done)
sort_case R27 40 200 400 "$KEYS40" "-a 3" inplace 4 20
# a key on the last byte of the record
sort_case R28 333 1000 33300 "-A332,1 -D0,1" "-a 5" target 4 10
# a key repeated in the other direction never decides
sort_case R29 257 2000 $((50 * 257)) "-A2,3 -D2,3 -A0,2" "-a 3" merge 4 40
# two-byte records, whole and descending, from 16 values
sort_case R30 2 5000 300 "-D0,2" "-a 4" inplace 3 34
# the longest records: 32767 bytes, one a block, fan-in 4
sort_case R31 32767 23 $((5 * 32767)) "-A32760,7" "-a 4" target 5 5
# fan-in 3 with four blocks and five runs: runs 0-2, then 3-5
sort_case R32 100 50 1000 "-A0,1" "-a 2" inplace 4 5

# The same sorts on several threads: inputs of megabytes, so that every
# pass and merge step is cut into slices (many blocks, many passes, fan-ins
# of 4 to 16, keys of few values, whole records repeated).
# id   length count  budget        keys            randrec  mode
# 13 passes at fan-in 5, keys of 8 values
thread_case T01 100 50000 400000 "-A0,3" "-a 2" both
# whole records of 10 bytes over two letters: every record many times
thread_case T02 10 600000 300000 "" "-a 2" inplace
# seven passes, a descending key before an ascending one
thread_case T03 37 200000 1200000 "-D5,4 -A0,2" "-a 3" target
# 17 passes at fan-in 9, two levels, records drawn from 20
thread_case T04 100 100000 600000 "-A0,10" "-d 20" merge
# 18 passes at the full fan-in of 16, then a second step
thread_case T05 1000 20000 $((17 * 65000)) "-A0,4" "-a 2" inplace
# one pass of 154 blocks: the run writer's tree in two levels, in slices
thread_case T06 100 100000 10000000 "-A0,2 -D50,8" "-a 2" target

# The sample generator's records are text lines: sorted whole, over several
# passes, they must be exactly what sort(1) makes of them.
case_run G01 '"$TOLBRIKE_GEN" -s 11 100000 data.bin && LC_ALL=C sort data.bin >"$KEEP/G01/expected"' '' \
  '$FM 1505100 -fdata.bin -l100' 0 ANY 'same_bytes data.bin "$KEEP/G01/expected" && no_runs'
# sample records with 50 keys only, sorted on the key: equal keys in the
# order the sort must leave them
case_run G02 '"$TOLBRIKE_GEN" -s 12 -k 50 100000 data.bin && cp data.bin "$KEEP/G02/data.bin"' '' \
  '$FM 1505100 -fdata.bin -l100 -a0,10' 0 ANY \
  'in_order 100 -A0,10 data.bin "$(kept data.bin)" && as_modelled 1505100 100 -A0,10 data.bin "$(kept data.bin)" &&
   no_runs'
# the program itself, with the machine's real memory report
case_run G03 '"$TOLBRIKE_GEN" -s 13 200000 data.bin && LC_ALL=C sort data.bin >"$KEEP/G03/expected"' '' \
  '$TB -fdata.bin -l100 -tsorted.dat' 0 "" 'same_bytes SORTED.DAT "$KEEP/G03/expected" && no_runs'

# The sweep: sorts of random shape, each drawn from its seed.
sweep_case() {
  local seed=$1 length count budget keys="" nkeys k start len options mode
  RANDOM=$seed
  case $((RANDOM % 3)) in
  0) length=$((1 + RANDOM % 8)) ;;
  1) length=$((1 + RANDOM % 40)) ;;
  *) length=$((1 + RANDOM % 400)) ;;
  esac
  case $((RANDOM % 8)) in
  0) count=$((RANDOM % 3)) ;;
  *) count=$((2 + RANDOM % 3000)) ;;
  esac
  # A budget of some records a pass, at times a little more, at times all,
  # at times too little for three blocks of one record.
  case $((RANDOM % 10)) in
  0 | 1) budget=$(((count + 1) * length + RANDOM % 200000)) ;;
  2) budget=$((RANDOM % (3 * length) - 100)) ;;
  *) budget=$(((1 + RANDOM % (count + 2)) * length + RANDOM % length)) ;;
  esac
  nkeys=$((RANDOM % 4))
  for ((k = 0; k < nkeys; k++)); do
    start=$((RANDOM % length))
    len=$((1 + RANDOM % (length - start)))
    if ((RANDOM % 2)); then keys+="-A$start,$len "; else keys+="-D$start,$len "; fi
  done
  case $((RANDOM % 5)) in
  0) options="-a 2" ;;
  1) options="-a 3" ;;
  2) options="-d $((1 + RANDOM % 20))" ;;
  3) options="-a 16" ;;
  *) options="" ;;
  esac
  local modes=(inplace target merge both)
  mode=${modes[RANDOM % 4]}
  # Drawn last, so that each seed keeps the shape it always had: one sort
  # in four reads its records where it could map them.
  local map=1
  ((RANDOM % 4)) || map=0
  RUN_ENV="env TOLBRIKE_MAP=$map" MAP=$map sort_and_check "W$seed" "$length" "$count" \
    "$(report_for_budget "$length" "$budget")" "$keys" "$mode" "records data.bin $length $count -s $seed $options"
  rm -rf "${SCRATCH:?}/W$seed" "$KEEP/W$seed" "$OUTS/W$seed".*
}

if [ -n "${SWEEP_SEEDS:-}" ]; then
  shapes_small=0 shapes_refused=0 shapes_sorted=0 shapes_merged=0 most_passes=0
  for seed in $(seq 1 "$SWEEP_SEEDS"); do sweep_case "$seed"; done
  echo "sweep of $SWEEP_SEEDS: $shapes_sorted sorted ($shapes_merged merged, at most $most_passes passes)," \
    "$shapes_refused plans refused, $shapes_small of fewer than two records"
fi

finish
