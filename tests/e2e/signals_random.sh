#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests the stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM,
# SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2, SIGXCPU) at random moments of a long sort (many
# passes and merge steps): an interrupted sort ends with 128 plus the
# signal and leaves no run file, the input and the target as they were; a
# sort that finished has the right target; a signal during the placement
# waits, and the sort finishes. Most signals come at a random system call
# of the sort (strace sends them, so a seed always gives the same moment),
# some after a random time. SIGNAL_SEEDS=N tries N seeds (30 by default).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_strace

new_scratch SHM /dev/shm

SEEDS=${SIGNAL_SEEDS:-30}
# 30000 records of 100 bytes and a report for 900 of them: 34 passes of 900
# records in 3 blocks, merged two at a time in 33 steps.
COUNT=30000
REPORT=$("$TOLBRIKE_PLAN" --report-for 100 900)
# For the signals sent after a random time, ten times as many records:
# 334 passes, and about half a second to sort.
TIMED_COUNT=300000
TIMED_EVERY=5

# Every case runs in the same directories, made afresh, so that a sort
# makes the very calls of the traced one.
WORK=$SCRATCH/work
SHMWORK=$SHM/work

# The modes, taken in turn: in place; onto an existing target; onto a new
# target; onto an existing target on /dev/shm, placed by a copy.
MODES=(inplace target newtarget target_x)

# setup_mode MODE: ARGS (the switches after -fdata.bin -l100) and
# TARGET_PATH.
setup_mode() {
  ARGS=() TARGET_PATH=$WORK/data.bin
  case $1 in
  target | newtarget) ARGS=(-tout.bin) TARGET_PATH=$WORK/OUT.BIN ;;
  target_x) ARGS=(-t"$SHMWORK/out.bin") TARGET_PATH=$SHMWORK/OUT.BIN ;;
  esac
}

# fresh_work MODE INPUT: the work directories with INPUT as data.bin, and
# the old target of a mode that has one.
fresh_work() {
  rm -rf "$WORK" "$SHMWORK"
  mkdir "$WORK" "$SHMWORK"
  cp "$2" "$WORK/data.bin"
  case $1 in target | target_x) cp "$SCRATCH/old.bin" "$TARGET_PATH" ;; esac
  cd "$WORK"
}

"$TOLBRIKE_GEN" -s 11 "$COUNT" "$SCRATCH/input.bin"
"$TOLBRIKE_GEN" -s 12 "$TIMED_COUNT" "$SCRATCH/timed.bin"
"$TOLBRIKE_GEN" -s 13 7 "$SCRATCH/old.bin"

# The calls of a clean sort in each mode, one a line: the call and its
# number among the calls of its kind (strace's when=); the loader's calls
# are left out. PLACING[mode] is the line of the first call made with the
# signals held: the opening of the result run, as the placement begins
# (read-only and without following a link, as nothing else is opened).
CALLS=openat,read,write,close,unlink,fsync,rename,chmod,fchmod,flock
declare -A PLACING
for mode in "${MODES[@]}"; do
  setup_mode "$mode"
  fresh_work "$mode" "$SCRATCH/input.bin"
  CASE=clean.$mode
  run "$CASE" strace -f -qq -y -o "$OUTS/$CASE.trace" -e trace="$CALLS" "$FM" "$REPORT" -fdata.bin -l100 "${ARGS[@]}"
  expect_status "$CASE" 0
  awk '{ sub(/^[0-9]+ +/, "") }
    /^[a-z0-9_]+\(/ {
      call = $0; sub(/\(.*/, "", call); n = ++count[call]
      if ($0 ~ /"\/(etc|lib|usr)\/|<\/(etc|lib|usr)\//) next
      print call, n, ($0 ~ /^openat\(/ && $0 ~ /TOLBRIKE\.[0-9]+", O_RDONLY\|O_NOFOLLOW/) ? "placing" : "-"
    }' "$OUTS/$CASE.trace" >"$OUTS/$mode.calls"
  PLACING[$mode]=$(grep -n ' placing$' "$OUTS/$mode.calls" | head -1 | cut -d: -f1)
  [ -n "${PLACING[$mode]}" ] || fail "$CASE" "no opening of the result in the trace"
done
cd "$SCRATCH"

SIGNALS=(INT TERM HUP QUIT ALRM VTALRM PROF USR1 USR2 XCPU)
declare -A NUMBER=([INT]=2 [TERM]=15 [HUP]=1 [QUIT]=3 [ALRM]=14 [VTALRM]=26 [PROF]=27 [USR1]=10
  [USR2]=12 [XCPU]=24)
sent=0 interrupted=0 finished=0 held=0

# check_end ID MODE SIGNAL INPUT WANT: the outcome of a sort of INPUT sent
# SIGNAL: WANT is "stopped" (128 plus the signal), "finished" (0) or
# "either".
check_end() {
  local id=$1 mode=$2 signal=$3 input=$4 want=$5 stopped=$((128 + NUMBER[$3]))
  if [ "$status" = "$stopped" ] && [ "$want" != finished ]; then
    interrupted=$((interrupted + 1))
    [ -z "$(run_files "$WORK")" ] || fail "$id" "runs left after SIG$signal: $(run_files "$WORK")"
    cmp -s "$WORK/data.bin" "$input" || fail "$id" "SIG$signal changed the input"
    case $mode in
    target | target_x) cmp -s "$TARGET_PATH" "$SCRATCH/old.bin" || fail "$id" "SIG$signal changed the target" ;;
    newtarget) [ ! -e "$TARGET_PATH" ] || fail "$id" "SIG$signal left a target" ;;
    esac
  elif [ "$status" = 0 ] && [ "$want" != stopped ]; then
    finished=$((finished + 1))
    [ -z "$(run_files "$WORK")" ] || fail "$id" "runs left by a finished sort: $(run_files "$WORK")"
    sorted_copy 100 "$TARGET_PATH" "$input" || fail "$id" "finished, but the target is not the input sorted"
    if [ "$mode" != inplace ]; then
      cmp -s "$WORK/data.bin" "$input" || fail "$id" "finished, but the input was changed"
    fi
  else
    fail "$id" "SIG$signal: status $status, expected $([ "$want" = finished ] && echo 0 || echo "$stopped")"
  fi
  local stray
  stray=$(find "$WORK" "$SHMWORK" -mindepth 1 -maxdepth 1 ! -name data.bin ! -name OUT.BIN -printf '%f ')
  [ -z "$stray" ] || fail "$id" "left behind: $stray"
}

for ((seed = 1; seed <= SEEDS; seed++)); do
  RANDOM=$seed
  mode=${MODES[$((seed % ${#MODES[@]}))]}
  signal=${SIGNALS[$((RANDOM % ${#SIGNALS[@]}))]}
  setup_mode "$mode"
  id=R$seed.$mode.$signal
  CASE=$id
  if ((seed % TIMED_EVERY == 0)); then
    # After a random time, up to about as long as the sort takes.
    fresh_work "$mode" "$SCRATCH/timed.bin"
    delay=0.$(printf '%03d' $((RANDOM % 600)))
    checks=$((checks + 1))
    set +e
    "$FM" "$REPORT" -fdata.bin -l100 "${ARGS[@]}" >"$OUTS/$id.out" 2>&1 &
    pid=$!
    sleep "$delay"
    # A sort that has already ended is not sent the signal.
    kill -"$signal" "$pid" 2>/dev/null && sent=$((sent + 1))
    wait "$pid"
    status=$?
    set -e
    check_end "$id" "$mode" "$signal" "$SCRATCH/timed.bin" either
  else
    # At a random call: one seed in four among the calls of the placement.
    calls=$OUTS/$mode.calls
    total=$(wc -l <"$calls")
    if ((RANDOM % 4 == 0)); then
      line=$((PLACING[$mode] + RANDOM % (total - PLACING[$mode] + 1)))
    else
      line=$((1 + RANDOM % total))
    fi
    read -r call n _ < <(sed -n "${line}p" "$calls")
    fresh_work "$mode" "$SCRATCH/input.bin"
    run "$id" strace -f -qq -o /dev/null -e trace="$call" -e inject="$call:signal=SIG$signal:when=$n" \
      "$FM" "$REPORT" -fdata.bin -l100 "${ARGS[@]}"
    sent=$((sent + 1))
    if ((line >= PLACING[$mode])); then
      held=$((held + 1))
      check_end "$id.$call$n" "$mode" "$signal" "$SCRATCH/input.bin" finished
    else
      check_end "$id.$call$n" "$mode" "$signal" "$SCRATCH/input.bin" stopped
    fi
  fi
  cd "$SCRATCH"
done

echo "signals: $sent sent over $SEEDS seeds: $interrupted sorts interrupted, $finished finished ($held of them signalled during the placement)"
finish
