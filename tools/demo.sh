#!/usr/bin/env bash
# The main job on a built-in sample: builds tolbrike, generates a million
# 100-byte sample records, sorts them on their 10-byte key, and shows that the
# result is in order and holds the same records as the input.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/tolbrike-gen 1000000 "$work/sample.dat"
cp "$work/sample.dat" "$work/input.dat"
echo "Sorting 1000000 records of 100 bytes on bytes 0 to 9:"
time build/tolbrike -F"$work/sample.dat" -L100 -A0,10
echo "Status $?. The first three records now:"
head -c 300 "$work/sample.dat"
build/tolbrike-check -L100 -A0,10 "$work/sample.dat" "$work/input.dat"
