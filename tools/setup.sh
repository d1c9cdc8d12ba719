#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building and testing tolbrike needs, where it is missing, from
# Debian's packages, and builds the program into build/.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
# The library's test builds a C program against it with pkg-config.
command -v cc >/dev/null || need+=(gcc)
command -v pkg-config >/dev/null || need+=(pkg-config)
command -v make >/dev/null || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
command -v strace >/dev/null || need+=(strace)
# The crash-state test and the paused terminal's test are in Python.
command -v python3 >/dev/null || need+=(python3)
# The tests render the man pages and build the Debian packages ...
command -v groff >/dev/null || need+=(groff-base)
command -v man >/dev/null || need+=(man-db)
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
# ... and hold the packages to Debian's checks: lintian, and devscripts'
# hardening-check for the hardening flags.
command -v lintian >/dev/null || need+=(lintian)
command -v hardening-check >/dev/null || need+=(devscripts)
# tolbrike-cluster is built and tested on Open MPI.
command -v mpirun >/dev/null || need+=(openmpi-bin)
dpkg-query -W -f='${Status}' libopenmpi-dev 2>/dev/null | grep -q "ok installed" || need+=(libopenmpi-dev)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -q
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "${JOBS:-$(nproc)}"
