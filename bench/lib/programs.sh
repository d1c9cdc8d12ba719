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
#   nodesN    the same command under tests/e2e/nodes-mpirun -np N (2, 4,
#             8), the launcher of the tests that makes each rank a node of
#             its own on this machine: a mount namespace with a private
#             /tmp, a host name of its own, and TCP over the loopback
#             between the ranks, never shared memory; the work directory
#             (the input, the output and -M) and the build tree are what
#             the nodes share, as a parallel file system. Rank 0 works in
#             the work directory. Each rank is its node's only one, so it
#             sorts on every CPU, as on a cluster; here the N nodes share
#             the one machine's CPUs. Against clusterN it shows what the
#             share-nothing launch costs. The launcher makes its nodes with
#             unshare, so these rows need root; without it they are left
#             out. Their user and system times and peak memory miss much
#             of the ranks': GNU time sees only what the nodes' daemons had
#             handed back to mpirun when it ended (3 ranks busy for 2 s
#             each showed 2.4 s of user time, against 6.0 s under mpirun).
# sort4, the cluster rows and the nodes rows are left out unless --programs
# names them, so that they do not lengthen the default run.
# Temporary files of every program go to <work>/TMP.
#
# Every program the harness knows, each between blanks, for the check of
# --programs.
ALL_PROGRAMS=" tolbrike tolbrike1 tolbrike2 tolbrike4 tolbrike8 sort sortall sort1 sort4 cobol numpy cp cpsync readin cluster1 cluster2 cluster4 cluster8 nodes2 nodes4 nodes8 "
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
  nodes[0-9]*)
    read -ra keys <<<"${T_KEYS[$name]}"
    CMD=(env -C "$work" TOLBRIKE_PROGRESS=1 "${MPI_ENV[@]}" "TOLBRIKE_NODES_SHARED=$work:$build"
      "$repo/tests/e2e/nodes-mpirun" --oversubscribe --bind-to none -np "${prog#nodes}"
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

# What the chosen modes and rows need from Debian's packages and this
# machine lacks, and what each package is for, by what_is_missing into
# MISSING (package names) and MISSING_FOR (a phrase for each): the build's
# tools (the build tree also holds the tests, so GoogleTest too) for the
# modes that build, GNU time for the timed runs, GnuCOBOL for the cobol row,
# NumPy for the numpy row, Open MPI (its mpirun, and its headers and mpicxx
# for the build) for the cluster rows, gnuplot for the plots of --peers
# (and of --report), Google Benchmark for --micro.
MISSING=() MISSING_FOR=()
what_is_missing() {
  local builds=0 sweep_report=0
  MISSING=() MISSING_FOR=()
  [ -z "$report" ] || ! grep -q '^sweep' "$report" || sweep_report=1
  [ $((do_peers + do_sweep + do_micro + do_limits + sweep_report)) -eq 0 ] || builds=1
  if [ "$builds" -eq 1 ]; then
    command -v cmake >/dev/null || lacks cmake "the build"
    command -v g++ >/dev/null || lacks g++ "the build"
    command -v make >/dev/null || lacks make "the build"
    [ -f /usr/include/gtest/gtest.h ] || lacks libgtest-dev "the build"
  fi
  [ $((do_peers + do_sweep + do_limits)) -eq 0 ] || [ -x /usr/bin/time ] || lacks time "the timed runs"
  if [ "$do_peers" -eq 1 ] && has_row cobol; then
    command -v cobc >/dev/null || lacks gnucobol3 "the cobol row"
  fi
  if [ "$do_peers" -eq 1 ] && has_row numpy; then
    /usr/bin/python3 -c 'import numpy' 2>/dev/null || lacks python3-numpy "the numpy row"
  fi
  if [ "$cluster" -eq 1 ]; then
    command -v mpirun >/dev/null || lacks openmpi-bin "the cluster rows"
    command -v mpicxx >/dev/null || lacks libopenmpi-dev "the cluster rows"
  fi
  if [ "$do_peers" -eq 1 ] || [ -n "$report" ]; then
    command -v gnuplot >/dev/null || lacks gnuplot-nox "the plots"
  fi
  [ "$do_micro" -eq 0 ] || [ -f /usr/include/benchmark/benchmark.h ] || lacks libbenchmark-dev "--micro"
}
lacks() {
  MISSING+=("$1")
  MISSING_FOR+=("$2")
}
# Whether --programs holds row $1.
has_row() {
  [[ " ${program_list[*]} " == *" $1 "* ]]
}
# Whether --programs holds a row of tolbrike-cluster, a cluster row or a
# nodes row.
has_cluster_row() {
  [[ " ${program_list[*]} " == *" cluster"* || " ${program_list[*]} " == *" nodes"* ]]
}

# Installs what is missing, with apt-get, where the user agrees: at once
# with --install; after a question (y/N) on a terminal; never without a
# terminal. What stays missing is said, and the rows and plots that need
# it are left out (without_missing); what every timed run needs (the build
# tools, GNU time) ends the harness instead.
install_missing() {
  local sudo="" answer="" k
  what_is_missing
  [ ${#MISSING[@]} -gt 0 ] || return 0
  if [ "$install" -eq 0 ]; then
    note "run.sh: these Debian packages are missing:"
    for k in "${!MISSING[@]}"; do note "  ${MISSING[k]} (for ${MISSING_FOR[k]})"; done
    if [ -t 0 ] && [ -t 2 ]; then
      printf 'Install them with apt-get? [y/N] ' >&2
      read -r answer || answer=""
    else
      note "run.sh: not installing them without a terminal to ask on (--install installs them)"
    fi
    case $answer in
    y | Y | yes | YES) ;;
    *) without_missing; return 0 ;;
    esac
  fi
  note "installing ${MISSING[*]}"
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q >&2
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${MISSING[@]}" >&2
}

# Leaves out what needs a package that stays missing, saying so: the rows
# of --programs, the cluster rows, the plots, --micro; ends the harness
# (status 2) where the build or the timed runs cannot be had at all.
without_missing() {
  local k p kept=()
  for k in "${!MISSING[@]}"; do
    case ${MISSING_FOR[k]} in
    "the build" | "the timed runs")
      die "cannot run without ${MISSING[k]} (for ${MISSING_FOR[k]}): install it, or give --install" ;;
    esac
  done
  for p in "${program_list[@]}"; do
    case $p in
    cobol) [[ " ${MISSING[*]} " != *" gnucobol3 "* ]] || { note "run.sh: leaving out the cobol row: gnucobol3 is missing"; continue; } ;;
    numpy) [[ " ${MISSING[*]} " != *" python3-numpy "* ]] || { note "run.sh: leaving out the numpy row: python3-numpy is missing"; continue; } ;;
    cluster* | nodes*)
      [[ " ${MISSING[*]} " != *" openmpi-bin "* && " ${MISSING[*]} " != *" libopenmpi-dev "* ]] ||
        { note "run.sh: leaving out the $p row: Open MPI is missing"; continue; } ;;
    esac
    kept+=("$p")
  done
  program_list=("${kept[@]}")
  has_cluster_row || cluster=0
  if [[ " ${MISSING[*]} " == *" gnuplot-nox "* ]]; then
    note "run.sh: drawing no plots: gnuplot-nox is missing"
    plots=0
  fi
  if [[ " ${MISSING[*]} " == *" libbenchmark-dev "* ]]; then
    note "run.sh: leaving out --micro: libbenchmark-dev is missing"
    do_micro=0
  fi
  [ "$do_peers" -eq 0 ] || [ ${#program_list[@]} -gt 0 ] || die "no row of --programs is left to run"
}

# Leaves out the nodes rows, saying so, where the harness does not run as
# root: their launcher makes each node's mount namespace with unshare.
without_unprivileged_rows() {
  local p kept=()
  [ "$(id -u)" -ne 0 ] || return 0
  for p in "${program_list[@]}"; do
    case $p in
    nodes*) note "run.sh: leaving out the $p row: its launcher makes its nodes with unshare, which needs root"; continue ;;
    esac
    kept+=("$p")
  done
  program_list=("${kept[@]}")
  has_cluster_row || cluster=0
  [ "$do_peers" -eq 0 ] || [ ${#program_list[@]} -gt 0 ] || die "no row of --programs is left to run"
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
