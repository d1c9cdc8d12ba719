#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# bigtest.sh: a sort far larger than its memory, run by hand, outside CI.
# Generates 45,000,000 sample records of 100 bytes (4.5 GB) with
# tolbrike-gen, sorts them onto a separate target through tolbrike-freemem
# with the free-memory report that gives a budget of 15,000,000 records
# (1.5 GB and the reserve the program holds back, as tolbrike-plan
# reckons it), so that the sort makes 3 passes and merges their runs, then
# checks the result with tolbrike-check and reports how long each step
# took.
#
#   tools/bigtest.sh [DIR]
#
# DIR (default: a new directory under ${TMPDIR:-/var/tmp}) holds the
# input, the runs and the target, and is removed at the end unless KEEP=1.
# Disk needed in DIR: about 3 times the input, 13.5 GB with the defaults:
# the input, the runs of the passes and the merge's output, which are all
# there at once at the end of the merge. Memory: the report, 1.5 GB.
# RECORDS and REPORT (bytes) change the size and the memory; the build
# directory is build/ (BUILD to change it), made first if it is missing.
# The plan printed is tolbrike-plan's.
set -euo pipefail
cd "$(dirname "$0")/.."

RECORDS=${RECORDS:-45000000}
REPORT=${REPORT:-}
BUILD=${BUILD:-build}
LENGTH=100
# Records a pass holds under the default report.
PASS_RECORDS=15000000

if [ ! -x "$BUILD/tolbrike-freemem" ] || [ ! -x "$BUILD/tolbrike-gen" ] ||
  [ ! -x "$BUILD/tolbrike-check" ] || [ ! -x "$BUILD/tolbrike-plan" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j8 >/dev/null
fi
FM=$(realpath "$BUILD/tolbrike-freemem")
GEN=$(realpath "$BUILD/tolbrike-gen")
CHECK=$(realpath "$BUILD/tolbrike-check")
PLAN=$(realpath "$BUILD/tolbrike-plan")
[ -n "$REPORT" ] || REPORT=$("$PLAN" --report-for "$LENGTH" "$PASS_RECORDS")

if [ $# -gt 0 ]; then
  mkdir -p "$1"
  work=$(mktemp -d "$1/bigtest.XXXXXXXX")
else
  work=$(mktemp -d "${TMPDIR:-/var/tmp}/bigtest.XXXXXXXX")
fi
if [ -z "${KEEP:-}" ]; then trap 'rm -rf "$work"' EXIT; fi
cd "$work"

size=$((RECORDS * LENGTH))
need=$((3 * size + 100 * 1024 * 1024))
free=$(($(df -P -k . | awk 'NR == 2 { print $4 }') * 1024))
if ((free < need)); then
  echo "bigtest: $work has $((free >> 20)) MiB free; the test needs $((need >> 20)) MiB" >&2
  exit 1
fi

# The plan the sort will make, from tolbrike-plan; a plan the program
# would refuse ends the test before anything is generated.
if ! plan=$("$PLAN" "$REPORT" "$LENGTH" "$RECORDS"); then
  echo "bigtest: no plan for a report of $REPORT bytes: $plan" >&2
  exit 1
fi
# plan_value NAME: one figure of the plan.
plan_value() { awk -v name="$1" '$1 == name { print $2 }' <<<"$plan"; }
per_pass=$(plan_value mem_recs)
passes=$(plan_value passes)
blocks=$(plan_value blocks)
echo "bigtest: $RECORDS records of $LENGTH bytes ($((size >> 20)) MiB) in $work"
echo "bigtest: report $REPORT bytes: $passes passes of up to $per_pass records in $blocks blocks"

# seconds_since START: the time since START (from now_seconds), in seconds.
now_seconds() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now_seconds)" 'BEGIN { printf "%.1f", b - a }'; }

start=$(now_seconds)
"$GEN" -s 1 "$RECORDS" input.dat
echo "bigtest: generated in $(seconds_since "$start") s"

mkdir runs
start=$(now_seconds)
set +e
"$FM" "$REPORT" -finput.dat -l"$LENGTH" -tsorted.dat -mruns
status=$?
set -e
sort_time=$(seconds_since "$start")
echo "bigtest: sorted in $sort_time s, status $status"
[ "$status" = 0 ] || { echo "bigtest: the sort failed" >&2 && exit 1; }
if [ -n "$(ls -A runs)" ]; then
  echo "bigtest: run files left: $(ls runs)" >&2
  exit 1
fi

start=$(now_seconds)
"$CHECK" -L"$LENGTH" SORTED.DAT input.dat
echo "bigtest: checked in $(seconds_since "$start") s"
echo "bigtest: ok: $RECORDS records sorted in $sort_time s ($passes passes and a merge)"
