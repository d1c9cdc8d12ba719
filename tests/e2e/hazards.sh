#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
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

# The rows about rights run as nobody, in a scratch directory nobody may
# enter and write.
rights_as_nobody 777

# Each case's directory is open to all, for the cases that run as nobody.
CASE_MODE=777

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
# a merge directory the user may not write: refused with its reason
# before the first pass, nothing is written, the input is whole
row H06 'records data.bin 100 600 && chmod 666 data.bin && mkdir ro && chmod 555 ro' \
  '$NOBODY $FM $P7 -fdata.bin -l100 -mro' 3 "Cannot use ro as the merge directory: Permission denied.
" unchanged

# Files changed while the sort runs.
# the target's directory is made read-only during the merge: the old
# target cannot be replaced and stays as it was; the sorted records are in
# the last run
case_run H07 'records data.bin 100 600 && mkdir out && chmod 777 out && records out/OUT.BIN 100 5 &&
  chmod 666 data.bin out/OUT.BIN' 'paused $P7_MERGE_RUN "chmod 555 out" $NOBODY' '$FM $P7 -fdata.bin -l100 -tout\\out.bin' 7 \
  " Tolbrike - Error occurred while renaming files.
The sorted records are in $SCRATCH/H07/$P7_RESULT.
" 'same_bytes out/OUT.BIN "$(kept out/OUT.BIN)" && same_bytes data.bin "$(kept data.bin)" &&
   [ "$(run_files .)" = $P7_RESULT ] && in_order 100 "" $P7_RESULT data.bin'

# the directory may no longer be listed (its read bit taken away) during
# the merge: the name data.bin was found for DATA.BIN at the start, and
# the result must go there (0) or stay in its run with the input whole
# (7), never under another name.
# Guards against taking the name as spelled when the directory cannot be
# listed, which would make a sorted DATA.BIN beside the unsorted data.bin.
case_run H10 'records data.bin 100 600 && chmod 666 data.bin' 'paused $P7_MERGE_RUN "chmod 333 ." $NOBODY' \
  '$FM $P7 -fdata.bin -l100' "0|7" ANY 'chmod 777 . && [ ! -e DATA.BIN ] &&
   { { [ "$status" = 0 ] && in_order 100 "" data.bin "$(kept data.bin)"; } ||
     { [ "$status" = 7 ] && same_bytes data.bin "$(kept data.bin)"; }; }'

# grown_case ID [TARGET]: a record is added to the input once its passes
# are read, as the merge makes a run; the sort must not place a result
# that lacks it. Sorting in place it would delete the only copy of the
# new record with the input.
grown_case() {
  case_run "$1" 'records data.bin 100 600 && records extra.rec 100 1 -s 99 && records OUT.BIN 100 5 &&
    cat "$(kept data.bin)" extra.rec >grown.rec' 'paused $P7_MERGE_RUN "cat extra.rec >>data.bin"' \
    "\$FM \$P7 -fdata.bin -l100 ${2:-}" 5 "Input file data.bin grew while it was sorted.
" 'same_bytes data.bin grown.rec && same_bytes OUT.BIN "$(kept OUT.BIN)" && no_runs'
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
# rewrite_in_place: data.bin rewritten with the records of rewrite.bin,
# its modification time set back to what it was.
rewrite_in_place() {
  cat rewrite.bin >data.bin && touch -r "$(kept data.bin)" data.bin
}
case_run H19 'records data.bin 100 600 && records rewrite.bin 100 600 -s 5' 'paused $P7_MERGE_RUN rewrite_in_place' \
  '$FM $P7 -fdata.bin -l100' 5 "Input file data.bin changed while it was sorted.
" 'same_bytes data.bin rewrite.bin && no_runs'

# An input of fewer than two records is copied onto a separate target as
# it was measured, under the same watch: records added while the sort
# waited for the lock of its merge directory (here: stopped just after
# taking it) make it refuse, and no target is made.
# Guards against copying the input to its end, unsorted.
case_run H20 'records data.bin 100 1 && records more.bin 100 20 -s 3' 'paused_at flock 1 "$PWD" "cat more.bin >>data.bin"' \
  '$FM $ONE -fdata.bin -l100 -tout.bin' 5 "Input file data.bin grew while it was sorted.
" '[ ! -e OUT.BIN ]'
# A file that reports no bytes but reads some (/proc) is no input whose
# size is known: refused, never an empty target reported as sorted.
row H21 '' '$TB -f/proc/version -l10 -tout.bin' 3 "Cannot open input file.
" '[ ! -e OUT.BIN ]'

if [ "$(id -u)" = 0 ]; then
  # The result run swapped for a link to another file between the merge
  # and the placement: the link's file keeps its bits, and the old target
  # stays. Guards against setting the result's bits through its name.
  swap_result() {
    mv $P7_RESULT moved.run && ln -s victim $P7_RESULT
  }
  case_run H22 'records data.bin 100 600 && records OUT.BIN 100 5 && records victim 10 3 && chmod 600 victim' \
    'paused_at openat 2 $P7_RESULT swap_result' '$FM $P7 -fdata.bin -l100 -tout.bin' 7 ANY \
    '[ "$(mode_of victim)" = 600 ] && same_bytes victim "$(kept victim)" && same_bytes OUT.BIN "$(kept OUT.BIN)"'

  # Root sorting another user's file in place gives the result back to
  # that user, with its group and bits, on one file system and across two.
  # Guards against leaving the sorted file to root.
  other_fs_scratch SHM
  # owner_case ID [SETUP [MERGE]]: the sort of nobody's data.bin in place.
  owner_case() {
    case_run "$1" "records data.bin 100 600 && chown nobody:nogroup data.bin && chmod 640 data.bin${2:-}" '' \
      "\$FM \$P7 -fdata.bin -l100 ${3:-}" 0 ANY \
      '[ "$(stat -c "%U:%G %a" data.bin)" = "nobody:nogroup 640" ] && in_order 100 "" data.bin "$(kept data.bin)"'
  }
  owner_case H23
  owner_case H24 ' && on_shm' '-m$shm'
fi

finish
