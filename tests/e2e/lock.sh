#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests two sorts that share a merge directory, where their runs carry the
# same names: the second waits for the first to end, and both results are
# right. The first is stopped (SIGSTOP, sent by strace as it makes its
# fourth run) while it holds the directory, so no timing decides the test.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_strace
# The cases act on the runs of the passes as they are made: every pass
# writes its run, which a mapped input's first passes would otherwise keep
# in memory where they can (random.sh and mapped.sh try that).
export TOLBRIKE_KEEP_RUNS=0

case_dir L01
mkdir runs first second
records first/data.bin 100 600 -s 1
records second/data.bin 100 600 -s 2
checks=$((checks + 1))

# The first sort stops itself as it makes run 3 in the shared directory.
(cd first && exec strace -f -qq -o "$OUTS/L01.first" -e trace=openat -e inject=openat:signal=SIGSTOP:when=1 \
  -P ../runs/TOLBRIKE.003 "$FM" "$P7" -fdata.bin -l100 -m..\\runs) &
tracer=$!
first=$(stopped_at "$OUTS/L01.first" TOLBRIKE.003) || fail L01 "the first sort never stopped at run 3"

# The second sort, in the same merge directory, must wait for the first.
(cd second && exec "$FM" "$P7" -fdata.bin -l100 -m..\\runs) &
second=$!
sleep 0.5
kill -0 "$second" 2>/dev/null || fail L01 "the second sort ended while the first held the directory"
[ "$(find runs -name 'TOLBRIKE.*' | sort | tr '\n' ' ')" = "runs/TOLBRIKE.000 runs/TOLBRIKE.001 runs/TOLBRIKE.002 runs/TOLBRIKE.003 " ] ||
  fail L01 "the merge directory holds more than the first sort's runs: $(ls runs)"

[ -n "$first" ] && kill -CONT "$first"
set +e
wait "$tracer"
first_status=$?
wait "$second"
second_status=$?
set -e
[ "$first_status" = 0 ] || fail L01 "the first sort ended with $first_status"
[ "$second_status" = 0 ] || fail L01 "the second sort ended with $second_status"
in_order 100 "" first/data.bin "$(kept first/data.bin)" || fail L01 "the first sort's result"
in_order 100 "" second/data.bin "$(kept second/data.bin)" || fail L01 "the second sort's result"
no_runs runs || fail L01 "runs left"

finish
