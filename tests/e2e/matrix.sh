#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests that no single fault, wherever it strikes, loses the records of a
# sort. A sort of several passes and merge levels is traced once; every
# system call it makes on its own files and directories is then made to
# fail in turn (strace's fault injection, each fitting errno), and a sample
# of them kills the sort outright with SIGKILL. Each fault must give the
# status and message of its point and leave the files its point leaves;
# and whatever happens, the input's records stand whole under the input's
# name or under the target's name (a run file alone is not enough: the
# target is never deleted before the result stands in its place), a
# target after a failure is the old one, byte for byte, and every run left
# behind is private.
#
# The walk is made for a sort in place and onto an existing separate
# target, on one file system and across two (runs or target on /dev/shm,
# where the result is copied). FULL=1 tries every call of every point with
# every errno and kills the sort at every call; without it a sample of
# each point's calls is tried: its first, its middle and its last.
set -euo pipefail
# The directory of the scripts, by its full path, since the cases change
# the current directory.
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
need_strace

other_fs_scratch SHM

# The walk counts the calls of one thread, in the order one thread makes
# them; threads.sh tries a sample of the same faults on the calls that
# several threads make.
export TOLBRIKE_THREADS=1
# The walk reads the input (TOLBRIKE_MAP=0), so that its reads are points
# too; a mapped input makes no call on its records but the mmap, whose
# failure mapped.sh tries.
export TOLBRIKE_MAP=0

# The sorts walked, 100-byte sample records each (distinct lines, so the
# sorted order is unique), the shapes of lib.sh:
#   small: the three merge levels (P7): 7 passes of 90 records in 3 blocks
#     (3 reads each), fan-in 2, 6 merge steps. Every run is written by one
#     write when it is closed.
#   large: the full fan-in (F16): 18 passes whose runs (1.1 MB) are written
#     in two pieces, fan-in 16, whose 19 MB result leaves a merge step in
#     many writes and the copy in many pieces.
declare -A SHAPE_COUNT=([small]=$P7_RECORDS [large]=$F16_RECORDS)
declare -A SHAPE_REPORT=([small]=$P7 [large]=$F16)

# The messages of the points.
NO_INPUT="Cannot open input file.
"
NO_TEMP="Cannot open temporary file.
"
NO_READ="Cannot read from data file.
"
NO_MREAD="Merge - Cannot read from data file.
"
SORT_FAILED="Could not write data to temporary sort files.  Aborting sort.
"
MERGE_FAILED="Could not write data to temporary merge files.  Aborting sort.
"
NOT_PLACED=" Tolbrike - Error occurred while renaming files.
"

# What a fault at each point must give. A point is a kind of system call
# in one part of the sort (points.txt names them). Columns: the point,
# the errnos tried there, the status, the message (a name above, NONE for
# none, LOCK, PLACED_IN for the placement's two lines, ANY for one of
# several outcomes), and the run files left: none; live (every run there
# when the call was made); self (the run the call was about); result (the
# run that was to become the target).
EXPECTED=$(
  cat <<'TABLE'
# -- start-up: nothing is written before the first pass
# the input cannot be opened: refused, nothing written
open_input        ENOENT,EACCES   3      NO_INPUT      none
# a directory cannot be listed while a name is mapped: the sort either
# refuses before writing (3), or places its result under the target's own
# name (0), or leaves it in its run (7); never under another name.
# (Taking the name as spelled when the listing fails would put the result
# in a new DATA.BIN beside the unsorted data.bin.)
list_dir          EACCES,EMFILE   0|3|7  ANY           none
# the merge directory cannot be opened for its lock, or locked
lock_open         EACCES,EMFILE   3      LOCK          none
lock              ENOLCK          3      LOCK          none
# a directory that was listed cannot be closed: nothing depends on it
close_dir         EIO             0      NONE          none
# -- the passes
# a read of the input fails in some pass: the runs of earlier passes stay
read_input        EIO             5      NO_READ       live
# the stale file at a run's name cannot be removed (none is there)
unlink_stale      EACCES,EIO      0      NONE          none
# a run cannot be created
create_run        EACCES,ENOSPC   3      NO_TEMP       live
# a write or the close of a run fails: no more passes, no merge
write_run         ENOSPC,EIO      4      SORT_FAILED   live
close_run         EIO,ENOSPC      4      SORT_FAILED   live
# the input, read to its end, cannot be closed: nothing depends on it
close_input       EIO             0      NONE          none
# -- the merge steps
# a run cannot be opened for a step, or its output created
open_merge_in     ENOENT,EACCES   3      NO_TEMP       live
create_merge_out  EACCES,ENOSPC   3      NO_TEMP       live
# a refill fails: every run stays, the step's output as far as written
read_merge        EIO             5      NO_MREAD      live
# a run read to its end cannot be closed: nothing depends on it
close_merge_in    EIO             0      NONE          none
# a consumed run cannot be deleted: the sort goes on, that run stays
unlink_consumed   EACCES,EIO      0      NONE          self
# a write or the close of a step's output fails: only that output stays
write_merge       ENOSPC,EIO      4      MERGE_FAILED  self
close_merge_out   EIO,ENOSPC      4      MERGE_FAILED  self
# -- the placement: the target is never deleted, so that whatever fails
# there it stays as it was
# the result cannot be opened by its descriptor: it stays in its run
open_result       EACCES,ENOENT   7      PLACED_IN     result
# the result's bits cannot be set beside the target: the records are
# placed all the same
chmod_result      EPERM           0      NONE          none
# the result cannot be flushed to the disk: it stays, the target untouched
fsync_result      EIO,ENOSPC      4      MERGE_FAILED  result
# the result, once renamed, cannot be closed: nothing depends on it
close_result      EIO             0      NONE          none
# the rename fails for good: the records stay in the result run
rename_result     EACCES,EIO      7      PLACED_IN     result
# the rename cannot cross, or finds no path: the result is copied
rename_result     EXDEV,ENOENT    0      NONE          none
# the target's directory cannot be opened for reading: it is opened for
# its path, the result is flushed again after the rename instead, and
# placed
sync_dir_open     EACCES          0      NONE          none
# the directory cannot be flushed after the rename: the result stands
# under the target's name, but the rename may not survive a power cut,
# and the sort says so, as the failed write it is
sync_dir          EIO             4      UNFLUSHED     placed
# -- the copy across file systems: any failure leaves the result in its
# run and no half-made copy
copy_create       EACCES,ENOSPC   7      PLACED_IN     result
copy_read         EIO             7      PLACED_IN     result
copy_write        ENOSPC,EIO      7      PLACED_IN     result
copy_chmod        EPERM           7      PLACED_IN     result
copy_fsync        EIO,ENOSPC      7      PLACED_IN     result
# the copy cannot be locked (a file system that grants no locks): it is
# made all the same, and nothing could take it for one left over
copy_lock         ENOLCK          0      NONE          none
# the complete copy's name is taken already: another name is tried
copy_link         EEXIST          0      NONE          none
copy_link         EACCES,ENOSPC   7      PLACED_IN     result
copy_rename       EACCES,EXDEV    7      PLACED_IN     result
# the copy, flushed and renamed, cannot be closed: nothing depends on it
copy_close        EIO,ENOSPC      0      NONE          none
# the result, read to its end, cannot be closed: nothing depends on it
copy_close_run    EIO             0      NONE          none
# the result cannot be deleted once copied: the target is right, it stays
unlink_result     EACCES,EIO      0      NONE          self
TABLE
)

# The system calls traced and made to fail.
CALLS=openat,read,pread64,write,close,unlink,fsync,renameat,linkat,fchmod,fchown,flock

# classify LOG INPUT TARGET: names the point of each call in the strace log
# (made with -y, so that descriptors show their paths) of a clean sort of
# the host path INPUT onto the file named TARGET (its last component). One
# line a call on the sort's own files and directories: the call, its
# number among all calls of its kind (strace's when=), the point, the base
# name of the file, and the runs that existed just before it ("-": none).
# Which call makes which point is the table points.txt; points.awk walks
# the log through it, and fails when a call on the sort's files fits no
# row of it.
classify() {
  awk -v table="$HERE/points.txt" -v input="$2" -v target="$3" -f "$HERE/points.awk" "$1"
}

# pick [KINDS]: from the points (classify's lines) on standard input, those
# to try: all of them with FULL, else the first, middle and last call of
# each point, or of the points named in KINDS only.
pick() {
  if [ -n "${FULL:-}" ]; then
    cat
  else
    awk -v only="${1:-}" 'only != "" && index(" " only " ", " " $3 " ") == 0 { next }
      { seen[$3]++; line[$3, seen[$3]] = $0; if (!($3 in order)) { order[$3] = ++kinds; kind[kinds] = $3 } }
      END {
        for (k = 1; k <= kinds; k++) {
          p = kind[k]; n = seen[p]
          print line[p, 1]
          if (n > 2) print line[p, int((n + 1) / 2)]
          if (n > 1) print line[p, n]
        }
      }'
  fi
}

# kill_pick [KINDS]: the calls at which the sort is killed: all with FULL,
# else the first and the last call of each point (of KINDS only).
kill_pick() {
  if [ -n "${FULL:-}" ]; then
    cat
  else
    awk -v only="${1:-}" 'only != "" && index(" " only " ", " " $3 " ") == 0 { next }
      { seen[$3]++; last[$3] = $0; if (seen[$3] == 1) { print; kinds[++k] = $3 } }
      END { for (i = 1; i <= k; i++) if (seen[kinds[i]] > 1) print last[kinds[i]] }'
  fi
}

# The work directories: every case runs in the same two, made afresh, so
# that every sort makes the very calls of the traced one.
WORK=$SCRATCH/work
SHMWORK=$SHM/work

# A mode: where the input, the target and the runs lie.
#   inplace    data.bin sorted in place, the runs beside it
#   target     data.bin onto an existing OUT.BIN beside it
#   inplace_x  data.bin sorted in place, the runs on /dev/shm
#   target_x   data.bin onto an existing OUT.BIN on /dev/shm
# setup_mode MODE: sets ARGS (the switches after -fdata.bin -l100),
# TARGET_PATH, RUNS (the runs' directory), RESULT_PREFIX (how the
# placement's message names a run's directory: from the root) and
# TARGET_BASE.
setup_mode() {
  ARGS=() TARGET_PATH=$WORK/data.bin RUNS=$WORK RESULT_PREFIX="$WORK/" TARGET_BASE=data.bin
  case $1 in
  target) ARGS=(-tout.bin) TARGET_PATH=$WORK/OUT.BIN TARGET_BASE=OUT.BIN ;;
  inplace_x) ARGS=(-m"$SHMWORK") RUNS=$SHMWORK RESULT_PREFIX="$SHMWORK/" ;;
  target_x) ARGS=(-t"$SHMWORK/out.bin") TARGET_PATH=$SHMWORK/OUT.BIN TARGET_BASE=OUT.BIN ;;
  esac
}

# fresh_work SHAPE MODE: the work directories as a case starts: the input,
# and the old target of a mode with one.
fresh_work() {
  rm -rf "$WORK" "$SHMWORK"
  mkdir "$WORK" "$SHMWORK"
  cp "$TEMPLATE/data.bin" "$WORK/data.bin"
  case $2 in target | target_x) cp "$TEMPLATE/OUT.BIN" "$TARGET_PATH" ;; esac
  cd "$WORK"
}

# The words of the errnos a message gives as its reason.
declare -A REASON=([EACCES]="Permission denied" [EMFILE]="Too many open files" [ENOLCK]="No locks available")

# message_of NAME ERRNO: the text a message name of the table stands for.
message_of() {
  local merge_dir="(the current directory)"
  [ "$MODE" != inplace_x ] || merge_dir=$SHMWORK
  case $1 in
  NONE) printf '' ;;
  LOCK) printf 'Cannot lock merge directory %s: %s.\n' "$merge_dir" "${REASON[$2]}" ;;
  PLACED_IN) printf '%sThe sorted records are in %s%s.\n' "$NOT_PLACED" "$RESULT_PREFIX" "$RESULT_RUN" ;;
  UNFLUSHED) printf '%sThe sorted records are in %s.\n' "$MERGE_FAILED" "$TARGET_PATH" ;;
  *) printf '%s' "${!1}" ;;
  esac
}

# stray_files [COPY]: the names in the work directories that are neither
# the input, the target nor a run file; with COPY, a copy of the placement
# is not counted either (killed between naming the copy and renaming it,
# the sort leaves it).
stray_files() {
  local copy=()
  [ -z "${1:-}" ] || copy=(! -name '.TOLBRIKE-copy.*')
  find "$WORK" "$SHMWORK" -mindepth 1 -maxdepth 1 ! -name data.bin ! -name OUT.BIN \
    ! -regex '.*/TOLBRIKE\.[0-9]+' "${copy[@]}" -printf '%p ' || true
}

# private_runs [RESULT]: every run file left in the runs' directory has
# mode 600; but RESULT, the result given the target's bits beside it
# before its rename and killed before it was done.
private_runs() {
  local run
  for run in $(run_files "$RUNS"); do
    [ "$run" != "${1:-}" ] || continue
    [ "$(mode_of "$RUNS/$run")" = 600 ] || { echo "$CASE: $run was left with mode $(mode_of "$RUNS/$run")" >&2 && return 1; }
  done
}

# fault_case ID POINT CALL N ERRNO FILE LIVE: one fault: call number N of
# CALL fails with ERRNO, at POINT on FILE; checks all it must give.
fault_case() {
  local id=$1 point=$2 call=$3 n=$4 errno=$5 file=$6 live=$7
  local row want_status want_message want_left left hit placed=""
  row=$(grep -v '^#' <<<"$EXPECTED" | awk -v p="$point" -v e="$errno" '$1 == p && index("," $2 ",", "," e ",")' | head -1)
  if [ -z "$row" ]; then
    fail "$id" "no expectation for $point with $errno"
    return
  fi
  read -r _ _ want_status want_message want_left <<<"$row"
  CASE=$id
  fresh_work "$SHAPE" "$MODE"
  run "$id" strace -f -qq -y -o "$OUTS/$id.trace" -e trace="$call" -e inject="$call:error=$errno:when=$n" \
    "$FM" "$REPORT" -fdata.bin -l100 "${ARGS[@]}"
  hit=$(grep '(INJECTED)' "$OUTS/$id.trace" || true)
  # The unnamed copy is made by opening its directory.
  if [ "$file" = "#" ] && [[ $hit == *O_TMPFILE* ]]; then file=O_TMPFILE; fi
  if [ -z "$hit" ] || [[ $hit != *"$file"* ]]; then
    fail "$id" "the fault missed $point on $file: [$hit]"
    return
  fi
  # The status, and the message of that status.
  if [[ "|$want_status|" != *"|$status|"* ]]; then
    fail "$id" "status $status, expected $want_status (output: $(head -c 300 "$OUTS/$id.out"))"
  fi
  if [ "$want_message" = ANY ]; then
    case $status in
    0) want_message=NONE ;;
    7) want_message=PLACED_IN ;;
    *) [ "$(wc -l <"$OUTS/$id.out")" = 1 ] || fail "$id" "not one line: $(cat "$OUTS/$id.out")"
       want_message="" ;;
    esac
  fi
  if [ -n "$want_message" ] && ! message_of "$want_message" "$errno" | cmp -s - "$OUTS/$id.out"; then
    fail "$id" "output [$(cat "$OUTS/$id.out")], expected [$(message_of "$want_message" "$errno")]"
  fi
  # The run files left, and nothing else made.
  case $want_left in
  none) want_left="" ;;
  live) want_left=$([ "$live" = - ] || tr ' ' '\n' <<<"$live" | sort | tr '\n' ' ' | sed 's/ $//') ;;
  self) want_left=$file ;;
  result) want_left=$RESULT_RUN ;;
  placed) want_left="" placed=1 ;;
  esac
  # A 0 or 3 reached from a list_dir fault leaves no run either; a 7 its result.
  if [ "$point" = list_dir ] && [ "$status" = 7 ]; then want_left=$RESULT_RUN; fi
  left=$(run_files "$RUNS")
  [ "$left" = "$want_left" ] || fail "$id" "runs left [$left], expected [$want_left]"
  [ -z "$(stray_files)" ] || fail "$id" "files made that should not be: $(stray_files)"
  private_runs || fail "$id" "a run left behind is not private"
  # The records.
  if [ "$status" = 0 ] || [ -n "$placed" ]; then
    sorted_copy 100 "$TARGET_PATH" "$TEMPLATE/data.bin" || fail "$id" "status $status but $TARGET_PATH is not the input sorted"
    if [ "$TARGET_PATH" != "$WORK/data.bin" ]; then
      cmp -s "$WORK/data.bin" "$TEMPLATE/data.bin" || fail "$id" "the input was changed"
    fi
  else
    records_safe 100 "$WORK/data.bin" "$TARGET_PATH" "$TEMPLATE/data.bin" "$TEMPLATE/OUT.BIN" ||
      fail "$id" "records lost or target damaged"
    # After a failure the target is the old one, and sorting in place, the
    # input as it was.
    if [ "$TARGET_PATH" != "$WORK/data.bin" ]; then
      cmp -s "$TARGET_PATH" "$TEMPLATE/OUT.BIN" || fail "$id" "status $status but the target is not the old one"
    else
      cmp -s "$WORK/data.bin" "$TEMPLATE/data.bin" || fail "$id" "status $status but the input is not as it was"
    fi
  fi
  tried=$((tried + 1))
  rm -f "$OUTS/$id".*
}

# kill_case ID POINT CALL N FILE: the sort is killed (SIGKILL, no handler
# runs) as it makes call number N of CALL: run files may stay, and a
# complete copy killed as it was about to take the target's name, but the
# records may not be lost nor the target damaged.
kill_case() {
  local id=$1 point=$2 call=$3 n=$4 file=$5
  CASE=$id
  fresh_work "$SHAPE" "$MODE"
  # The shell's own note of the kill is not wanted among the failures.
  run "$id" strace -f -qq -y -o "$OUTS/$id.trace" -e trace="$call" -e inject="$call:signal=KILL:when=$n" \
    "$FM" "$REPORT" -fdata.bin -l100 "${ARGS[@]}" 2>/dev/null
  expect_status "$id" 137
  grep -q "+++ killed by SIGKILL" "$OUTS/$id.trace" || fail "$id" "the sort was not killed at $point"
  records_safe 100 "$WORK/data.bin" "$TARGET_PATH" "$TEMPLATE/data.bin" "$TEMPLATE/OUT.BIN" ||
    fail "$id" "killed at $point ($call $n on $file): records lost or target damaged"
  local named_copy=""
  case $point in copy_close | copy_rename) named_copy=yes ;; esac
  [ -z "$(stray_files $named_copy)" ] || fail "$id" "files made that should not be: $(stray_files $named_copy)"
  local given=""
  case $point in chown_result | fsync_result | rename_result | close_result | sync_dir_open | sync_dir) given=$RESULT_RUN ;; esac
  private_runs $given || fail "$id" "a run left behind is not private"
  kills=$((kills + 1))
  rm -f "$OUTS/$id".*
}

tried=0 kills=0 points_tried=0 walks=0

# walk SHAPE MODE [KINDS]: traces a clean sort, then tries the faults at
# its points (without FULL, at the points KINDS only, when given).
walk() {
  SHAPE=$1 MODE=$2
  local kinds=${3:-}
  walks=$((walks + 1))
  REPORT=${SHAPE_REPORT[$SHAPE]}
  TEMPLATE=$SCRATCH/template.$SHAPE
  if [ ! -d "$TEMPLATE" ]; then
    mkdir "$TEMPLATE"
    "$TOLBRIKE_GEN" -s 7 "${SHAPE_COUNT[$SHAPE]}" "$TEMPLATE/data.bin"
    "$TOLBRIKE_GEN" -s 8 5 "$TEMPLATE/OUT.BIN"
  fi
  setup_mode "$MODE"
  local id=$SHAPE.$MODE points
  CASE=$id.clean
  fresh_work "$SHAPE" "$MODE"
  run "$id.clean" strace -f -qq -y -o "$OUTS/$id.clean" -e trace="$CALLS" "$FM" "$REPORT" -fdata.bin -l100 "${ARGS[@]}"
  expect_status "$id.clean" 0
  sorted_copy 100 "$TARGET_PATH" "$TEMPLATE/data.bin" || fail "$id.clean" "the clean sort is wrong"
  points=$OUTS/$id.points
  classify "$OUTS/$id.clean" "$WORK/data.bin" "$TARGET_BASE" >"$points" ||
    fail "$id" "points.awk could not name the point of every call on the sort's files (above)"
  RESULT_RUN=$(awk '$3 == "create_merge_out" { r = $4 } END { print r }' "$points")
  # Every point the mode must have: a row that finds none has lost its way.
  local must="open_input lock read_input create_run write_run close_run open_merge_in create_merge_out
    read_merge unlink_consumed write_merge close_merge_out open_result"
  case $MODE in
  *_x) must+=" copy_create copy_read copy_write copy_chmod copy_fsync copy_link copy_close copy_rename unlink_result" ;;
  *) must+=" chmod_result fsync_result rename_result close_result" ;;
  esac
  local p
  for p in $must; do
    grep -q " $p " "$points" || fail "$id" "the clean sort shows no $p: the classification is wrong"
  done

  local call n point file live errno errnos before=$((tried + kills))
  while read -r call n point file live; do
    points_tried=$((points_tried + 1))
    errnos=$(grep -v '^#' <<<"$EXPECTED" | awk -v p="$point" '$1 == p { printf "%s%s", s, $2; s = "," }')
    for errno in ${errnos//,/ }; do
      fault_case "$id.$point.$call$n.$errno" "$point" "$call" "$n" "$errno" "$file" "$live"
    done
  done < <(pick "$kinds" <"$points")
  while read -r call n point file live; do
    kill_case "$id.$point.$call$n.KILL" "$point" "$call" "$n" "$file"
  done < <(kill_pick "$kinds" <"$points")
  ((tried + kills > before)) || fail "$id" "no fault was tried"
  cd "$SCRATCH"
}

for mode in inplace target inplace_x target_x; do
  walk small "$mode"
done
# The large sort, where what is written and read comes in many pieces, is
# sampled at the points where the size matters: a fault in the middle of a
# run, of a merge step's output or of the copy.
LARGE_KINDS="read_input write_run read_merge write_merge copy_read copy_write"
for mode in inplace target_x; do
  walk large "$mode" "$LARGE_KINDS"
done

echo "matrix: $points_tried fault points tried in $walks sorts ($tried faults injected, $kills kills), $(
  cat "$OUTS"/*.points | awk '{ print $3 }' | sort -u | wc -l) kinds of point"
finish
