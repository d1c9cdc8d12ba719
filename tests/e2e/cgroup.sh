#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests a sort inside a memory cgroup whose limit is below its input: the
# cgroup charges it for the page cache of its files too, the mapped
# input's pages among them. A sort whose pass's records could not stay
# mapped beside its entries must read them instead, and let its files'
# pages go behind it; else the kernel takes the pages back and reads them
# again without end, and a sort of a second never ends (each case has a
# time limit). Forced plans through tolbrike-freemem give the model's
# bytes; the program's own report is made from the cgroup's headroom.
# As root, on cgroup v1's memory controller or v2's.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "cgroup.sh needs root to make a memory cgroup: left out"
  exit 0
fi

# The cgroup of the cases, made afresh with a limit of LIMIT bytes, and
# removed at the end.
LIMIT=$((192 << 20))
if [ -d /sys/fs/cgroup/memory ] && [ -w /sys/fs/cgroup/memory ]; then
  GROUP=/sys/fs/cgroup/memory/tolbrike-test.$$
  mkdir "$GROUP"
  echo "$LIMIT" >"$GROUP/memory.limit_in_bytes"
elif grep -qw memory /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
  GROUP=/sys/fs/cgroup/tolbrike-test.$$
  grep -qw memory /sys/fs/cgroup/cgroup.subtree_control || echo +memory >/sys/fs/cgroup/cgroup.subtree_control
  mkdir "$GROUP"
  echo "$LIMIT" >"$GROUP/memory.max"
else
  echo "no memory cgroup can be made here (neither v1's controller nor v2's)" >&2
  exit 1
fi
remove_group() {
  # The processes of the cases have ended; a group with none goes.
  rmdir "$GROUP" 2>/dev/null || true
}
trap 'remove_group; cleanup' EXIT

# in_group COMMAND...: runs COMMAND inside the cgroup, for at most two
# minutes: a sort that thrashes is stopped and fails its case.
in_group() {
  timeout 120 bash -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$GROUP" "$@"
}

# The input: 2,000,000 records of 100 bytes, 200 MB, its pages dropped
# from the cache as a file not read for a while would be.
SETUP='records data.bin 100 2000000 -a 20 && dd if=data.bin iflag=nocache count=0 status=none'
# took WAY: the account says the passes took the input WAY (mapped or
# read), over more than one pass and on more than one thread.
took() {
  grep -q "\"input\":\"$1\"" r.json && ! grep -q '"passes":1,' r.json && ! grep -q '"threads":1,' r.json ||
    { echo "$CASE: expected the input $1, several passes and threads: $(cat r.json)" >&2; return 1; }
}
export TOLBRIKE_REPORT=r.json

# id | setup | wrapper | command | status | stdout | after
# A plan of 40 MB: a pass's records fit the cgroup mapped beside their
# entries, and are sorted where they lie; the bytes are the model's.
case_run C01 "$SETUP" in_group '$FM 40000000 -fdata.bin -l100 -A0,3 -tout.bin' 0 "" \
  'as_modelled 40000000 100 -A0,3 OUT.BIN "$(kept data.bin)" && took mapped && no_runs'
# A plan of 160 MB: they do not, and are read into the blocks, the files'
# pages let go behind the sort; the same bytes as the model's.
case_run C02 "$SETUP" in_group '$FM 160000000 -fdata.bin -l100 -A0,3 -tout.bin' 0 "" \
  'as_modelled 160000000 100 -A0,3 OUT.BIN "$(kept data.bin)" && took read && no_runs'
# The program's own report, from the cgroup's headroom, which keeps room
# for the page cache: its plan's passes, read, end in order.
case_run C03 "$SETUP" in_group '$TB -fdata.bin -l100 -A0,3 -tout.bin' 0 "" \
  'in_order 100 -A0,3 OUT.BIN "$(kept data.bin)" && took read && no_runs'

finish
