#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests the line that says why: a message about a file that failed for a
# reason the system gave keeps its words on standard output, and is
# followed on standard error by "tolbrike: PATH: REASON", the host path
# and the text of the errno; a message whose words give the reason already
# gets no second line, nor does one where no call failed with an errno;
# -S silences both lines and keeps the status. Faults the machine cannot
# be made to give (a full disk, an error of the disk) are made with a small
# tmpfs in a private mount namespace and with strace's fault injection.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
need_strace

# The rows about rights run as nobody, in a scratch directory nobody may
# enter and write.
rights_as_nobody 777
CASE_MODE=777

# inject SYSCALL:HOW FILE: the wrapper that makes the calls SYSCALL on FILE
# (of the case's directory) fail as HOW says, by either name strace knows
# the file by.
inject() {
  echo "strace -f -qq -o \$OUTS/\$CASE.trace -e trace=${1%%:*} -e inject=$1 -P $2 -P \$PWD/$2"
}

# expect_stderr ID TEXT: the error output was exactly TEXT, but for the
# note strace makes of a path given to -P that it resolved.
expect_stderr() {
  if ! printf '%s' "$2" | cmp -s - <(grep -v '^strace: Requested path' "$OUTS/$1.err"); then
    fail "$1" "error output differs: got [$(cat "$OUTS/$1.err")], expected [$2]"
  fi
}

# reason ID SETUP WRAPPER COMMAND STATUS OUTPUT ERROR: the case as case_run
# runs it, with exactly ERROR on standard error; then again with -S, which
# must end with the same status and print nothing on either.
reason() {
  local id=$1 setup=$2 wrapper=$3 command=$4 want_status=$5 want_out=$6 want_err=$7
  case_run "$id" "$setup" "$wrapper" "$command" "$want_status" "$want_out" true
  expect_stderr "$id" "$want_err"
  case_run "$id.S" "$setup" "$wrapper" "$command -S" "$want_status" "" true
  expect_stderr "$id.S" ""
}

SAMPLE='"$TOLBRIKE_GEN" -s 7 600 data.bin'
NOT_OPENED="Cannot open input file.
"
NO_READ="Cannot read from data file.
"
NO_RUN="Cannot open temporary file.
"
SORT_FAILED="Could not write data to temporary sort files.  Aborting sort.
"
MERGE_FAILED="Could not write data to temporary merge files.  Aborting sort.
"
NOT_PLACED=" Tolbrike - Error occurred while renaming files.
"

# ---- The input ----
# a missing input names the path it was looked for at
reason I01 '' '' '$TB -fnope.bin -l10' 3 "$NOT_OPENED" "tolbrike: NOPE.BIN: No such file or directory
"
# the input found in another case is shown by the name it has on the disk
reason I02 'mkdir Sub && echo x >Sub/Gone' '' '$TB -fsub/gone/x -l10' 3 "$NOT_OPENED" \
  "tolbrike: Sub/Gone/X: Not a directory
"
# a directory opens, and reading it is what fails
reason I03 'mkdir adir' '' '$TB -fadir -l10' 3 "Input file adir is not a regular file.
" "tolbrike: adir: Is a directory
"
# an input the user may not read
reason I04 "$SAMPLE && chmod 600 data.bin" "$NOBODY" '$TB -fdata.bin -l100' 3 "$NOT_OPENED" \
  "tolbrike: data.bin: Permission denied
"
# a named pipe is no file, and no call failed: no second line
reason I05 'mkfifo data.bin' '' 'timeout 10 $TB -fdata.bin -l10' 3 "Input file data.bin is not a regular file.
" ""
# names that hold control characters or bytes that are not UTF-8 are
# shown as bash's $'...' with those bytes escaped, on standard output and
# standard error alike, never raw: a newline would break the message in
# two, an escape sequence would run on the terminal; UTF-8 stays as it is
reason I07 'mkdir "$(printf "a\nb\033[1m\x80")"' '' '$TB -f"$(printf "a\nb\033[1m\x80")" -l10' 3 \
  "Input file \$'a\\nb\\033[1m\\x80' is not a regular file.
" "tolbrike: \$'a\\nb\\033[1m\\x80': Is a directory
"
reason I08 'mkdir "é d"' '' '$TB -f"é d" -l10' 3 "Input file 'é d' is not a regular file.
" "tolbrike: 'é d': Is a directory
"
# a file of /proc holds more than its size says: refused, never sorted as
# empty and reported sorted
reason I09 '' '' '$TB -f/proc/version -l10 -tout.bin' 3 "$NOT_OPENED" "tolbrike: /proc/version: its size is not known
"
# a read of the input that fails, on one thread
reason I06 "$SAMPLE" "env TOLBRIKE_MAP=0 $(inject read:error=EIO data.bin)" '$FM $ONE -fdata.bin -l100' 5 \
  "$NO_READ" "tolbrike: data.bin: Input/output error
"

# ---- The places the sort writes ----
# a missing merge directory and a missing target directory: the message
# says so in its own words, the system's follow
reason P01 "$SAMPLE" '' '$TB -fdata.bin -l100 -Mnone' 3 "Cannot use NONE as the merge directory: it does not exist.
" "tolbrike: NONE: No such file or directory
"
reason P02 "$SAMPLE" '' '$TB -fdata.bin -l100 -tnone/out.bin' 3 \
  "Cannot create target file NONE/OUT.BIN: its directory does not exist.
" "tolbrike: NONE: No such file or directory
"
# a merge directory and a target directory the user may not write: the
# message gives the system's reason in its own words, and the line on
# standard error gives it too, in the form a script reads
reason P03 "$SAMPLE && mkdir ro && chmod 555 ro" "$NOBODY" '$TB -fdata.bin -l100 -Mro' 3 \
  "Cannot use ro as the merge directory: Permission denied.
" "tolbrike: ro: Permission denied
"
reason P04 "$SAMPLE && mkdir ro && chmod 555 ro" "$NOBODY" '$TB -fdata.bin -l100 -tro/out.bin' 3 \
  "Cannot create target file ro/OUT.BIN: Permission denied.
" "tolbrike: ro: Permission denied
"
# a merge directory that is a file: our words, no call failed
reason P05 "$SAMPLE && echo x >afile" '' '$TB -fdata.bin -l100 -Mafile' 3 \
  "Cannot use afile as the merge directory: it is not a directory.
" ""
# another user's target in a sticky directory (as /tmp): the rename over it
# could never be made, and is found before the sort, not after it; the
# same for another user's input sorted there in place
if [ -n "$NOBODY" ]; then
  reason P06 "$SAMPLE && chmod 644 data.bin && mkdir -m 1777 shared && echo x >shared/out.bin" "$NOBODY" \
    '$TB -fdata.bin -l100 -tshared/out.bin' 3 "Cannot create target file shared/out.bin: Operation not permitted.
" "tolbrike: shared/out.bin: Operation not permitted
"
  reason P07 "$SAMPLE && chmod 666 data.bin && mkdir -m 1777 shared && mv data.bin shared/" "$NOBODY" \
    '$TB -fshared/data.bin -l100' 3 "Cannot create target file shared/data.bin: Operation not permitted.
" "tolbrike: shared/data.bin: Operation not permitted
"
fi

# ---- The run files ----
# a run that cannot be created, written in a pass, written in a merge step
reason F01 "$SAMPLE" "$(inject openat:error=EACCES:when=1 TOLBRIKE.000)" '$FM $ONE -fdata.bin -l100' 3 \
  "$NO_RUN" "tolbrike: TOLBRIKE.000: Permission denied
"
reason F02 "$SAMPLE" "env TOLBRIKE_THREADS=1 $(inject write:error=ENOSPC:when=1 TOLBRIKE.000)" \
  '$FM $ONE -fdata.bin -l100' 4 "$SORT_FAILED" "tolbrike: TOLBRIKE.000: No space left on device
"
reason F03 "$SAMPLE" "env TOLBRIKE_THREADS=1 $(inject write:error=ENOSPC:when=1 $P7_MERGE_RUN)" \
  '$FM $P7 -fdata.bin -l100' 4 "$MERGE_FAILED" "tolbrike: $P7_MERGE_RUN: No space left on device
"
# a run of a merge step that cannot be read
reason F04 "$SAMPLE" "$(inject read:error=EIO TOLBRIKE.000)" 'env TOLBRIKE_MAP=0 $FM $P7 -fdata.bin -l100' 5 \
  "Merge - Cannot read from data file.
" "tolbrike: TOLBRIKE.000: Input/output error
"
# another user's file at a run's name in a shared directory, which the
# sort may not remove (the input, sorted in place, is the sort's own): the
# create finds it there, and the removal's reason is the one to give
if [ -n "$NOBODY" ]; then
  reason F05 "$SAMPLE && chown nobody data.bin && echo x >TOLBRIKE.000 && chmod 1777 ." "$NOBODY" \
    '$FM $ONE -fdata.bin -l100' 3 "$NO_RUN" \
    "tolbrike: TOLBRIKE.000: Operation not permitted
"
else
  echo "F05 skipped: it needs another user's file, and so root"
fi
# the same faults struck on the threads: the reason is the failing call's
# own, whichever thread made it, and the message the one thread's
F16_SAMPLE='"$TOLBRIKE_GEN" -s 7 $F16_RECORDS data.bin'
reason T01 "$F16_SAMPLE" "env TOLBRIKE_THREADS=8 TOLBRIKE_KEEP_RUNS=0 $(inject pwrite64:error=ENOSPC:when=1 TOLBRIKE.003)" \
  '$FM $F16 -fdata.bin -l100' 4 "$SORT_FAILED" "tolbrike: TOLBRIKE.003: No space left on device
"
reason T02 "$F16_SAMPLE" "env TOLBRIKE_THREADS=8 TOLBRIKE_MAP=0 $(inject pread64:error=EIO:when=1 data.bin)" \
  '$FM $F16 -fdata.bin -l100' 5 "$NO_READ" "tolbrike: data.bin: Input/output error
"

# ---- The placement ----
# a result that cannot be flushed, or renamed over the target
reason N01 "$SAMPLE" "$(inject fsync:error=EIO TOLBRIKE.000)" '$FM $ONE -fdata.bin -l100' 4 "$MERGE_FAILED" \
  "tolbrike: TOLBRIKE.000: Input/output error
"
reason N02 "$SAMPLE" "$(inject renameat:error=EACCES TOLBRIKE.000)" '$FM $ONE -fdata.bin -l100' 7 \
  "$NOT_PLACED""The sorted records are in $SCRATCH/N02/TOLBRIKE.000.
" "tolbrike: data.bin: Permission denied
"

# on_small_fs COMMAND...: runs COMMAND in a private mount namespace where
# small is a tmpfs of 32 KiB holding OUT.BIN, a copy of OLD.BIN.
on_small_fs() {
  unshare -m bash -c 'mount -t tmpfs -o size=32k tmpfs small || exit 99
    cp OLD.BIN small/OUT.BIN
    exec "$@"' _ "$@"
}

# a target on a full file system: the result, on another, is copied there
# and the copy finds no room; the message is the rename's, as ever, and the
# second line names the target and the real reason, after the word, before
# the first pass, that the copy would not fit there
if unshare -m true 2>/dev/null; then
  reason N03 "$SAMPLE && records OLD.BIN 100 5 && mkdir small" on_small_fs \
    '$FM $ONE -fdata.bin -l100 -tsmall/out.bin' 7 "$NOT_PLACED""The sorted records are in $SCRATCH/N03/TOLBRIKE.000.
" "tolbrike: the target's directory $SCRATCH/N03/small has 28672 bytes free, and the copy of the result takes 60000 there; sorting on
tolbrike: small/OUT.BIN: No space left on device
"
else
  echo "N03 skipped: no private mount namespace here (unshare -m)"
fi

# ---- tolbrike-cluster ----
# Rank 0 alone checks the start: its line comes once a job. A rank's own
# directory that is in its way is that rank's alone. mpirun adds lines of
# its own to the error output of a job that fails, so the lines of the
# program are counted among them.
if [ -n "${TOLBRIKE_CLUSTER:-}" ]; then
  . "$HERE/cluster_lib.sh"
  MPI=(mpirun --oversubscribe -np 3)
  # once ID LINE: the error output of the case holds LINE exactly once, and
  # no other line of the program.
  once() {
    local got
    got=$(grep '^tolbrike' "$OUTS/$1.err" || true)
    [ "$got" = "$2" ] || fail "$1" "error output holds [$got], expected [$2] once"
  }
  case_run C01 '' '' '"${MPI[@]}" $CL -fnope.bin -l20' 3 "$NOT_OPENED" true
  once C01 "tolbrike-cluster: NOPE.BIN: No such file or directory"
  case_run C01.S '' '' '"${MPI[@]}" $CL -fnope.bin -l20 -S' 3 "" true
  once C01.S ""
  case_run C02 'records data.bin 20 3000 -a 4 && echo x >TOLBRIKE-R1' '' '"${MPI[@]}" $CL -fdata.bin -l20 -tout.bin' 3 \
    "Cannot use $SCRATCH/C02/TOLBRIKE-R1 as the merge directory: a file of that name is in the way.
" true
  once C02 "tolbrike-cluster: $SCRATCH/C02/TOLBRIKE-R1: Not a directory"
else
  echo "C01 and C02 skipped: tolbrike-cluster was not built"
fi

finish
