#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# resume.sh: what --resume saves. Times a job of tolbrike-cluster with
# --work from the start, then the same job killed as its ranks' own sorts
# begin (SIGKILL to rank 1 the moment every rank has recorded its received
# share) and started again with --resume, which sorts every share again
# but neither samples nor exchanges; checks that both give the same bytes,
# and prints the times and their ratio.
#
#   bench/resume.sh [--ranks N] [--records N] [--runs N] [--dir DIR] [--build DIR]
#
#   --ranks N     the ranks of the job (default 4)
#   --records N   records of 100 bytes, from tolbrike-gen (default 40000000,
#                 4 GB)
#   --runs N      measurements of each (default 3); the medians are printed
#   --dir DIR     where the input, the targets and the work go (default
#                 bench/results/resume); it needs about four times the input
#   --build DIR   the build tree with tolbrike-cluster and tolbrike-gen
#                 (default build)
#
# As root, mpirun needs OMPI_ALLOW_RUN_AS_ROOT=1 and
# OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ranks=4 records=40000000 runs=3 dir=$here/results/resume build=$here/../build
while (($# > 0)); do
  case $1 in
  --ranks) ranks=$2 ;;
  --records) records=$2 ;;
  --runs) runs=$2 ;;
  --dir) dir=$2 ;;
  --build) build=$2 ;;
  -h | --help)
    sed -n '3,21p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *)
    echo "resume.sh: unknown argument $1 (see --help)" >&2
    exit 2
    ;;
  esac
  shift 2
done
build=$(cd "$build" && pwd)
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
cd "$dir"
in=$dir/in-$records.dat
[ -f "$in" ] || "$build/tolbrike-gen" "$records" "$in" >/dev/null
work=$dir/work
job=(mpirun --oversubscribe --bind-to none -np "$ranks" "$build/tolbrike-cluster" "-F$in" -L100 -A0,10
  --work "$work")

# seconds COMMAND...: runs COMMAND and prints its wall time.
seconds() {
  local started ended
  started=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  ended=$(date +%s.%N)
  echo "$ended - $started" | bc
}

# rank_pid LAUNCHER R: the process of rank R among the launcher's, by its
# environment.
rank_pid() {
  local pid
  for pid in $(pgrep -P "$1"); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "OMPI_COMM_WORLD_RANK=$2"; then
      echo "$pid"
      return
    fi
  done
}

# killed_in_sort: the job, with rank 1 killed once every rank has kept its
# share; ends once the job has ended.
killed_in_sort() {
  rm -rf "$work" && mkdir "$work"
  "${job[@]}" -TRESUMED.DAT >/dev/null 2>&1 &
  local launcher=$! pid
  until [ "$(find "$work" -name RECEIVED.OK | wc -l)" -eq "$ranks" ]; do
    kill -0 "$launcher" 2>/dev/null || { echo "resume.sh: the job ended before it was killed" >&2; exit 1; }
    sleep 0.02
  done
  pid=$(rank_pid "$launcher" 1)
  kill -KILL "$pid"
  wait "$launcher" || true
}

median() {
  sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

fresh=() resumed=()
for ((k = 0; k < runs; k++)); do
  rm -rf "$work" && mkdir "$work"
  fresh+=("$(seconds "${job[@]}" -TFRESH.DAT)")
  killed_in_sort
  resumed+=("$(seconds "${job[@]}" -TRESUMED.DAT --resume)")
  cmp -s FRESH.DAT RESUMED.DAT || { echo "resume.sh: the resumed job wrote other bytes" >&2; exit 1; }
  [ -z "$(ls -A "$work")" ] || { echo "resume.sh: the work was left: $(ls "$work")" >&2; exit 1; }
  rm -f RESUMED.DAT
done
f=$(printf '%s\n' "${fresh[@]}" | median)
r=$(printf '%s\n' "${resumed[@]}" | median)
echo "records $records, ranks $ranks, runs $runs"
echo "fresh with --work:           ${fresh[*]} s (median $f)"
echo "resumed after a kill in the sort: ${resumed[*]} s (median $r)"
echo "resumed / fresh: $(echo "scale=3; $r / $f" | bc)"
rm -rf "$work" FRESH.DAT
