#!/usr/bin/env bash
# The test command: sets up a fresh machine, builds, and runs every test;
# then builds again with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-sanitize/ and runs every test there too.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
jobs=$(nproc)
(cd build && ctest --output-on-failure -j "$jobs")

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLBRIKE_SANITIZE=address,undefined >/dev/null
cmake --build build-sanitize -j "$jobs"
# The end-to-end tests watch the program through strace, under which the
# leak checker cannot run; leaks are looked for in the other tests.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cd build-sanitize
ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs" -LE e2e
ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j "$jobs" -L e2e
