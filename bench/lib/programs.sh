# SPDX-License-Identifier: MIT
# bench/lib/programs.sh: what the benchmark runs, and what that takes. It
# holds the cases and the programs with the command line of each, and it
# installs and builds what the chosen modes need.

# ---- The cases ----

# The cases, as tolbrike's keys and the peers' equivalents:
#   whole  no keys: the whole 100-byte record    sort: whole lines
#   key    -A0,10  bytes 0-9 ascending            sort: -k1.1,1.10 -s
#   desc   -D0,10  bytes 0-9 descending           sort: -k1.1,1.10r -s
#   multi  -A2,3 -D0,2 -A36,8                     sort: -k1.3,1.5 -k1.1,1.2r -k1.37,1.44 -s
#   equal  -A0,10 on a file whose keys take only 1000 values (tolbrike-gen -k 1000)
#   three  -A0,10 on a file whose keys take only 3 values (tolbrike-gen -k 3)
#   one    -A0,10 on a file whose records all have the same key (tolbrike-gen -k 1)
# The last three sort as key does (sort: -k1.1,1.10 -s); three and one show
# how a sort copes with long runs of equal keys, and how evenly the cluster
# rows spread them over their ranks.
# Each record is also a text line (it ends in CR LF), so GNU sort sorts the
# same records; its keys use a field separator that never occurs (byte 1),
# since the keys hold blanks, which would otherwise end a field. The keyed
# cases give GNU sort -s, because tolbrike breaks no ties either; they are
# checked for order and records only, since the order of equal keys may
# differ. Bytes 12-27 of a sample record are zeros, so the multi case's
# last key takes bytes 36-43, the low half of the row number.
#
# tolbrike's keys (also tolbrike-check's), GNU sort's keys (split on blanks;
# \001 is the separator that never occurs), the COBOL program's case, and
# the input the case sorts.
declare -A T_KEYS S_KEYS C_CASE DATA
sep=$'\001'
T_KEYS[whole]="" S_KEYS[whole]="" C_CASE[whole]=WHOLE DATA[whole]=random
T_KEYS[key]="-A0,10" S_KEYS[key]="-t$sep -s -k1.1,1.10" C_CASE[key]=KEY DATA[key]=random
T_KEYS[desc]="-D0,10" S_KEYS[desc]="-t$sep -s -k1.1,1.10r" C_CASE[desc]=DESC DATA[desc]=random
T_KEYS[multi]="-A2,3 -D0,2 -A36,8"
S_KEYS[multi]="-t$sep -s -k1.3,1.5 -k1.1,1.2r -k1.37,1.44" C_CASE[multi]=MULTI DATA[multi]=random
T_KEYS[equal]="-A0,10" S_KEYS[equal]="-t$sep -s -k1.1,1.10" C_CASE[equal]=KEY DATA[equal]=equal
T_KEYS[three]="-A0,10" S_KEYS[three]="-t$sep -s -k1.1,1.10" C_CASE[three]=KEY DATA[three]=three
T_KEYS[one]="-A0,10" S_KEYS[one]="-t$sep -s -k1.1,1.10" C_CASE[one]=KEY DATA[one]=one

# ---- The programs ----

# The programs:
#   tolbrike  build/tolbrike -F<in> -L100 -T<out> -M<work>/TMP <keys>, on
#             every CPU
#   tolbrikeN the same with TOLBRIKE_THREADS=N (1, 2, 4, 8): the thread sweep
#   sort      LC_ALL=C sort <keys> -o <out> <in>, with its defaults
#   sortall   the same with every CPU and a large buffer: --parallel=$(nproc)
#             -S 50%, the strongest configuration a user could pick
#   sort1     the same with --parallel=1: one thread
#   sort4     the same with --parallel=4: four threads, against cluster4
#   cobol     bench/cobsort.cob: GnuCOBOL's SORT verb on a record
#             sequential file of 100-byte records
#   numpy     bench/npsort.py under Debian's /usr/bin/python3 with its
#             python3-numpy: the records read into one array, a stable
#             argsort of their key bytes (a descending key's complemented),
#             the records written in that order; what a data engineer
#             would write instead
#   cp        cp --reflink=never <in> <out>: one read and one write, the
#             floor no sort can beat
#   cpsync    cp, then the output flushed to the disk (sync <out>): the floor
#             of a sort, which flushes its result before it names it
#   readin    cat <in> >/dev/null: the read of the cached input alone, the
#             first part of the floor
#   clusterN  mpirun --oversubscribe --bind-to none -np N
#             build/tolbrike-cluster, with tolbrike's command line: the MPI
#             sort on N ranks (1, 2, 4, 8) of this one machine; each rank
#             sorts its share on the CPUs divided among the ranks (or on
#             TOLBRIKE_THREADS each, when that is set in the environment of
#             the harness). --bind-to none keeps Open MPI from pinning a
#             rank of a job of one or two ranks to a single core, which would
#             leave that rank one CPU for all its threads. TOLBRIKE_PROGRESS=1
#             makes the program report its phases and its balance at the end
#             (bench/lib/tables.sh tells what of it the tables show). As
#             root the harness sets OMPI_ALLOW_RUN_AS_ROOT=1 and
#             OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 for these runs, which Open MPI
#             asks for. Their user and system times are those of all the
#             ranks together; their peak memory is that of the largest
#             process, one rank, not the sum over the ranks.
# sort4 and the cluster rows are left out unless --programs names them, so
# that they do not lengthen the default run.
# Temporary files of every program go to <work>/TMP.
#
# Every program the harness knows, each between blanks, for the check of
# --programs.
ALL_PROGRAMS=" tolbrike tolbrike1 tolbrike2 tolbrike4 tolbrike8 sort sortall sort1 sort4 cobol numpy cp cpsync readin cluster1 cluster2 cluster4 cluster8 "
# Open MPI will not start as root unless told so twice.
MPI_ENV=()
[ "$(id -u)" -ne 0 ] || MPI_ENV=(OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1)
# The command of program $1 in case $2 on input $3; sets CMD.
# Its output is OUT and its temporary files go to TMP.
program_command() {
  local prog=$1 name=$2 in=$3 keys
  case $prog in
  tolbrike)
    read -ra keys <<<"${T_KEYS[$name]}"
    CMD=("$build/tolbrike" "-F$in" "-L$RECORD" "-T$OUT" "-M$TMP" "${keys[@]}") ;;
  tolbrike[0-9]*)
    read -ra keys <<<"${T_KEYS[$name]}"
    CMD=(env "TOLBRIKE_THREADS=${prog#tolbrike}" "$build/tolbrike" "-F$in" "-L$RECORD" "-T$OUT" "-M$TMP" "${keys[@]}") ;;
  sort | sort1 | sort4 | sortall)
    read -ra keys <<<"${S_KEYS[$name]}"
    [ "$prog" = sort1 ] && keys+=(--parallel=1)
    [ "$prog" = sort4 ] && keys+=(--parallel=4)
    [ "$prog" = sortall ] && keys+=("--parallel=$(nproc)" -S 50%)
    CMD=(env LC_ALL=C TMPDIR="$TMP" sort "${keys[@]}" -o "$OUT" "$in") ;;
  cobol)
    CMD=(env TMPDIR="$TMP" "$cobsort" "${C_CASE[$name]}" "$in" "$OUT") ;;
  numpy)
    read -ra keys <<<"${T_KEYS[$name]}"
    CMD=(/usr/bin/python3 "$repo/bench/npsort.py" "$in" "$OUT" "$RECORD" "${keys[@]}") ;;
  cluster[0-9]*)
    read -ra keys <<<"${T_KEYS[$name]}"
    CMD=(env TOLBRIKE_PROGRESS=1 "${MPI_ENV[@]}" mpirun --oversubscribe --bind-to none -np "${prog#cluster}"
      "$build/tolbrike-cluster" "-F$in" "-L$RECORD" "-T$OUT" "-M$TMP" "${keys[@]}") ;;
  cp)
    CMD=(cp --reflink=never "$in" "$OUT") ;;
  cpsync)
    CMD=(sh -c 'cp --reflink=never "$1" "$2" && sync "$2"' sh "$in" "$OUT") ;;
  readin)
    CMD=(sh -c 'cat "$1" >/dev/null' sh "$in") ;;
  esac
}

# ---- What the harness needs ----

# Installs from Debian's packages what the chosen modes need and this machine
# lacks: the build's tools (the build tree also holds the tests, so GoogleTest
# too), GNU time, GnuCOBOL for the cobol row, NumPy for the numpy row, Open MPI (its mpirun, and its
# headers and mpicxx for the build) for the cluster rows, gnuplot for the
# plots of --peers (and of --report), Google Benchmark for --micro.
install_missing() {
  local -a need=()
  local sudo=""
  command -v cmake >/dev/null || need+=(cmake)
  command -v g++ >/dev/null || need+=(g++)
  command -v make >/dev/null || need+=(make)
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  [ -x /usr/bin/time ] || need+=(time)
  if [ "$do_peers" -eq 1 ] && [[ " ${program_list[*]} " == *" cobol "* ]]; then
    command -v cobc >/dev/null || need+=(gnucobol3)
  fi
  if [ "$do_peers" -eq 1 ] && [[ " ${program_list[*]} " == *" numpy "* ]]; then
    /usr/bin/python3 -c 'import numpy' 2>/dev/null || need+=(python3-numpy)
  fi
  if [ "$cluster" -eq 1 ]; then
    command -v mpirun >/dev/null || need+=(openmpi-bin)
    command -v mpicxx >/dev/null || need+=(libopenmpi-dev)
  fi
  if [ "$do_peers" -eq 1 ] || [ -n "$report" ]; then
    command -v gnuplot >/dev/null || need+=(gnuplot-nox)
  fi
  [ "$do_micro" -eq 0 ] || [ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
  [ ${#need[@]} -gt 0 ] || return 0
  note "installing ${need[*]}"
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q >&2
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >&2
}

# ---- Building ----

# Builds the five programs the harness runs, and tolbrike-cluster for the
# cluster rows; the build tree is shared with others, so a build that
# collides with another one is simply tried again. The build tree has the
# cluster program's target only when CMake found MPI, so a tree configured
# before Open MPI was installed is configured again, as it was, to find it.
build_project() {
  local log targets=(tolbrike tolbrike-freemem tolbrike-gen tolbrike-check tolbrike-plan)
  mkdir -p "$work/LOG"
  log=$work/LOG/build.log
  [ "$cluster" -eq 0 ] || targets+=(tolbrike-cluster)
  for _ in 1 2 3; do
    if [ ! -f "$build/CMakeCache.txt" ] ||
      ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt"; then
      cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >"$log" 2>&1 || { sleep 2; continue; }
    elif [ "$cluster" -eq 1 ] && [ ! -d "$build/CMakeFiles/tolbrike-cluster.dir" ]; then
      cmake -S "$repo" -B "$build" >"$log" 2>&1 || { sleep 2; continue; }
    fi
    if cmake --build "$build" -j8 --target "${targets[@]}" >>"$log" 2>&1; then
      return 0
    fi
    sleep 2
  done
  cat "$log" >&2
  [ "$cluster" -eq 0 ] || [ -d "$build/CMakeFiles/tolbrike-cluster.dir" ] ||
    note "CMake found no MPI for tolbrike-cluster (see $log)"
  die "the build failed three times"
}

# Compiles the cobol row's program, bench/cobsort.cob, into the work
# directory when it is missing there or older than its source.
cobsort=""
build_cobol() {
  cobsort=$work/bin/cobsort
  mkdir -p "$work/bin"
  if [ ! -x "$cobsort" ] || [ "$repo/bench/cobsort.cob" -nt "$cobsort" ]; then
    command -v cobc >/dev/null || die "cobc (GnuCOBOL) is not installed"
    cobc -x -O2 -o "$cobsort" "$repo/bench/cobsort.cob" || die "cobc failed on bench/cobsort.cob"
  fi
}

# Builds bench/micro.cpp in build tree $1, a tree of its own with the
# micro-benchmarks switched on and the tests off.
build_micro() {
  local tree=$1 log=$work/LOG/build-micro.log
  note "building the micro-benchmarks in $tree"
  if ! cmake -S "$repo" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DTOLBRIKE_BENCH=ON \
    -DTOLBRIKE_TESTS=OFF >"$log" 2>&1 ||
    ! cmake --build "$tree" -j8 --target tolbrike-micro >>"$log" 2>&1; then
    cat "$log" >&2
    die "the micro-benchmarks did not build"
  fi
}
