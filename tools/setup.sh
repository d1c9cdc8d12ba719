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
# The Slurm path is tested on a private Slurm cluster of this machine:
# Debian's Slurm (its PMIx plugin is in the basic plugins) and munge.
command -v slurmctld >/dev/null || need+=(slurm-wlm)
[ -e /usr/lib/x86_64-linux-gnu/slurm-wlm/mpi_pmix_v4.so ] || [ -n "$(find /usr/lib -name mpi_pmix_v4.so 2>/dev/null)" ] ||
  need+=(slurm-wlm-basic-plugins)
command -v munged >/dev/null || need+=(munge)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  # The packages' own daemons (munge, slurmctld, slurmd) are not started:
  # the test starts its own, with files of its own.
  policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod 755 /usr/sbin/policy-rc.d
    policy=made
  fi
  $sudo apt-get update -q
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
  [ -z "$policy" ] || $sudo rm -f /usr/sbin/policy-rc.d
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "${JOBS:-$(nproc)}"
