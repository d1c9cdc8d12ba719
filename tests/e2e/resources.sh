#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests a sort under the limits a user sets on its resources: open files
# (ulimit -n), memory (ulimit -d) and threads. What the sort will need of
# the first two is known before the first pass, so a limit it cannot live
# with is refused then, with its own message, and nothing is written; never
# a failure after every pass, nor a crash. Threads it cannot have it does
# without, and says so.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_strace
other_fs_scratch SHM
CR=$'\r'

# limited "OPTION VALUE..." COMMAND...: runs COMMAND under the ulimit of
# each OPTION and VALUE in turn ("-n 21", or "-Sn 21 -Hn 4096").
limited() {
  local limits=$1
  shift
  bash -c 'read -ra l <<<"$0"
    for ((k = 0; k < ${#l[@]}; k += 2)); do ulimit "${l[k]}" "${l[k + 1]}" || exit 125; done
    exec "$@"' "$limits" "$@"
}

# The full fan-in (F16): a first merge step of 16 runs has 17 run files
# open at once besides the input's and the lock's.

# Open files. Guards against finding out at the first merge step, with
# every pass written and left behind.
# a hard limit too low for the merge: refused before the first pass
case_run R01 'records data.bin 100 $F16_RECORDS' 'limited "-n 21"' '$FM $F16 -fdata.bin -l100' 3 \
  "Not enough files may be open: the sort needs 17 more at once, and the limit (ulimit -n) is 21.
" unchanged
# only the soft limit is low: the sort raises it and sorts
case_run R02 'records data.bin 100 $F16_RECORDS' 'limited "-Sn 21 -Hn 4096"' '$FM $F16 -fdata.bin -l100 -tout.bin' 0 "" \
  'unchanged OUT.BIN && in_order 100 "" OUT.BIN data.bin && no_runs'

# Memory. The program's own tables are taken at run time and the memory
# report holds back what the platform needs, so a data limit too tight to
# sort gets the memory message, in place or onto a new target (whose name
# is looked up before the first pass, not at the end). Guards against a
# crash before main, an input that cannot be opened, and a target that
# cannot be found at the end, all for want of memory.
NO_MEMORY="Not enough free memory to sort.
"
if [ -n "${TOLBRIKE_SANITIZED:-}" ]; then
  echo "R03 to R06 left out: built with $TOLBRIKE_SANITIZED, which no data limit admits"
else
  case_run R03 'records data.bin 100 1000' 'limited "-d 500"' '$TB -fdata.bin -l100' 2 "$NO_MEMORY" unchanged
  case_run R04 'records data.bin 100 1000' 'limited "-d 900"' '$TB -fdata.bin -l100 -tout.bin' 2 "$NO_MEMORY" unchanged
  case_run R05 'records data.bin 100 1000' 'limited "-d 1300"' '$TB -fdata.bin -l100 -tout.bin' 2 "$NO_MEMORY" unchanged
  # a limit with room to sort, in many passes
  case_run R06 'records data.bin 100 $F16_RECORDS' 'limited "-d 8000"' '$TB -fdata.bin -l100 -tout.bin' 0 "" \
    'unchanged OUT.BIN && in_order 100 "" OUT.BIN data.bin && no_runs'
  # many passes on fifteen threads, mapped and read: the blocks of entries
  # of a mapped input leave room for the workers, and so does a merge that
  # reads its runs where they lie; records read into the blocks leave room
  # for as many as the reserve holds. Either way every pass and every merge
  # step runs on all of them. Guards against a sort of one thread, silent,
  # wherever it needs more than one pass.
  # on_threads ALL: the sort made several passes on 15 threads, or with
  # ALL 0 on more than one, and said once that the plan left room for no
  # more where it ran on fewer.
  on_threads() {
    local account=$OUTS/$CASE.json threads
    threads=$(grep -o '"threads":[0-9]*' "$account" | cut -d: -f2)
    ! grep -q '"passes":1,' "$account" && ((threads > 1)) && { (($1 == 0)) || ((threads == 15)); } ||
      { echo "$CASE: not several passes on several threads: $(cat "$account")" >&2; return 1; }
    if ((threads < 15)); then
      [ "$(cat "$OUTS/$CASE.err")" = "tolbrike: the memory plan leaves room for $threads threads; sorting on $threads threads" ] ||
        { echo "$CASE: stderr [$(cat "$OUTS/$CASE.err")]" >&2; return 1; }
    fi
  }
  for way in "R06T 1 1" "R06R 0 0"; do
    read -r id map all <<<"$way"
    case_run "$id" 'records data.bin 100 500000' 'limited "-d 24000"' \
      "env TOLBRIKE_THREADS=15 TOLBRIKE_MAP=$map TOLBRIKE_REPORT=\$OUTS/$id.json \$TB -fdata.bin -l100 -tout.bin" 0 "" \
      "unchanged OUT.BIN && in_order 100 '' OUT.BIN data.bin && no_runs && on_threads $all"
  done
  # An address-space limit counts the mapping of the input as it counts
  # the blocks: at every limit that leaves room for a plan, the sort works,
  # where the mapping would leave the blocks no room too (near 60 MB here).
  for limit in $(seq 40000 2000 80000); do
    case_run "R06V.$limit" 'records data.bin 100 500000' "limited \"-v $limit\"" '$TB -fdata.bin -l100 -tout.bin' \
      0 "" 'in_order 100 "" OUT.BIN data.bin && no_runs'
  done
  # Threads under a data limit: each has a stack of its own fixed size,
  # counted with the workers' memory and their tables taken before the
  # first pass, so fifteen threads start and the sort ends as one thread's
  # would. Guards against a memory failure after the run is written, and
  # against stacks of the stack limit's size that no data limit admits.
  threads_traced() {
    limited "-d 62000" strace -f -qq -o "$OUTS/$CASE.trace" -e trace=clone,clone3 "$@"
  }
  case_run R07 'records data.bin 100 200000' threads_traced 'env TOLBRIKE_THREADS=15 $TB -fdata.bin -l100' 0 "" \
    'in_order 100 "" data.bin "$(kept data.bin)" && no_runs && [ "$(grep -c "clone3\?(.* = [1-9]" "$OUTS/$CASE.trace")" -gt 1 ]'
  # A small stack limit (ulimit -s 40): no large buffer lives on the stack,
  # the names' nor the copy's across file systems, and the threads' stacks
  # do not depend on it. Guards against a crash at start-up or after the
  # whole sort, with the sorted run left unnamed.
  case_run R08 'on_shm && records data.bin 100 200000' 'limited "-s 40"' \
    'env TOLBRIKE_THREADS=15 $TB -fdata.bin -l100 -T$shm/out.bin' 0 "" \
    'in_order 100 "" $shm/OUT.BIN data.bin && no_runs && no_runs $shm'
  # Threads under data limits from one that leaves room for a plan of two
  # passes and no worker (24 MB here) up to R07's: every thread the sort
  # can afford starts, the workers of the passes, the helpers of the copy
  # across file systems and the drawer of the progress line on the
  # terminal, since each asks for the stack it needs (a few hundred KB)
  # and that is counted; the result is the unlimited sort's, byte for
  # byte. Guards against threads that vanish under a limit, leaving no
  # progress and a sort of one thread, and against the note that says so.
  tty_traced() {
    limited "-d $1" script -qec "strace -f -qq -o $OUTS/$CASE.trace -e trace=clone,clone3 $2" /dev/null </dev/null
  }
  started_all() {
    local out=$OUTS/$CASE.out
    grep -aq "tolbrike: pass 1 of [0-9]*: " "$out" || { echo "$CASE: no progress line" >&2; return 1; }
    ! grep -aq "cannot start a thread" "$out" || { echo "$CASE: $(grep -a "cannot start" "$out")" >&2; return 1; }
    ! grep -q "clone3\?(.* = -1" "$OUTS/$CASE.trace" || { echo "$CASE: a thread was refused" >&2; return 1; }
  }
  for limit in $(seq 24000 4000 64000); do
    case_run "R09.$limit" 'on_shm && records data.bin 100 200000 && $TB -fdata.bin -l100 -tref.bin' \
      "tty_traced $limit" '"env TOLBRIKE_THREADS=15 $TB -fdata.bin -l100 -T$shm/out.bin"' 0 ANY \
      'started_all && same_bytes REF.BIN $shm/OUT.BIN && no_runs && no_runs $shm'
  done
  # At R07's limit the workers of a sort in one pass all start.
  [ "$(grep -c "clone3\?(.* = [1-9]" "$OUTS/R09.64000.trace")" -gt 15 ] ||
    fail R09.64000 "fewer threads than fifteen: $(grep -c "clone3\?(.* = [1-9]" "$OUTS/R09.64000.trace")"
fi

# Threads that cannot be started at all (every clone refused, as a limit of
# processes, ulimit -u, refuses them) or only some of them: the sort goes
# on with the threads it has, its bytes and status the same, and standard
# error says so once, whatever the number of steps that met the refusal;
# -S silences it as it silences the messages. On a terminal the progress
# line cannot be drawn either, and that is said too. Guards against a
# silent sort on fewer threads than the user was told, and against a
# crash or a lost share of the work where a thread is refused.
refused() {
  strace -f -qq -o "$OUTS/$CASE.trace" -e trace=clone,clone3 -e inject=clone3:error=EAGAIN"$1" \
    -e inject=clone:error=EAGAIN"$1" "${@:2}"
}
# The sort of these cases: one pass on four threads, its result copied
# across file systems by three helpers. The reference sorts the same
# records beside them, and counts the threads the pass started, so that
# SORTING + 1 is the first of the copy's helpers.
ONE_PASS=$(free_for 100 200000)
REFUSED_SETUP='on_shm && records data.bin 100 200000 &&
  env TOLBRIKE_THREADS=4 strace -f -qq -o $OUTS/$CASE.ref -e trace=clone,clone3 $FM $ONE_PASS -fdata.bin -l100 -a0,10 -tref.bin &&
  SORTING=$(grep -c "clone3\?(.* = [1-9]" $OUTS/$CASE.ref)'
# refusal ID WHEN OPTION STDERR: the sort under refused WHEN, with OPTION
# if any, against the reference; standard error must be STDERR.
refusal() {
  case_run "$1" "$REFUSED_SETUP" "refused \"$2\"" "env TOLBRIKE_THREADS=4 \$FM \$ONE_PASS -fdata.bin -l100 -a0,10 -T\$shm/out.bin $3" \
    0 "" "same_bytes REF.BIN \$shm/OUT.BIN && no_runs && no_runs \$shm &&
    { [ \"\$(cat \$OUTS/$1.err)\" = \"$4\" ] || { echo \"$1: stderr: \$(cat \$OUTS/$1.err)\" >&2; false; }; }"
}
AGAIN="tolbrike: cannot start a thread: Resource temporarily unavailable"
# id  refused                    option  standard error
refusal R10 ""                          ""  "$AGAIN; sorting on 1 thread"
refusal R11 ":when=3+"                  ""  "$AGAIN; sorting on 3 threads"
refusal R12 ""                          -s  ""
refusal R14 ':when=$((SORTING + 1))+'   ""  "$AGAIN; copying the result on 1 thread"
# On a terminal, where the progress line's thread is the first refused.
case_run R13 'on_shm && records data.bin 100 200000 && $TB -fdata.bin -l100 -a0,10 -tref.bin' '' \
  "script -qec \"strace -f -qq -o /dev/null -e inject=clone3:error=EAGAIN -e inject=clone:error=EAGAIN \
     env TOLBRIKE_THREADS=15 \$TB -fdata.bin -l100 -a0,10 -T\$shm/out.bin\" /dev/null </dev/null" 0 \
  "$AGAIN; showing no progress${CR}
$AGAIN; sorting on 1 thread${CR}
" 'same_bytes REF.BIN $shm/OUT.BIN && no_runs && no_runs $shm'

finish
