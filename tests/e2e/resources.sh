#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests a sort under the limits a user sets on its resources: open files
# (ulimit -n) and memory (ulimit -d). What the sort will need of them is
# known before the first pass, so a limit it cannot live with is refused
# then, with its own message, and nothing is written; never a failure
# after every pass, nor a crash.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
other_fs_scratch SHM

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
  # many passes on fifteen threads: the passes' blocks hold 16 bytes a
  # record of the mapped input, and the room they take again for the
  # merge is not the workers' to spend
  case_run R06T 'records data.bin 100 500000' 'limited "-d 20000"' \
    'env TOLBRIKE_THREADS=15 $TB -fdata.bin -l100 -tout.bin' 0 "" \
    'unchanged OUT.BIN && in_order 100 "" OUT.BIN data.bin && no_runs'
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
fi

finish
