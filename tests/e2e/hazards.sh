#!/usr/bin/env bash
# Tests the hazards of a shared machine that the start-up and failure
# scripts leave out: inputs that are no files (a named pipe nobody writes,
# a device), inputs and targets that are run files of a merge directory
# named another way, a merge directory the user may not write, and files
# changed by someone else while the sort runs: the target's directory
# made read-only, the directory made unreadable, the input grown after
# its passes were read.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_strace

# Root passes every access test, so the rows about rights run as nobody,
# in a scratch directory nobody may enter and write.
NOBODY=""
if [ "$(id -u)" = 0 ]; then
  chmod 777 "$SCRATCH"
  NOBODY="setpriv --reuid=nobody --regid=nogroup --clear-groups"
fi

# 600 records of 100 bytes with a report of 14100 bytes: runs 0 to 6 of the
# passes, merged two at a time into runs 7 to 12.
P7=14100

# Each row's directory is open to all, for the rows that run as nobody.
ROW_DIR_MODE=777

# paused_at CALL N FILE ACTION COMMAND...: runs COMMAND under strace,
# which stops it (SIGSTOP) once it has made its call number N of CALL on
# FILE; the shell words ACTION are run while it is stopped, then it goes
# on. Its output goes to $OUTS/CASE.out, its status to $status.
paused_at() {
  local call=$1 n=$2 file=$3 action=$4 tracer sorter
  shift 4
  strace -f -qq -o "$OUTS/$CASE.trace" -e trace="$call" -e inject="$call:signal=SIGSTOP:when=$n" \
    -P "$file" "$@" >"$OUTS/$CASE.out" 2>"$OUTS/$CASE.err" &
  tracer=$!
  if sorter=$(stopped_at "$OUTS/$CASE.trace" "$call("); then
    eval "$action"
    kill -CONT "$sorter"
  else
    echo "$CASE: the sort never stopped at $call $n on $file" >&2
  fi
  set +e
  wait "$tracer"
  status=$?
  set -e
}

# paused RUN ACTION COMMAND...: as paused_at, stopping the sort as it
# creates the run file RUN.
paused() {
  local made=$1
  shift
  paused_at openat 1 "$made" "$@"
}

# Inputs that are not files.
# a named pipe that nobody writes is refused at once, never waited on
row H01 'mkfifo data.bin' 'timeout 10 $TB -fdata.bin -l10' 3 "Input file data.bin is not a regular file.
" unchanged
# a device that never ends is refused, never read
row H02 '' 'timeout 10 $TB -f/dev/zero -l10' 3 "Input file /dev/zero is not a regular file.
" unchanged

# Targets that are not regular files are refused before anything is
# written, and the node is left as it was: replacing it would delete a
# device, a FIFO or a socket and put a regular file in its place.
row H11 'records data.bin 10 5 && mkfifo fifo' '$TB -fdata.bin -l10 -tfifo' 3 \
  "Cannot create target file fifo: it is not a regular file.
" unchanged
row H12 'records data.bin 10 5 && perl -MIO::Socket::UNIX -e "IO::Socket::UNIX->new(Local => q(sock), Listen => 1) or die"' \
  '$TB -fdata.bin -l10 -tsock' 3 "Cannot create target file sock: it is not a regular file.
" unchanged
# a device node (made as root: the null device, so a mistake costs nothing)
if [ "$(id -u)" = 0 ]; then
  row H13 'records data.bin 10 5 && mknod null c 1 3' '$TB -fdata.bin -l10 -tnull' 3 \
    "Cannot create target file null: it is not a regular file.
" 'unchanged && [ -c null ]'
fi
# a link to a device is refused like the device
row H14 'records data.bin 10 5 && ln -s /dev/null null' '$TB -fdata.bin -l10 -tnull' 3 \
  "Cannot create target file null: it is not a regular file.
" 'unchanged && [ -c /dev/null ]'

# Inputs and targets that are run files of the merge directory through a
# link: the sort would overwrite the run, or delete it, by its own name.
# Guards against checking the name alone.
row H15 'mkdir runs && records runs/TOLBRIKE.003 10 5 && ln -s runs/TOLBRIKE.003 data.bin' \
  '$TB -fdata.bin -l10 -mruns' 3 "Input file data.bin is the temporary file runs/TOLBRIKE.003 of the sort.
" unchanged
row H16 'mkdir runs && records runs/TOLBRIKE.003 10 5 && ln runs/TOLBRIKE.003 data.bin' \
  '$TB -fdata.bin -l10 -mruns' 3 "Input file data.bin is the temporary file runs/TOLBRIKE.003 of the sort.
" unchanged
row H17 'records data.bin 10 5 && records TOLBRIKE.001 10 5 && ln -s TOLBRIKE.001 out.bin' \
  '$TB -fdata.bin -l10 -tout.bin' 3 "Target file out.bin is the temporary file TOLBRIKE.001 of the sort.
" unchanged
row H18 'records data.bin 10 5 && records TOLBRIKE.001 10 5 && ln TOLBRIKE.001 out.bin' \
  '$TB -fdata.bin -l10 -tout.bin' 3 "Target file out.bin is the temporary file TOLBRIKE.001 of the sort.
" unchanged

# Run files of a merge directory named another way than the current one.
# an input in the -M directory with a run's name would be overwritten
row H03 'mkdir runs && records runs/TOLBRIKE.002 10 5' '$TB -fruns\\tolbrike.002 -l10 -mruns' 3 \
  "Input file runs/TOLBRIKE.002 has the name of a temporary file of the sort.
" unchanged
# the same directory reached by its absolute path and by a detour
row H04 'mkdir runs && records runs/TOLBRIKE.002 10 5' '$TB -f$PWD/runs/tolbrike.002 -l10 -m./runs/../runs' 3 \
  "Input file $SCRATCH/H04/runs/TOLBRIKE.002 has the name of a temporary file of the sort.
" unchanged
# a target with the name of a run past 999 would be deleted by the merge
row H05 'mkdir runs && records data.bin 10 5' '$TB -fdata.bin -l10 -truns\\tolbrike.1000 -m.\\runs\\' 3 \
  "Target file runs/TOLBRIKE.1000 has the name of a temporary file of the sort.
" unchanged

# Rights.
# a merge directory the user may not write: no run can be made, nothing
# is written, the input is whole
row H06 'records data.bin 100 600 && chmod 666 data.bin && mkdir ro && chmod 555 ro' \
  '$NOBODY $FM $P7 -fdata.bin -l100 -mro' 3 "Cannot open temporary file.
" unchanged

# Files changed while the sort runs.
# the target's directory is made read-only during the merge: the old
# target cannot be replaced and stays as it was; the sorted records are in
# the last run
case_dir H07
chmod 777 .
records data.bin 100 600
mkdir out && chmod 777 out
records out/OUT.BIN 100 5
chmod 666 data.bin out/OUT.BIN
checks=$((checks + 1))
paused TOLBRIKE.009 'chmod 555 out' $NOBODY "$FM" "$P7" -fdata.bin -l100 -tout\\out.bin
expect_status H07 7
expect_stdout H07 " Tolbrike - Error occurred while renaming files.
The sorted records are in $SCRATCH/H07/TOLBRIKE.012.
"
same_bytes out/OUT.BIN "$(kept out/OUT.BIN)" || fail H07 "the old target was touched"
same_bytes data.bin "$(kept data.bin)" || fail H07 "the input was touched"
{ [ "$(run_files .)" = TOLBRIKE.012 ] && in_order 100 "" TOLBRIKE.012 data.bin; } || fail H07 "the result is not in run 12"
cd "$SCRATCH"

# the directory may no longer be listed (its read bit taken away) during
# the merge: the name data.bin was found for DATA.BIN at the start, and
# the result must go there (0) or stay in its run with the input whole
# (7), never under another name.
# Guards against taking the name as spelled when the directory cannot be
# listed, which would make a sorted DATA.BIN beside the unsorted data.bin.
case_dir H10
chmod 777 .
records data.bin 100 600
chmod 666 data.bin
checks=$((checks + 1))
paused TOLBRIKE.009 'chmod 333 .' $NOBODY "$FM" "$P7" -fdata.bin -l100
chmod 777 .
if [ "$status" = 0 ]; then
  in_order 100 "" data.bin "$(kept data.bin)" || fail H10 "status 0, but data.bin is not sorted"
elif [ "$status" = 7 ]; then
  same_bytes data.bin "$(kept data.bin)" || fail H10 "status 7, but the input was touched"
else
  fail H10 "status $status, expected 0 or 7"
fi
[ ! -e DATA.BIN ] || fail H10 "the result was put under another name, DATA.BIN"
cd "$SCRATCH"

# grown_case ID TARGET...: a record is added to the input once its passes
# are read, as the merge makes run 9; the sort must not place a result
# that lacks it. Sorting in place it would delete the only copy of the
# new record with the input.
grown_case() {
  local id=$1
  shift
  case_dir "$id"
  records data.bin 100 600
  records extra.rec 100 1 -s 99
  records OUT.BIN 100 5
  cat "$(kept data.bin)" extra.rec >"$OUTS/$id.grown"
  checks=$((checks + 1))
  paused TOLBRIKE.009 'cat extra.rec >>data.bin' "$FM" "$P7" -fdata.bin -l100 "$@"
  expect_status "$id" 5
  expect_stdout "$id" "Input file data.bin grew while it was sorted.
"
  same_bytes data.bin "$OUTS/$id.grown" || fail "$id" "the input lost the record added to it"
  same_bytes OUT.BIN "$(kept OUT.BIN)" || fail "$id" "the target was replaced by a result without the new record"
  no_runs || fail "$id" "the runs of a sort refused for a grown input were left behind"
  cd "$SCRATCH"
}

# Guards against looking for growth only as the passes end: a record added
# during the merge would be lost with the input.
grown_case H08
# The same onto a separate target, which must not be replaced by a result
# that lacks the new record.
grown_case H09 -tout.bin

# The input rewritten in place during the merge, to the same size, with
# its modification time set back: only its status-change time tells. The
# sort must not put its result over the rewrite.
# Guards against watching the size and modification time alone.
case_dir H19
records data.bin 100 600
records rewrite.bin 100 600 -s 5
checks=$((checks + 1))
paused TOLBRIKE.009 'cat rewrite.bin >data.bin && touch -r "$(kept data.bin)" data.bin' "$FM" "$P7" -fdata.bin -l100
expect_status H19 5
expect_stdout H19 "Input file data.bin changed while it was sorted.
"
same_bytes data.bin rewrite.bin || fail H19 "the rewrite of the input was lost"
no_runs || fail H19 "the runs of a sort refused for a changed input were left behind"
cd "$SCRATCH"

# An input of fewer than two records is copied onto a separate target as
# it was measured, under the same watch: records added while the sort
# waited for the lock of its merge directory (here: stopped just after
# taking it) make it refuse, and no target is made.
# Guards against copying the input to its end, unsorted.
case_dir H20
records data.bin 100 1
records more.bin 100 20 -s 3
checks=$((checks + 1))
paused_at flock 1 "$PWD" 'cat more.bin >>data.bin' "$FM" 1000000 -fdata.bin -l100 -tout.bin
expect_status H20 5
expect_stdout H20 "Input file data.bin grew while it was sorted.
"
[ ! -e OUT.BIN ] || fail H20 "a target was made of an input that grew"
cd "$SCRATCH"
# A file that reports no bytes but reads some (/proc) is taken as
# measured: an empty input, copied as such; never an unsorted target.
row H21 '' '$TB -f/proc/version -l10 -tout.bin' 0 "" '[ -f OUT.BIN ] && [ ! -s OUT.BIN ]'

if [ "$(id -u)" = 0 ]; then
  # The result run swapped for a link to another file between the merge
  # and the placement: the link's file keeps its bits, and the old target
  # stays. Guards against setting the result's bits through its name.
  case_dir H22
  records data.bin 100 600
  records OUT.BIN 100 5
  records victim 10 3
  chmod 600 victim
  checks=$((checks + 1))
  paused_at openat 2 TOLBRIKE.012 'mv TOLBRIKE.012 moved.012 && ln -s victim TOLBRIKE.012' \
    "$FM" "$P7" -fdata.bin -l100 -tout.bin
  expect_status H22 7
  [ "$(mode_of victim)" = 600 ] || fail H22 "the sort changed the bits of another file to $(mode_of victim)"
  same_bytes victim "$(kept victim)" || fail H22 "the sort changed another file"
  same_bytes OUT.BIN "$(kept OUT.BIN)" || fail H22 "the target was replaced by something not the result"
  cd "$SCRATCH"

  # Root sorting another user's file in place gives the result back to
  # that user, with its group and bits, on one file system and across two.
  # Guards against leaving the sorted file to root.
  other_fs_scratch SHM
  owner_case() {
    local id=$1
    shift
    case_dir "$id"
    records data.bin 100 600
    chown nobody:nogroup data.bin
    chmod 640 data.bin
    run "$id" "$FM" "$P7" -fdata.bin -l100 "$@"
    expect_status "$id" 0
    [ "$(stat -c '%U:%G %a' data.bin)" = "nobody:nogroup 640" ] ||
      fail "$id" "the sorted file is $(stat -c '%U:%G %a' data.bin), not nobody:nogroup 640"
    in_order 100 "" data.bin "$(kept data.bin)" || fail "$id" "data.bin is not sorted"
    cd "$SCRATCH"
  }
  owner_case H23
  mkdir "$SHM/H24"
  owner_case H24 -m"$SHM/H24"
fi

finish
