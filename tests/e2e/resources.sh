#!/usr/bin/env bash
# Tests a sort under the limits a user sets on its resources: open files
# (ulimit -n) and memory (ulimit -d). What the sort will need of them is
# known before the first pass, so a limit it cannot live with is refused
# then, with its own message, and nothing is written; never a failure
# after every pass, nor a crash.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

# limited OPTION VALUE COMMAND...: runs COMMAND under ulimit OPTION VALUE.
limited() {
  local option=$1 value=$2
  shift 2
  bash -c 'ulimit '"$option"' "$0" && exec "$@"' "$value" "$@"
}

# 190850 records of 100 bytes with a report of 1110100 bytes: 18 passes in
# 17 blocks, and a first merge step of 16 runs, which has 17 run files open
# at once besides the input's and the lock's.
BIG=190850
R16=1110100

# Open files. Guards against finding out at the first merge step, with
# every pass written and left behind.
# a hard limit too low for the merge: refused before the first pass
row R01 'records data.bin 100 $BIG' 'limited -n 21 $FM $R16 -fdata.bin -l100' 3 \
  "Not enough files may be open: the sort needs 17 more at once, and the limit (ulimit -n) is 21.
" unchanged
# only the soft limit is low: the sort raises it and sorts
row R02 'records data.bin 100 $BIG' \
  'bash -c "ulimit -Sn 21 && ulimit -Hn 4096 && exec \"\$@\"" _ $FM $R16 -fdata.bin -l100 -tout.bin' 0 "" \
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
  row R03 'records data.bin 100 1000' 'limited -d 500 $TB -fdata.bin -l100' 2 "$NO_MEMORY" unchanged
  row R04 'records data.bin 100 1000' 'limited -d 900 $TB -fdata.bin -l100 -tout.bin' 2 "$NO_MEMORY" unchanged
  row R05 'records data.bin 100 1000' 'limited -d 1300 $TB -fdata.bin -l100 -tout.bin' 2 "$NO_MEMORY" unchanged
  # a limit with room to sort, in many passes
  row R06 'records data.bin 100 $BIG' 'limited -d 8000 $TB -fdata.bin -l100 -tout.bin' 0 "" \
    'unchanged OUT.BIN && in_order 100 "" OUT.BIN data.bin && no_runs'
fi

finish
