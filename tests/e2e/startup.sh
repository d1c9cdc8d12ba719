#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests the outcomes of start-up as a user sees them: the command line, the
# early ends of a small or misshapen input, how DOS names find host files,
# the refusals before anything is written, and the memory plans that cannot
# work; every refusal leaves the directory exactly as it was.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

# The one row about a directory that may not be written runs as nobody,
# in a scratch directory nobody can enter.
rights_as_nobody 755

# The command line.
# no arguments: the missing file name and length are named, then the usage
row S01 '' '$TB' 1 "Both file name and length are required for TOLBRIKE.
$USAGE" unchanged
# a file but no length: the same refusal, and the input is not touched
row S02 'records data.bin 10 5' '$TB -fdata.bin' 1 "Both file name and length are required for TOLBRIKE.
$USAGE" unchanged
# a record length of 0 is refused before anything is opened
row S03 'records data.bin 10 5' '$TB -fdata.bin -l0' 1 "Invalid record length.
$USAGE" unchanged
# an unknown switch is echoed upper-cased
row S04 'records data.bin 10 5' '$TB -fdata.bin -l10 -xyz' 1 "Unknown switch: -XYZ
$USAGE" unchanged
# -S does not silence a command-line error that follows it
row S05 'records data.bin 10 5' '$TB -S -fdata.bin -l10 -a5,6' 1 "Invalid sort field specification
$USAGE" unchanged
# an argument without a dash: the usage screen alone
row S06 'records data.bin 10 5' '$TB data.bin -l10' 1 "$USAGE" unchanged
# a key that a later -L leaves reaching past the record
row S07 'records data.bin 10 5' '$TB -fdata.bin -l10 -a0,10 -l5' 1 "Invalid sort field specification
$USAGE" unchanged

# Inputs too small or of the wrong size.
# 25 bytes are not whole records of 10: the size message with the length
row S10 'records data.bin 1 25' '$TB -fdata.bin -l10' 6 \
  "Data file size indicates that 10 for a record size is incorrect.
" unchanged
# -S silences the size message but not the status
row S11 'records data.bin 1 25' '$TB -fdata.bin -l10 -S' 6 "" unchanged
# a missing input
row S12 '' '$TB -fdata.bin -l10' 3 "Cannot open input file.
" unchanged
# a missing input with -S: silent, still 3
row S13 '' '$TB -fdata.bin -l10 -s' 3 "" unchanged
# one record is already in order: nothing printed, nothing created
row S14 'records data.bin 10 1' '$TB -fdata.bin -l10' 0 "" unchanged
# an empty input likewise
row S15 ': >data.bin' '$TB -fdata.bin -l10' 0 "" unchanged
# one record and a fragment ends before the size is checked
row S16 'records data.bin 1 15' '$TB -fdata.bin -l10' 0 "" unchanged
# one record onto another target: the target becomes a copy of the input
row S17 'records data.bin 10 1' '$TB -fdata.bin -l10 -tout.bin' 0 "" \
  'unchanged OUT.BIN && same_bytes OUT.BIN data.bin && [ ! -e out.bin ]'
# an empty input onto another target: an empty target
row S18 ': >data.bin' '$TB -fdata.bin -l10 -tout.bin' 0 "" \
  'unchanged OUT.BIN && [ -f OUT.BIN ] && [ ! -s OUT.BIN ]'
# one record and a fragment onto another target is not copied: size error
row S19 'records data.bin 1 15' '$TB -fdata.bin -l10 -tout.bin' 6 \
  "Data file size indicates that 10 for a record size is incorrect.
" unchanged

# Names: upper-cased on the command line, found regardless of case.
# a lower-case input name finds the lower-case file and sorts it in place
row S20 'records data.bin 10 50' '$TB -fdata.bin -l10' 0 "" \
  'unchanged data.bin && in_order 10 "" data.bin $(kept data.bin)'
# a new target is created in upper case, the input left alone
row S21 'records data.bin 10 50' '$TB -fdata.bin -l10 -tout.bin' 0 "" \
  'unchanged OUT.BIN && [ ! -e out.bin ] && in_order 10 "" OUT.BIN data.bin'
# a drive prefix and backslashes, relative to the current directory
row S22 'mkdir sub && records sub/data.bin 10 50' '$TB -FC:SUB\\DATA.BIN -l10' 0 "" \
  'unchanged sub/data.bin && in_order 10 "" sub/data.bin $(kept sub/data.bin)'
# an absolute DOS path, a target in a subdirectory and runs in another,
# over several passes so that the runs really go there
row S23 'mkdir -p sub/runs && records sub/data.bin 10 300' \
  '$FM 5400 "-FC:$(dos_path "$PWD")\\SUB\\DATA.BIN" -l10 -TD:SUB\\OUT.BIN -MC:SUB\\RUNS' 0 "" \
  'unchanged sub/OUT.BIN && in_order 10 "" sub/OUT.BIN sub/data.bin && no_runs sub/runs && no_runs'
# Data.bin and data.bin but no DATA.BIN: refused, neither file touched
row S24 'records Data.bin 10 5 -s 1 && records data.bin 10 5 -s 2' '$TB -fdata.bin -l10' 3 \
  "Cannot tell which file DATA.BIN means: several names differ from it only in case.
" unchanged
# an exact match is not ambiguous: DATA.BIN is the one sorted
row S25 'records Data.bin 10 5 -s 1 && records data.bin 10 5 -s 2 && records DATA.BIN 10 5 -s 3' \
  '$TB -fdata.bin -l10' 0 "" 'unchanged DATA.BIN && in_order 10 "" DATA.BIN $(kept DATA.BIN)'
# an ambiguous target is refused before the input is read
row S26 'records data.bin 10 5 && records Out.bin 10 1 -s 1 && records out.bin 10 1 -s 2' \
  '$TB -fdata.bin -l10 -tout.bin' 3 \
  "Cannot tell which file OUT.BIN means: several names differ from it only in case.
" unchanged
# an ambiguous merge directory likewise
row S27 'records data.bin 10 5 && mkdir Runs runs' '$TB -fdata.bin -l10 -mruns' 3 \
  "Cannot tell which directory RUNS/ means: several names differ from it only in case.
" unchanged
# ambiguous with -S: silent, still refused
row S28 'records Data.bin 10 5 -s 1 && records data.bin 10 5 -s 2' '$TB -fdata.bin -l10 -s' 3 "" unchanged
# an existing target in lower case is the one replaced; no OUT.BIN appears
row S29 'records data.bin 10 50 && records out.bin 10 3' '$TB -fdata.bin -l10 -tout.bin' 0 "" \
  'unchanged out.bin && [ ! -e OUT.BIN ] && in_order 10 "" out.bin data.bin'

# Places refused before anything is written.
# a merge directory that is a file
row S30 'records data.bin 10 5 && records runs 1 1' '$TB -fdata.bin -l10 -mruns' 3 \
  "Cannot use runs as the merge directory: it is not a directory.
" unchanged
# a merge directory that does not exist is said to be missing, not to be
# something else
row S31 'records data.bin 10 5' '$TB -fdata.bin -l10 -mnowhere' 3 \
  "Cannot use NOWHERE as the merge directory: it does not exist.
" unchanged
# a merge directory the sort may not write is found before the first
# pass, not at its first run (ro_dir DIR COMMAND...: COMMAND with DIR a
# read-only bind mount of itself, in a mount namespace of its own)
ro_dir() {
  unshare -m sh -c 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"' "$@"
}
if unshare -m true 2>/dev/null; then
  row S48 'records data.bin 10 5 && mkdir ro' 'ro_dir ro $TB -fdata.bin -l10 -mro -tout.bin' 3 \
    "Cannot use ro as the merge directory: Read-only file system.
" unchanged
else
  echo "S48 left out: no private mount namespace here (unshare -m)"
fi
# a target in a directory that does not exist
row S32 'records data.bin 10 5' '$TB -fdata.bin -l10 -tnowhere\\out.bin' 3 \
  "Cannot create target file NOWHERE/OUT.BIN: its directory does not exist.
" unchanged
# a target that is a directory
row S33 'records data.bin 10 5 && mkdir out' '$TB -fdata.bin -l10 -tout' 3 \
  "Cannot create target file out: it is a directory.
" unchanged
# a target in a directory the user may not write (as nobody)
row S34 'records data.bin 10 5 && mkdir ro && chmod 555 ro && chmod 777 .' \
  '$NOBODY $TB -fdata.bin -l10 -tro\\out.bin' 3 "Cannot create target file ro/OUT.BIN: Permission denied.
" unchanged
# an input named like a run file in the merge directory would be overwritten
row S35 'records TOLBRIKE.000 10 5' '$TB -ftolbrike.000 -l10' 3 \
  "Input file TOLBRIKE.000 has the name of a temporary file of the sort.
" unchanged
# a target named like a run file in the merge directory would be deleted
row S36 'records data.bin 10 5' '$TB -fdata.bin -l10 -ttolbrike.007' 3 \
  "Target file TOLBRIKE.007 has the name of a temporary file of the sort.
" unchanged
# the same name outside the merge directory is an ordinary file
row S37 'records TOLBRIKE.000 10 5 && mkdir runs' '$TB -ftolbrike.000 -l10 -mruns' 0 "" \
  'unchanged TOLBRIKE.000 && in_order 10 "" TOLBRIKE.000 $(kept TOLBRIKE.000) && no_runs runs'
# a directory as input has no size to measure
row S38 'mkdir data.bin' '$TB -fdata.bin -l10' 3 "Input file data.bin is not a regular file.
" unchanged
# a named pipe as input is refused once a writer opens it, never read as empty
row S39 'mkfifo data.bin && (timeout 10 sh -c "printf 0123456789abcdefghij >data.bin" 2>/dev/null &)' \
  'timeout 10 $TB -fdata.bin -l10' 3 "Input file data.bin is not a regular file.
" unchanged

# Memory plans that cannot work, refused before the first run.
# a free-memory report of no more than one record and the reserve
row S40 'records data.bin 10 5' '$FM 5010 -fdata.bin -l10' 2 "Not enough free memory to sort.
" unchanged
# a budget whose third cannot hold one record of 100 bytes
row S41 'records data.bin 100 5' '$FM 5399 -fdata.bin -l100' 2 \
  "Not enough free memory for a block of records of 100 bytes.
" unchanged
# two blocks of two 30000-byte records and two passes: nothing could merge
row S42 'records data.bin 30000 5' '$FM 175000 -fdata.bin -l30000' 2 \
  "Not enough free memory to merge: the sort needs three blocks of 2 records.
" unchanged
# the same refusal with -S: silent, still 2
row S43 'records data.bin 30000 5' '$FM 175000 -fdata.bin -l30000 -s' 2 "" unchanged
# two blocks are enough when one pass holds the whole input
row S44 'records data.bin 30000 4' '$FM 175000 -fdata.bin -l30000' 0 "" \
  'unchanged data.bin && in_order 30000 "" data.bin $(kept data.bin) && no_runs'
# a budget of 139999 bytes still plans three blocks and sorts
row S45 'records data.bin 500 700 -a 4' '$FM 145499 -fdata.bin -l500 -a10,20 -d0,4' 0 "" \
  'unchanged data.bin && in_order 500 "-A10,20 -D0,4" data.bin $(kept data.bin) && no_runs'

# More names.
# bytes above 127 are not letters: they match themselves, in any case around
row S46 'records données.bin 10 50' '$TB -fdonnées.bin -l10' 0 "" \
  'unchanged données.bin && in_order 10 "" données.bin $(kept données.bin) && no_runs'
# a drive alone as merge directory is the current directory
row S47 'records data.bin 10 300' '$FM 5400 -fdata.bin -l10 -md:' 0 "" \
  'unchanged data.bin && in_order 10 "" data.bin $(kept data.bin) && no_runs'

finish
