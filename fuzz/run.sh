#!/bin/bash
# SPDX-License-Identifier: MIT
# run.sh: builds the fuzz targets with clang and the sanitizers, and runs
# each for a while in libFuzzer's fork mode.
#
# Usage: fuzz/run.sh [-t SECONDS] [-j WORKERS] [-u] [TARGET...]
#   -t SECONDS  how long each target runs (default 600)
#   -j WORKERS  worker processes per target (default 4)
#   -u          afterwards, minimise what was found together with the
#               committed corpus into fuzz/corpus/<target>/, replacing it;
#               files there not named by a SHA-1 (reproductions written by
#               hand, which may break a check on purpose) are kept as they are
#   TARGET      args, sort, or both (the default), run one after the other
# The build goes to $TOLBRIKE_FUZZ_BUILD (default /tmp/tolbrike-fuzz-build);
# under it, work/<target>/ keeps the inputs found between runs, crashes/
# <target>/ the inputs that broke a check (and the slow ones), and
# logs/<target>.log the run.
# A crash does not stop the run: the input is kept and the search goes on.
# A run starts by replaying the corpus in one process, which takes the sort
# target about a quarter of an hour under the sanitizers and the fuzzer's
# coverage; give it -t of 30 minutes or more.
set -eu

seconds=600
workers=4
update=0
while getopts "t:j:u" option; do
  case $option in
  t) seconds=$OPTARG ;;
  j) workers=$OPTARG ;;
  u) update=1 ;;
  *) sed -n '6,14p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=${*:-args sort}

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLBRIKE_FUZZ_BUILD:-/tmp/tolbrike-fuzz-build}
mkdir -p "$build"

cmake -S "$root" -B "$build/cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DTOLBRIKE_FUZZ=ON -DTOLBRIKE_TESTS=OFF >/dev/null
for target in $targets; do
  cmake --build "$build/cmake" -j8 --target "tolbrike-fuzz-$target" >/dev/null
done

# The sort target's scratch directories, one per worker, go here: on
# /dev/shm, and on the file system of /tmp for the copied results.
export TOLBRIKE_FUZZ_SCRATCH=/dev/shm/tolbrike-fuzz-run.$$
export TOLBRIKE_FUZZ_OTHER_FS=/tmp/TOLBRIKE-FUZZ-RUN.$$
mkdir -p "$TOLBRIKE_FUZZ_SCRATCH" "$TOLBRIKE_FUZZ_OTHER_FS"
trap 'rm -rf "$TOLBRIKE_FUZZ_SCRATCH" "$TOLBRIKE_FUZZ_OTHER_FS"' EXIT

for target in $targets; do
  fuzzer=$(find "$build/cmake" -name "tolbrike-fuzz-$target" -type f | head -n 1)
  work=$build/work/$target
  crashes=$build/crashes/$target
  log=$build/logs/$target.log
  mkdir -p "$work" "$crashes" "$(dirname "$log")"
  options=(-timeout=60 -rss_limit_mb=4096)
  if [ "$target" = args ]; then
    options+=(-max_len=8192 "-dict=$root/fuzz/args.dict")
  fi
  echo "== $target: $seconds s, $workers workers; log in $log"
  "$fuzzer" "${options[@]}" -fork="$workers" -ignore_crashes=1 \
    -max_total_time="$seconds" -artifact_prefix="$crashes/" \
    "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1 || true
  grep -E '^#[0-9]+: cov' "$log" | tail -n 1
  # libFuzzer keeps slow inputs there too (slow-unit-*), which broke no check.
  echo "   failing inputs kept: $(find "$crashes" -type f ! -name 'slow-unit-*' | wc -l)," \
    "slow ones: $(find "$crashes" -type f -name 'slow-unit-*' | wc -l), in $crashes"

  if [ $update = 1 ]; then
    merged=$build/merged/$target
    rm -rf "$merged"
    mkdir -p "$merged"
    "$fuzzer" "${options[@]}" -merge=1 "$merged" "$root/fuzz/corpus/$target" "$work" \
      >>"$log" 2>&1
    find "$root/fuzz/corpus/$target" -type f | grep -vE '/[0-9a-f]{40}$' |
      while read -r kept; do cp "$kept" "$merged/"; done
    rm -rf "$root/fuzz/corpus/$target"
    cp -r "$merged" "$root/fuzz/corpus/$target"
    echo "   corpus: $(find "$root/fuzz/corpus/$target" -type f | wc -l) files"
  fi
done
