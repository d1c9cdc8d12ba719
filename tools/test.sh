#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The test command: sets up a fresh machine, builds, and runs every test;
# then builds again with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-sanitize/ and runs every test there too.
#
#   tools/test.sh            # everything, as CI runs it
#   tools/test.sh --quick    # the release build's tests alone, for a developer's loop
#   JOBS=4 tools/test.sh     # at most 4 tests (and compilers) at once; default: the CPUs
set -euo pipefail
cd "$(dirname "$0")/.."
quick=false
case "${1:-}" in
--quick) quick=true ;;
'') ;;
*)
  echo "usage: [JOBS=N] tools/test.sh [--quick]" >&2
  exit 2
  ;;
esac
jobs=${JOBS:-$(nproc)}
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "tools/test.sh: JOBS=$jobs is not a positive number" >&2
  exit 2
fi
export JOBS=$jobs
tools/setup.sh
(cd build && ctest --output-on-failure -j "$jobs")
if $quick; then
  echo "Quick run: the sanitizer build was left out."
  exit 0
fi

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLBRIKE_SANITIZE=address,undefined >/dev/null
cmake --build build-sanitize -j "$jobs"
# The end-to-end tests watch the program through strace, under which the
# leak checker cannot run; leaks are looked for in the other tests.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cd build-sanitize
ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs" -LE e2e
ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j "$jobs" -L e2e
