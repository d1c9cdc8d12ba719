#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests what a sort leaves when something fails on the way: a write that
# fails in a pass or in a merge step, a run file that cannot be created or
# opened, a read error on a run or on the input, an input that shrinks or
# grows under the sort, a result that cannot be flushed or put under the
# target's name. Faults are made with a file-size limit (ulimit -f) and with
# strace's fault injection, restricted with -P to the one file concerned.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_strace
# The cases strike the reads and writes of the runs: the sort reads its
# records, and so reads and writes its runs through its blocks, every pass
# writing its run (TOLBRIKE_MAP=0). A mapped input's passes may keep their
# runs in memory, and its merge maps its runs instead; mapped.sh tries the
# faults of that path.
export TOLBRIKE_MAP=0

other_fs_scratch SHM

# fsize KIB COMMAND...: runs COMMAND under a file-size limit of KIB KiB.
fsize() {
  local kib=$1
  shift
  bash -c 'ulimit -f "$0" && exec "$@"' "$kib" "$@"
}

# inject SYSCALL:HOW FILE COMMAND...: runs COMMAND under strace, making
# the calls SYSCALL on FILE (of the current directory) fail as HOW says.
# strace matches a call that names a file by the name as the program spells
# it, and a call on a descriptor by the file's absolute path: both are given.
inject() {
  local how=$1 file=$2
  shift 2
  strace -f -qq -o "$OUTS/$CASE.trace" -e trace="${how%%:*}" -e inject="$how" \
    -P "$file" -P "$PWD/$file" "$@"
}

# inject_every HOW COMMAND...: the same, on every file the call is made on
# (the sort's one rename, which is of a name the test cannot know).
inject_every() {
  local how=$1
  shift
  strace -f -qq -o "$OUTS/$CASE.trace" -e trace="${how%%:*}" -e inject="$how" "$@"
}

# sample COUNT: COUNT sample records of 100 bytes as data.bin, kept. They
# are lines, all different, so sort(1) gives the one right order.
sample() {
  "$TOLBRIKE_GEN" -s 7 "$1" data.bin
  cp -p data.bin "$(kept data.bin)"
}

# sorted_passes FIRST COUNT [FIRST COUNT...]: the kept input's records FIRST
# to FIRST + COUNT - 1 (counted from 0), of every range given, in order:
# what a run made from those passes holds.
sorted_passes() {
  while [ $# -gt 0 ]; do
    sed -n "$(($1 + 1)),$(($1 + $2))p" "$(kept data.bin)"
    shift 2
  done | LC_ALL=C sort
}

# holds FILE FIRST COUNT...: FILE holds exactly those records, in order.
holds() {
  local file=$1
  shift
  if ! sorted_passes "$@" | cmp -s - "$file"; then
    echo "$CASE: $file does not hold the sorted records $*" >&2
    return 1
  fi
}

# starts FILE FIRST COUNT...: FILE holds the start of those records, in
# order, as a write cut short leaves it; it may end inside a record.
starts() {
  local file=$1 size
  shift
  size=$(stat -c %s "$file")
  if ! cmp -s -n "$size" <(sorted_passes "$@") "$file"; then
    echo "$CASE: $file is not the start of the sorted records $*" >&2
    return 1
  fi
}

# runs_are DIR "NAMES": the run files in DIR are exactly NAMES.
runs_are() {
  local left
  left=$(find "$1" -maxdepth 1 -name 'TOLBRIKE.*' -printf '%f\n' | sort | tr '\n' ' ' | sed 's/ $//')
  if [ "$left" != "$2" ]; then
    echo "$CASE: runs in $1 are [$left], expected [$2]" >&2
    return 1
  fi
}

# last_data_read COMMAND...: runs COMMAND in a copy of the current
# directory and prints which read of data.bin (counting from 1) was the
# last to deliver bytes. Failing that read leaves the passes before it
# whole, however the stream buffers the input.
last_data_read() {
  local dry=$SCRATCH/$CASE.dry
  mkdir "$dry"
  cp data.bin "$dry/"
  (cd "$dry" && strace -f -qq -o "$OUTS/$CASE.dry" -e trace=read -P data.bin -P "$dry/data.bin" "$@" \
    >/dev/null 2>"$OUTS/$CASE.dry.err")
  grep -n ' = [1-9][0-9]*$' "$OUTS/$CASE.dry" | tail -1 | cut -d: -f1
  rm -rf "$dry"
}

# whole_runs_so_far RECORDS PASSES: the runs left are 0 to K - 1 for some K
# from 1 to PASSES - 1, each exactly its pass of RECORDS records, sorted, as
# a read failure in pass K leaves them; nothing else was written.
whole_runs_so_far() {
  local per=$1 passes=$2 k=0 names=""
  while [ -e "$(printf 'TOLBRIKE.%03d' $k)" ]; do
    holds "$(printf 'TOLBRIKE.%03d' $k)" $((per * k)) "$per" || return 1
    names+=$(printf 'TOLBRIKE.%03d ' $k)
    k=$((k + 1))
  done
  # shellcheck disable=SC2086
  ((k >= 1 && k < passes)) && runs_are . "${names% }" && unchanged $names
}

# no_copy_left: no half-made copy of the placement in the directory.
no_copy_left() {
  [ -z "$(find . -maxdepth 1 -name '.TOLBRIKE-copy.*')" ] || { echo "$CASE: a copy was left" >&2 && return 1; }
}

# Plans used below, for sample records of 100 bytes, besides the shapes
# of lib.sh (P7: 600 records in runs 0-6 of 90, merged two at a time into
# runs 7 to 12; ONE: one pass):
#   report 155100: 1500 records a pass in 3 blocks; 2000 records, 2 passes.
#   report 95100: 900 records a pass in 3 blocks; 30000 records, 34 passes.
P2=155100
P34=95100
# For text records of 32501 bytes, one a block: 17 blocks, fan-in 16, and
# 680 records make 40 runs: 0-15 into 40, 16-31 into 41, 32-41 into 42.
BIG=32501
P40=$(free_for $BIG 17)

SORT_FAILED="Could not write data to temporary sort files.  Aborting sort.
"
MERGE_FAILED="Could not write data to temporary merge files.  Aborting sort.
"
NOT_PLACED=" Tolbrike - Error occurred while renaming files.
"

# Writes that fail in a pass.
# the first run outgrows the file-size limit: it stays cut short, private, no merge
case_run W01 'sample 2000' 'fsize 64' '$FM $P2 -fdata.bin -l100' 4 "$SORT_FAILED" \
  'unchanged TOLBRIKE.000 && runs_are . TOLBRIKE.000 && starts TOLBRIKE.000 0 1500 &&
   [ "$(stat -c %s TOLBRIKE.000)" -lt 150000 ] && [ "$(mode_of TOLBRIKE.000)" = 600 ]'
# the same with -S: silent, still 4
case_run W02 'sample 2000' 'fsize 64' '$FM $P2 -fdata.bin -l100 -s' 4 "" \
  'unchanged TOLBRIKE.000 && runs_are . TOLBRIKE.000'
# a write of the third pass fails: runs 0 and 1 stay whole, no fourth pass,
# no merge, and the existing target is not touched
case_run W03 'sample 600 && records OUT.BIN 100 3' \
  'inject write:error=ENOSPC:when=1 TOLBRIKE.002' '$FM $P7 -fdata.bin -l100 -tout.bin' 4 "$SORT_FAILED" \
  'unchanged TOLBRIKE.000 TOLBRIKE.001 TOLBRIKE.002 && runs_are . "TOLBRIKE.000 TOLBRIKE.001 TOLBRIKE.002" &&
   holds TOLBRIKE.000 0 90 && holds TOLBRIKE.001 90 90 && [ ! -s TOLBRIKE.002 ]'
# a write that fails with the disk full when the run is closed counts too
case_run W04 'sample 600' 'inject write:error=ENOSPC:when=1 TOLBRIKE.000' '$FM 1000000 -fdata.bin -l100' 4 \
  "$SORT_FAILED" 'unchanged TOLBRIKE.000 && runs_are . TOLBRIKE.000'

# Writes that fail in a merge step.
# step 4 (runs 6 and 7 into 10) outgrows the limit: its inputs and the runs
# it did not take (8, 9) are deleted, its own output stays, cut short
case_run W10 'sample 600' 'fsize 20' '$FM $P7 -fdata.bin -l100' 4 "$MERGE_FAILED" \
  'unchanged TOLBRIKE.010 && runs_are . TOLBRIKE.010 && starts TOLBRIKE.010 0 180 540 60 &&
   [ "$(stat -c %s TOLBRIKE.010)" -eq 20480 ]'
# the same with -S: silent, still 4
case_run W11 'sample 600' 'fsize 20' '$FM $P7 -fdata.bin -l100 -s' 4 "" \
  'unchanged TOLBRIKE.010 && runs_are . TOLBRIKE.010'
# 40 runs and a write failure in step 2: runs 16-31 (its inputs) and 32-40
# (not taken) are deleted, run 41 stays, the target is not touched
case_run W12 'records data.bin $BIG 680 -t && records OUT.BIN 10 1' \
  'inject write:error=ENOSPC:when=1 TOLBRIKE.041' '$FM $P40 -fdata.bin -l$BIG -tout.bin' 4 "$MERGE_FAILED" \
  'unchanged TOLBRIKE.041 && runs_are . TOLBRIKE.041 && starts TOLBRIKE.041 $((16 * 17)) $((16 * 17))'
# the last step (runs 10 and 11 into 12) fails: only run 12 is left
case_run W13 'sample 600' 'inject write:error=ENOSPC:when=1 TOLBRIKE.012' '$FM $P7 -fdata.bin -l100' 4 \
  "$MERGE_FAILED" 'unchanged TOLBRIKE.012 && runs_are . TOLBRIKE.012'

# Run files that cannot be created or opened.
# the run of the second pass cannot be created: run 0 stays
case_run O01 'sample 600' 'inject openat:error=EACCES:when=1 TOLBRIKE.001' '$FM $P7 -fdata.bin -l100' 3 \
  "Cannot open temporary file.
" 'unchanged TOLBRIKE.000 && runs_are . TOLBRIKE.000 && holds TOLBRIKE.000 0 90'
# run 0 cannot be opened by the first merge step: every run stays, and the
# step's output has not been made yet
case_run O02 'sample 600' 'inject openat:error=EACCES:when=2 TOLBRIKE.000' '$FM $P7 -fdata.bin -l100 -s' 3 "" \
  'unchanged TOLBRIKE.00{0..6} && runs_are . "$(echo TOLBRIKE.00{0..6})" && holds TOLBRIKE.006 540 60'
# the first step's output cannot be created
case_run O03 'sample 600' 'inject openat:error=EACCES:when=1 TOLBRIKE.007' '$FM $P7 -fdata.bin -l100' 3 \
  "Cannot open temporary file.
" 'unchanged TOLBRIKE.00{0..6} && runs_are . "$(echo TOLBRIKE.00{0..6})"'

# Reads that fail.
# run 0 cannot be read by the first merge step: every run stays, the
# step's output empty, the target untouched
case_run R01 'sample 600 && records OUT.BIN 100 2' 'inject read:error=EIO TOLBRIKE.000' \
  '$FM $P7 -fdata.bin -l100 -tout.bin' 5 "Merge - Cannot read from data file.
" 'unchanged TOLBRIKE.00{0..7} && runs_are . "$(echo TOLBRIKE.00{0..7})" &&
   holds TOLBRIKE.000 0 90 && holds TOLBRIKE.006 540 60 && [ ! -s TOLBRIKE.007 ]'
# the same with -S: silent, still 5
case_run R02 'sample 600' 'inject read:error=EIO TOLBRIKE.000' '$FM $P7 -fdata.bin -l100 -s' 5 "" \
  'unchanged TOLBRIKE.00{0..7} && runs_are . "$(echo TOLBRIKE.00{0..7})"'
# run 7, written by step 1, cannot be read by step 4: runs 6 to 9 stay
# whole, run 10 stays empty, runs 0 to 5 were merged and are gone
case_run R03 'sample 600' 'inject read:error=EIO TOLBRIKE.007' '$FM $P7 -fdata.bin -l100' 5 \
  "Merge - Cannot read from data file.
" 'unchanged TOLBRIKE.0{06..10} && runs_are . "$(echo TOLBRIKE.0{06..10})" && holds TOLBRIKE.006 540 60 &&
   holds TOLBRIKE.007 0 180 && holds TOLBRIKE.009 360 180 && [ ! -s TOLBRIKE.010 ]'
# The input's reads fail: the sort reads its records (TOLBRIKE_MAP=0), as
# where the input cannot be mapped; a mapped input is never read.
# the input cannot be read at all: no run is written
case_run R04 'sample 600 && records OUT.BIN 100 2' 'inject read:error=EIO data.bin' \
  'env TOLBRIKE_MAP=0 $FM $P7 -fdata.bin -l100 -tout.bin' 5 "Cannot read from data file.
" unchanged
# the input's last read fails, in a later pass (its 3 MB are more than the
# stream reads at once): the runs of the passes before stay whole, the
# current pass writes none, nothing is merged
case_run R05 'sample 30000 && n=$(last_data_read env TOLBRIKE_MAP=0 $FM $P34 -fdata.bin -l100)' \
  'inject read:error=EIO:when=$n data.bin' 'env TOLBRIKE_MAP=0 $FM $P34 -fdata.bin -l100' 5 "Cannot read from data file.
" 'whole_runs_so_far 900 34'
# the input ends early without an error (it shrank): a read error too
case_run R06 'sample 30000 && n=$(last_data_read env TOLBRIKE_MAP=0 $FM $P34 -fdata.bin -l100)' \
  'inject read:retval=0:when=$n data.bin' 'env TOLBRIKE_MAP=0 $FM $P34 -fdata.bin -l100 -s' 5 "" 'whole_runs_so_far 900 34'

# The input grows while it is sorted: the records added are not in the
# runs, so the result is not placed. The sort is stopped as it makes run 0
# (SIGSTOP, sent by strace), and a record is added before it goes on.
case_run G01 'sample 600 && cp data.bin OUT.BIN' "paused TOLBRIKE.000 'head -c 100 \"\$(kept data.bin)\" >>data.bin'" \
  '$FM $P7 -fdata.bin -l100 -tout.bin' 5 "Input file data.bin grew while it was sorted.
" 'same_bytes OUT.BIN "$(kept data.bin)" && no_runs'

# The result placement. The target is never deleted first: whatever
# fails, it stays as it was.
# a rename that fails for another cause: status 7, both messages, the
# input as it was, the sorted records in run 0, private, named by its
# path from the root
case_run N01 'sample 600' 'inject renameat:error=EACCES TOLBRIKE.000' '$FM 1000000 -fdata.bin -l100' 7 \
  "$NOT_PLACED""The sorted records are in $SCRATCH/N01/TOLBRIKE.000.
" 'unchanged TOLBRIKE.000 && holds TOLBRIKE.000 0 600 && [ "$(mode_of TOLBRIKE.000)" = 600 ] &&
   runs_are . TOLBRIKE.000'
# after merging, with -M: the last run is first moved beside the target
# under a fresh hidden name, so that it takes the target's bits there and
# not in a merge directory that may be shared; the rename then fails, the
# result leaves the hidden name that a later sort would remove for one of
# its own, and the message names it there, private; the old target stays
moved_result() {
  local named
  named=$(sed -n 's/^The sorted records are in \(.*\)\.$/\1/p' "$OUTS/$CASE.out")
  [ "$(head -1 "$OUTS/$CASE.out")" = "${NOT_PLACED%$'\n'}" ] && [[ $named == "$SCRATCH/N02/TOLBRIKE-sorted."?????? ]] &&
    holds "${named#"$SCRATCH/N02/"}" 0 600 && [ "$(mode_of "$named")" = 600 ] ||
    { echo "$CASE: the records are not where [$(cat "$OUTS/$CASE.out")] says" >&2; return 1; }
}
case_run N02 'sample 600 && records OUT.BIN 100 2 && mkdir runs' 'inject_every renameat:error=EACCES' \
  '$FM $P7 -fdata.bin -l100 -tout.bin -mruns' 7 ANY \
  'moved_result && unchanged TOLBRIKE-sorted.* && [ -z "$(ls -A | grep -F .TOLBRIKE-)" ] && runs_are runs "" && runs_are . ""'
# the same with -S: silent, still 7
case_run N03 'sample 600' 'inject renameat:error=EACCES TOLBRIKE.012' '$FM $P7 -fdata.bin -l100 -s' 7 "" \
  'unchanged TOLBRIKE.012 && holds TOLBRIKE.012 0 600'
# every rename says other device: the copy cannot be renamed either; it is
# removed and the records stay in the run
case_run N04 'sample 600' 'strace -f -qq -o /dev/null -e trace=renameat -e inject=renameat:error=EXDEV' \
  '$FM 1000000 -fdata.bin -l100 -tout.bin' 7 "$NOT_PLACED""The sorted records are in $SCRATCH/N04/TOLBRIKE.000.
" 'unchanged TOLBRIKE.000 && holds TOLBRIKE.000 0 600 && no_copy_left'
# the first rename finds no path: the run is copied to the target instead
case_run N05 'sample 600' 'inject renameat:error=ENOENT:when=1 TOLBRIKE.012' '$FM $P7 -fdata.bin -l100 -tout.bin' 0 "" \
  'unchanged OUT.BIN && holds OUT.BIN 0 600 && no_runs && no_copy_left'
# a target name holding a blank is never copied: the run stays, and the
# message quotes its path as a shell needs it
case_run N06 'sample 600 && mkdir "my dir"' 'inject renameat:error=EXDEV:when=1 TOLBRIKE.000' \
  '$FM 1000000 -fdata.bin -l100 "-tmy dir/out file.bin" "-mmy dir"' 7 \
  "$NOT_PLACED""The sorted records are in '$SCRATCH/N06/my dir/TOLBRIKE.000'.
" 'unchanged "my dir/TOLBRIKE.000" && holds "my dir/TOLBRIKE.000" 0 600 && [ ! -e "my dir/OUT FILE.BIN" ]'
# the run cannot be moved beside the target (a file system that refuses):
# it is copied there instead, and the run goes
case_run N11 'sample 600 && mkdir runs' 'inject renameat2:error=EACCES runs/TOLBRIKE.012' \
  '$FM $P7 -fdata.bin -l100 -tout.bin -mruns' 0 "" \
  'unchanged OUT.BIN && holds OUT.BIN 0 600 && runs_are runs "" && no_copy_left && [ -z "$(ls -A runs)" ]'
# the result cannot be flushed to the disk: the target is not touched, and
# the result keeps the private bits of a run
case_run N07 'sample 600 && records OUT.BIN 100 2' 'inject fsync:error=EIO TOLBRIKE.012' \
  '$FM $P7 -fdata.bin -l100 -tout.bin' 4 "$MERGE_FAILED" 'unchanged TOLBRIKE.012 && [ "$(mode_of TOLBRIKE.012)" = 600 ]'
# sorted in place with the runs on /dev/shm, an input whose name holds a
# blank is never copied: the input stays as it was, the records in the run
# Guards against deleting the input before finding that the copy is refused.
case_run N08 'sample 600 && mv data.bin "my data.bin" && on_shm' '' \
  '$FM 1000000 "-fmy data.bin" -l100 -m$SHM/N08' 7 "$NOT_PLACED""The sorted records are in $SHM/N08/TOLBRIKE.000.
" 'unchanged && cmp -s "my data.bin" "$(kept data.bin)" && holds $SHM/N08/TOLBRIKE.000 0 600'

# long_target_dir: a directory under $SHM, as $long, whose path of 4080
# characters leaves room for a target's name but not for the path of a
# copy's beside it, with an old target in it, a copy of OLD.BIN.
long_target_dir() {
  mkdir "$SHM/$CASE"
  deep_dir "$SHM/$CASE" 4080
  records OLD.BIN 100 5
  cp OLD.BIN "$long/OUT.BIN"
}

# on_small_fs DIR COMMAND...: runs COMMAND in a private mount namespace
# where DIR is a tmpfs of 32 KiB holding OUT.BIN, a copy of OLD.BIN; what
# became of DIR is noted for after: $OUTS/CASE.kept says "kept" when
# OUT.BIN is still OLD.BIN, $OUTS/CASE.left lists DIR.
on_small_fs() {
  local dir=$1
  shift
  unshare -m bash -c '
    dir=$1 notes=$2
    shift 2
    mount -t tmpfs -o size=32k tmpfs "$dir" || exit 99
    cp OLD.BIN "$dir/OUT.BIN"
    "$@"
    status=$?
    if cmp -s "$dir/OUT.BIN" OLD.BIN; then echo kept >"$notes.kept"; fi
    ls -A "$dir" >"$notes.left"
    exit $status' _ "$dir" "$OUTS/$CASE" "$@"
}

# a target directory whose path leaves no room for the path of the copy
# beside the target: the copy is made and named relative to the
# directory, and placed; nothing else is left there. The same through a
# result moved beside such a target on one file system.
# Guards against a target the sort takes but cannot place (status 7).
case_run N10 'sample 600 && long_target_dir' '' '$FM $ONE -fdata.bin -l100 -t"$long/out.bin"' 0 "" \
  '[ "$(ls -A "$long")" = OUT.BIN ] && holds "$long/OUT.BIN" 0 600 && no_runs'
case_run N12 'sample 600 && long_target_dir && mkdir "$SHM/N12/runs"' '' \
  '$FM $P7 -fdata.bin -l100 -t"$long/out.bin" -m"$SHM/N12/runs"' 0 "" \
  '[ "$(ls -A "$long")" = OUT.BIN ] && holds "$long/OUT.BIN" 0 600 && [ -z "$(ls -A "$SHM/N12/runs")" ]'

# an existing target on a file system too small for the result (a small
# tmpfs, mounted in a private mount namespace): the copy fails for want
# of room, the old target stays whole and the records stay in their run
# Guards against deleting the target before the copy is known to fit.
if unshare -m true 2>/dev/null; then
  case_run N09 'sample 600 && records OLD.BIN 100 5 && mkdir small' 'on_small_fs small' \
    '$FM $ONE -fdata.bin -l100 -tsmall/out.bin' 7 "$NOT_PLACED""The sorted records are in $SCRATCH/N09/TOLBRIKE.000.
" '[ "$(cat "$OUTS/N09.kept" 2>/dev/null)" = kept ] && [ "$(cat "$OUTS/N09.left")" = OUT.BIN ] &&
   holds TOLBRIKE.000 0 600'
else
  echo "N09 skipped: no private mount namespace here (unshare -m)"
fi

finish
