#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job on a built-in sample: builds tolbrike (the build's output
# goes to build/demo-build.log), generates a million 100-byte sample
# records, sorts them on their 10-byte key, and shows the command, how long
# it took, its status, the first records and the check that the result is
# in order and holds the same records as the input.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
log=build/demo-build.log
echo "Building tolbrike (the output goes to $log) ..."
if ! tools/setup.sh >"$log" 2>&1; then
  tail -n 30 "$log"
  echo "The build failed; the whole of its output is in $log."
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/tolbrike-gen 1000000 "$work/sample.dat"
cp "$work/sample.dat" "$work/input.dat"
echo "Sorting 1000000 records of 100 bytes on bytes 0 to 9, in place:"
echo "  tolbrike -F$work/sample.dat -L100 -A0,10"
TIMEFORMAT='  took %R s (%U s user, %S s system)'
set +e
time build/tolbrike -F"$work/sample.dat" -L100 -A0,10
status=$?
set -e
echo "Status $status."
[ "$status" -eq 0 ] || exit "$status"
echo "The first three records now:"
head -c 300 "$work/sample.dat"
echo "The check:"
build/tolbrike-check -L100 -A0,10 "$work/sample.dat" "$work/input.dat"
