#!/usr/bin/env bash
# run.sh: the benchmark of tolbrike. It times the program against its peers
# on the same data, draws the times, sweeps its free-memory report, and runs
# the micro-benchmarks of its inner loops.
#
# usage: bench/run.sh [--peers] [--sweep] [--micro] [OPTIONS]
#        bench/run.sh --report FILE.tsv
#
#   --peers          time tolbrike and its peers on every size and case,
#                    print the table and draw its plots (the default when no
#                    mode is given)
#   --sweep          time build/tolbrike-freemem on one file, with free-memory
#                    reports from --sweep-from up past the file's size by
#                    factors of 4, and print the memory plan of each
#   --micro          build bench/micro.cpp in a build tree of its own under
#                    the work directory and run it
#   --runs N         timed runs of each program (default 3); tables quote
#                    the median wall time with the fastest and the slowest
#                    run, and the medians of the rest
#   --sizes LIST     input sizes, comma-separated: bytes with an optional K,
#                    M or G (powers of 1000), a multiple of 100 (default
#                    100M,1G)
#   --large          add 4G and 16G to the sizes
#   --cases LIST     of whole,key,desc,multi,equal,three,one (default:
#                    whole,key,desc,multi,equal; three and one only when
#                    named)
#   --programs LIST  of tolbrike,tolbrike1,tolbrike2,tolbrike4,tolbrike8,sort,
#                    sortall,sort1,sort4,cobol,cp,cpsync,cluster1,cluster2,
#                    cluster4,cluster8 (default: all but sort4 and the
#                    cluster rows, which run only when named here)
#   --sweep-size S   the sweep's input size (default 1G)
#   --sweep-case C   the sweep's case (default key)
#   --sweep-from F   the sweep's smallest report in bytes (default 1048576)
#   --dir DIR        work directory (default $BENCH_DIR, else
#                    $TMPDIR/tolbrike-bench, else /var/tmp/tolbrike-bench)
#   --keep           keep the generated inputs for the next invocation,
#                    which then uses them instead of generating them again
#   --report FILE    print the tables of the raw times FILE (a .tsv an
#                    earlier run wrote) again and, for --peers times, draw
#                    its plots again beside it; nothing is run
#   -h, --help       this text
#   -- ARGS          the rest goes to the micro-benchmarks (Google Benchmark's
#                    own flags, such as --benchmark_filter=write_file)
#
# Examples:
#   bench/run.sh                          # 100 MB and 1 GB, 3 runs each
#   bench/run.sh --sizes 100M --runs 1    # a quick check of the harness
#   bench/run.sh --large --runs 5         # 100 MB to 16 GB
#   bench/run.sh --sizes 1G --cases key --programs tolbrike,cluster1,cluster2,cluster4,cluster8,sort4
#                                         # the MPI sort on 1 to 8 ranks
#   bench/run.sh --sweep                  # the sweep on the 1 GB file
#   bench/run.sh --micro                  # the micro-benchmarks alone
#   bench/run.sh --micro -- --benchmark_filter=heap_sort --benchmark_repetitions=5
#   bench/run.sh --report /var/tmp/tolbrike-bench/results/peers-20250101-120000.tsv
#
# What it does. It installs with apt-get what is missing (cmake, g++, make,
# libgtest-dev, GNU time, gnucobol3 for the cobol row, openmpi-bin and
# libopenmpi-dev for the cluster rows, gnuplot-nox for the plots,
# libbenchmark-dev for --micro), builds the project into build/ (cmake,
# Release) when the programs are missing or out of date, tolbrike-cluster
# too for the cluster rows, and compiles bench/cobsort.cob with cobc -x -O2
# into the work directory. For
# each size it generates the input with build/tolbrike-gen (100 bytes a
# record: 1,000,000 records for 100M),
# then, for each case, runs every program on that same input in turn, the
# programs interleaved (A B C A B C ...), each writing a separate output, so
# the input is never changed and needs no copy (the harness checks that it
# stays as generated). Each run is timed with GNU time (/usr/bin/time -f):
# wall, user and system seconds and the peak resident memory. Every output
# is checked with build/tolbrike-check (in order by the case's keys, and the
# same records as the input); in the whole-record case every output must
# also be byte for byte the first correct one, so tolbrike's and GNU sort's
# agree exactly. A run that fails or gives a wrong output is shown as FAIL
# and makes the script end with status 1. Before each timed run the page
# cache is written back (sync, not timed), so that one program's writes do
# not land in the next one's time. The input stays in the page cache for
# every program alike.
#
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
#   cp        cp --reflink=never <in> <out>: one read and one write, the
#             floor no sort can beat
#   cpsync    cp, then the output flushed to the disk (sync <out>): the floor
#             for a sort in place, where tolbrike flushes its result before
#             it replaces the input (onto a new target, as here, it need not)
#   clusterN  mpirun --oversubscribe --bind-to none -np N
#             build/tolbrike-cluster, with tolbrike's command line: the MPI
#             sort on N ranks (1, 2, 4, 8) of this one machine; each rank
#             sorts its share on the CPUs divided among the ranks (or on
#             TOLBRIKE_THREADS each, when that is set in the environment of
#             the harness). --bind-to none keeps Open MPI from pinning a
#             rank of a job of one or two ranks to a single core, which would
#             leave that rank one CPU for all its threads. TOLBRIKE_PROGRESS=1
#             makes the program report its phases and its balance at the end
#             (below). As root the harness sets OMPI_ALLOW_RUN_AS_ROOT=1 and
#             OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 for these runs, which Open MPI
#             asks for. Their user and system times are those of all the
#             ranks together; their peak memory is that of the largest
#             process, one rank, not the sum over the ranks.
# sort4 and the cluster rows are left out unless --programs names them, so
# that they do not lengthen the default run.
# Temporary files of every program go to <work>/TMP.
#
# Disk needed in the work directory, at most, while a size runs: about four
# times the size with --peers (the input, the whole-record case's reference
# output, and a program's output with its temporary files, up to twice the
# size while tolbrike merges its last runs), three times with --sweep.
#   100M: 0.4 GB    1G: 4 GB    4G: 16 GB    16G: 64 GB
# With a cluster row, about six times: the ranks also hold what they
# received, the records with their 8-byte input positions (1.08 times the
# size), and sort it into a sorted copy beside it, with their runs between.
#   100M: 0.6 GB    1G: 6 GB    4G: 24 GB    16G: 96 GB
# The other inputs (equal, three, one) take the place of the random one, not
# more room; with --keep the inputs of every size stay (up to four times
# each size). The script refuses to start a size that the free space cannot
# hold.
#
# Results. Progress goes to standard error; the tables go to standard output
# and to <work>/results/<mode>-<date>.txt, as Markdown tables that paste
# into the README. The raw times of every run go beside them, tab-separated
# with a header row naming the columns, to <work>/results/<mode>-<date>.tsv;
# each run's messages are under <work>/LOG. The wall/ours column is the
# program's median wall time over tolbrike's in the same size and case:
# above 1, tolbrike is faster.
#
# The cluster rows. tolbrike-cluster ends, with TOLBRIKE_PROGRESS=1, with
# one line on standard error: the slowest rank's seconds in each of its four
# phases (sample: choosing the splitters; exchange: sending each record to
# its rank; sort: each rank's sort of what it received; write: the slices
# into the result) and the balance, the largest rank's records over the
# mean (1 is even). The raw times carry them in five last columns (balance,
# sample_s, exchange_s, sort_s, write_s), empty for the other programs, and
# a second table under the first gives, per size, case and cluster row, the
# medians of the balance and of the phases, the largest balance of the runs,
# the median wall time, and against cluster1 in the same size and case the
# speed-up (T1/TN) and the efficiency of the ranks (T1/(N*TN)).
#
# Plots. --peers draws two SVG plots of each size beside the tables, with
# gnuplot, and names them on standard error when it ends:
#   <work>/results/peers-<date>-<size>.svg          every program's median
#       wall time in each case, a bar each, from the fastest to the slowest
#       run marked on it
#   <work>/results/peers-<date>-threads-<size>.svg  the thread sweep: wall
#       time against tolbrike's threads (tolbrike1, 2, 4, 8, and tolbrike on
#       every CPU) in each case, with GNU sort's times as level lines
# The second is drawn only when the programs hold two thread counts or more.
# A time axis is logarithmic when the times on it differ by more than 10
# times. Each plot's gnuplot script, its data inline, is kept beside it
# (.gp), to be changed and drawn again by hand.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build
RECORD=100

usage() {
  sed -n '/^# usage:/,/^# Examples:/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit "${1:-0}"
}
die() {
  echo "run.sh: $*" >&2
  exit 2
}
note() {
  echo "$*" >&2
}

# ---- Options ----

do_peers=0 do_sweep=0 do_micro=0
runs=3
sizes=100M,1G
cases=whole,key,desc,multi,equal
programs=tolbrike,tolbrike1,tolbrike2,tolbrike4,tolbrike8,sort,sortall,sort1,cobol,cp,cpsync
sweep_size=1G sweep_case=key sweep_from=1048576
# Under $TMPDIR when there is one, else /var/tmp, which outlives a reboot
# and is a disk rather than memory on most systems (the inputs are large).
work=${BENCH_DIR:-${TMPDIR:-/var/tmp}/tolbrike-bench}
keep=0
report=""
micro_args=()
while [ $# -gt 0 ]; do
  case $1 in
  --peers) do_peers=1 ;;
  --sweep) do_sweep=1 ;;
  --micro) do_micro=1 ;;
  --runs) runs=${2:?}; shift ;;
  --sizes) sizes=${2:?}; shift ;;
  --large) sizes=$sizes,4G,16G ;;
  --cases) cases=${2:?}; shift ;;
  --programs) programs=${2:?}; shift ;;
  --sweep-size) sweep_size=${2:?}; shift ;;
  --sweep-case) sweep_case=${2:?}; shift ;;
  --sweep-from) sweep_from=${2:?}; shift ;;
  --dir) work=${2:?}; shift ;;
  --keep) keep=1 ;;
  --report) report=${2:?}; shift ;;
  -h | --help) usage 0 ;;
  --) shift; micro_args=("$@"); break ;;
  *) echo "run.sh: unknown option $1" >&2; usage 2 >&2 ;;
  esac
  shift
done
[ $((do_peers + do_sweep + do_micro)) -gt 0 ] || do_peers=1
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "--runs wants a positive number, not $runs"
[[ $sweep_from =~ ^[1-9][0-9]*$ ]] || die "--sweep-from wants a number of bytes, not $sweep_from"

# ---- The cases ----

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
# The inputs, in the order they are made, and tolbrike-gen's options for
# each: random keys, or keys drawn from 1000, 3 or a single value.
INPUT_KINDS="random equal three one"
declare -A GEN_ARGS=([random]="" [equal]="-k 1000" [three]="-k 3" [one]="-k 1")
ALL_PROGRAMS=" tolbrike tolbrike1 tolbrike2 tolbrike4 tolbrike8 sort sortall sort1 sort4 cobol cp cpsync cluster1 cluster2 cluster4 cluster8 "

IFS=, read -ra case_list <<<"$cases"
IFS=, read -ra program_list <<<"$programs"
IFS=, read -ra size_list <<<"$sizes"
for c in "${case_list[@]}" "$sweep_case"; do
  [ -n "${DATA[$c]+set}" ] || die "unknown case $c (whole, key, desc, multi, equal, three, one)"
done
for p in "${program_list[@]}"; do
  [[ $ALL_PROGRAMS == *" $p "* ]] || die "unknown program $p (of$ALL_PROGRAMS)"
done
# Whether --peers runs a cluster row, which needs Open MPI, tolbrike-cluster
# and more disk.
cluster=0
[ "$do_peers" -eq 0 ] || [[ " ${program_list[*]} " != *" cluster"* ]] || cluster=1

# Bytes of a size: 100M is 100000000.
size_bytes() {
  local n=${1%[KkMmGg]} unit=${1:${#1}-1}
  [[ $n =~ ^[0-9]+$ ]] || die "bad size $1"
  case $unit in
  [Kk]) n=$((n * 1000)) ;;
  [Mm]) n=$((n * 1000000)) ;;
  [Gg]) n=$((n * 1000000000)) ;;
  esac
  if [ $((n % RECORD)) -ne 0 ] || [ "$n" -lt $((2 * RECORD)) ]; then
    die "size $1 is not a multiple of $RECORD bytes, or below two records"
  fi
  echo "$n"
}
for s in "${size_list[@]}" "$sweep_size"; do size_bytes "$s" >/dev/null; done

# ---- The memory plan, from tolbrike-plan ----

# plan_of F N: the plan and merge schedule of N records of 100 bytes under
# a free-memory report of F bytes, as build/tolbrike-plan gives them, into
# the array P: budget, recs_blk, mem_recs, blocks, passes, fan_in,
# merge_steps, levels (the merges the last run went through) and rewrites
# (records written by the merge per record of the input). P[refused] holds
# the program's message when it would stop with status 2.
declare -A P
plan_of() {
  local out name value status=0
  P=()
  out=$("$build/tolbrike-plan" "$1" "$RECORD" "$2") || status=$?
  case $status in
  0) while read -r name value; do P[$name]=$value; done <<<"$out" ;;
  1) P[refused]=${out#refused } ;;
  *) die "tolbrike-plan $1 $RECORD $2 failed (status $status)" ;;
  esac
}

# The free-memory report the program makes now, from the program's own
# platform layer.
free_report_now() {
  "$build/tolbrike-plan" --report-now
}

# ---- What the harness needs ----

# Installs from Debian's packages what the chosen modes need and this machine
# lacks: the build's tools (the build tree also holds the tests, so GoogleTest
# too), GNU time, GnuCOBOL for the cobol row, Open MPI (its mpirun, and its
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

cobsort=""
build_cobol() {
  cobsort=$work/bin/cobsort
  mkdir -p "$work/bin"
  if [ ! -x "$cobsort" ] || [ "$repo/bench/cobsort.cob" -nt "$cobsort" ]; then
    command -v cobc >/dev/null || die "cobc (GnuCOBOL) is not installed"
    cobc -x -O2 -o "$cobsort" "$repo/bench/cobsort.cob" || die "cobc failed on bench/cobsort.cob"
  fi
}

# ---- The work directory ----

# tolbrike upper-cases its arguments and finds each component of a path
# ignoring case, so no component of the work directory may share its name,
# ignoring case, with another entry of its parent; the harness's own files
# are named in upper case, so that each is found exactly.
check_work_dir() {
  local parent=/ comp count entry name
  local -a comps
  IFS=/ read -ra comps <<<"${work#/}"
  for comp in "${comps[@]}"; do
    [ -n "$comp" ] || continue
    count=0
    for entry in "${parent%/}"/* "${parent%/}"/.[!.]* "${parent%/}"/..?*; do
      [ -e "$entry" ] || [ -L "$entry" ] || continue
      name=${entry##*/}
      [ "${name^^}" != "${comp^^}" ] || count=$((count + 1))
    done
    [ "$count" -le 1 ] ||
      die "$parent holds several names that differ from $comp only in case; tolbrike, which upper-cases its arguments, could take another one"
    parent=${parent%/}/$comp
  done
}

# Refuses to go on when the work directory has less than $1 bytes free.
need_space() {
  local avail
  avail=$(df -B1 --output=avail "$work" | tail -n 1 | tr -d ' ')
  [ "$avail" -ge "$1" ] ||
    die "$work has $((avail / 1000000)) MB free; this step needs $(($1 / 1000000)) MB"
}

# Generates input $3 of $2 records (with the keys of kind $1, of
# INPUT_KINDS), or keeps the one a --keep run left there. INPUT_STAMP is
# what the file must still look like after every run.
INPUT_STAMP=""
make_input() {
  local kind=$1 records=$2 file=$3 gen_args
  read -ra gen_args <<<"${GEN_ARGS[$kind]}"
  local recipe="tolbrike-gen ${gen_args[*]} $records"
  if [ -f "$file" ] && [ -f "$file.recipe" ] && [ "$(cat "$file.recipe")" = "$recipe" ] &&
    [ "$(stat -c %s "$file")" -eq $((records * RECORD)) ]; then
    note "using the kept input $file ($recipe)"
  else
    rm -f "$file" "$file.recipe"
    note "generating $file: $recipe"
    "$build/tolbrike-gen" "${gen_args[@]}" "$records" "$file"
    echo "$recipe" >"$file.recipe"
  fi
  INPUT_STAMP=$(stat -c '%s %i %y' "$file")
}

drop_input() {
  [ "$keep" -eq 1 ] || rm -f "$1" "$1.recipe"
}

# ---- One timed run ----

OUT="" TMP="" FAILED=0
# Open MPI will not start as root unless told so twice.
MPI_ENV=()
[ "$(id -u)" -ne 0 ] || MPI_ENV=(OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1)
# The command of program $1 in case $2 on input $3; sets CMD.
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
  cluster[0-9]*)
    read -ra keys <<<"${T_KEYS[$name]}"
    CMD=(env TOLBRIKE_PROGRESS=1 "${MPI_ENV[@]}" mpirun --oversubscribe --bind-to none -np "${prog#cluster}"
      "$build/tolbrike-cluster" "-F$in" "-L$RECORD" "-T$OUT" "-M$TMP" "${keys[@]}") ;;
  cp)
    CMD=(cp --reflink=never "$in" "$OUT") ;;
  cpsync)
    CMD=(sh -c 'cp --reflink=never "$1" "$2" && sync "$2"' sh "$in" "$OUT") ;;
  esac
}

# Runs "$@" under GNU time after a fresh temporary directory and a sync;
# the messages go to log $1. Sets T_STATUS and T_WALL T_USER T_SYS (seconds)
# and T_RSS (peak resident kilobytes).
timed() {
  local log=$1 times=$work/LOG/time.txt
  shift
  rm -rf "$TMP" "$OUT"
  mkdir -p "$TMP"
  sync
  T_STATUS=0
  /usr/bin/time -f '%e %U %S %M' -o "$times" "$@" >"$log" 2>&1 || T_STATUS=$?
  # On a failure GNU time puts a line about the status before the figures.
  read -r T_WALL T_USER T_SYS T_RSS < <(tail -n 1 "$times")
}

# The figures of the last line tolbrike-cluster's rank 0 wrote in log $1,
# as TOLBRIKE_PROGRESS=1 asks:
#   tolbrike-cluster: 1000000 records on 4 ranks: read 0.02 s, sample 0.04 s,
#   exchange 0.08 s, sort 0.03 s, write 0.07 s; balance 1.007 (largest rank
#   251857 records, mean 250000)
# Sets PHASES to the balance and four phase times (the reading of the
# shares is left to the line itself), tab-separated, or to five empty
# fields when the log holds no such line (a run that failed).
cluster_phases() {
  PHASES=$(awk '
    /^tolbrike-cluster: [0-9]+ records on [0-9]+ ranks: / {
      line = $0
      for (i = 1; i <= 5; i++) f[i] = ""
      n = split("sample exchange sort write balance", name, " ")
      for (i = 1; i <= n; i++)
        if (match(line, name[i] " [0-9.]+")) f[i] = substr(line, RSTART + length(name[i]) + 1, RLENGTH - length(name[i]) - 1)
    }
    END { printf "%s\t%s\t%s\t%s\t%s", f[5], f[1], f[2], f[3], f[4] }' "$1")
}

# Checks the output of program $1 in case $2 on input $3; appends the
# reason to log $4 and returns 1 when it is wrong. The whole-record case
# keeps its first correct output as REF.DAT, which every later one must
# equal byte for byte.
check_output() {
  local prog=$1 name=$2 in=$3 log=$4 keys
  if [ "$(stat -c '%s %i %y' "$in")" != "$INPUT_STAMP" ]; then
    echo "check: the input changed" >>"$log"
    FAILED=1
    die "program $prog changed the input $in; the rest of the runs would be wrong"
  fi
  [ "$T_STATUS" -eq 0 ] || { echo "check: exit status $T_STATUS" >>"$log"; return 1; }
  [ -f "$OUT" ] || { echo "check: no output" >>"$log"; return 1; }
  if [ "$prog" = cp ] || [ "$prog" = cpsync ]; then
    cmp "$OUT" "$in" >>"$log" 2>&1 || return 1
    return 0
  fi
  read -ra keys <<<"${T_KEYS[$name]}"
  "$build/tolbrike-check" "-L$RECORD" "${keys[@]}" "$OUT" "$in" >>"$log" 2>&1 || return 1
  if [ "$name" = whole ]; then
    if [ -f "$work/REF.DAT" ]; then
      cmp "$OUT" "$work/REF.DAT" >>"$log" 2>&1 || return 1
    else
      mv "$OUT" "$work/REF.DAT"
      echo "check: kept as the reference of the whole-record case" >>"$log"
    fi
  fi
  return 0
}

# ---- Tables ----

# The raw times, one row a run, under a header row that names the columns:
# the mode (peers or sweep), the size and the case, the program (for the
# sweep, the free-memory report in bytes), the run's number, wall, user and
# system seconds, the peak resident kilobytes, the exit status, ok or FAIL,
# and the CPUs the harness saw (nproc), which the thread plot needs; for
# --peers then the cluster rows' balance and their four phases' seconds,
# empty for the other programs.
raw_header() {
  if [ "$1" = peers ]; then
    printf 'mode\tsize\tcase\tprogram\trun\twall_s\tuser_s\tsys_s\tmaxrss_KiB\tstatus\tok\tcpus'
    printf '\tbalance\tsample_s\texchange_s\tsort_s\twrite_s\n'
  else
    printf 'mode\tsize\tcase\treport_bytes\trun\twall_s\tuser_s\tsys_s\tmaxrss_KiB\tstatus\tok\tcpus\n'
  fi
}

# The figures of the raw rows of one mode, by group (size, case, program or
# report), the groups in their first order: tries and good runs, and the
# lists of the good runs' figures. stats() gives the median of a list and
# leaves its least and greatest in lo and hi; mdrow() and mdsep() print a
# row and the rule under the header of a Markdown table whose columns have
# the widths w[], negative for a column aligned to the left.
STATS_AWK='
function stats(list,    a, m, i, j, t) {
  m = split(list, a, " ")
  for (i = 2; i <= m; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]; a[j + 1] = t }
  lo = a[1] + 0; hi = a[m] + 0
  return m % 2 ? a[(m + 1) / 2] + 0 : (a[m / 2] + a[m / 2 + 1]) / 2
}
FNR == 1 && $1 == "mode" { next }
$1 == mode {
  g = $2 SUBSEP $3 SUBSEP $4
  if (!(g in tries)) { order[++groups] = g; gsize[g] = $2; gcase[g] = $3; gprog[g] = $4 }
  tries[g]++
  if ($12 != "") cpus = $12
  if ($11 == "ok") { good[g]++; wall[g] = wall[g] " " $6; user[g] = user[g] " " $7; sys[g] = sys[g] " " $8; rss[g] = rss[g] " " $9 }
  if ($11 == "ok" && $13 != "") {
    phased[g]++; bal[g] = bal[g] " " $13
    for (k = 1; k <= 4; k++) phase[g, k] = phase[g, k] " " $(13 + k)
  }
}
function medians(g) {
  mu = stats(user[g]); ms = stats(sys[g]); mr = stats(rss[g]) / 1024
  mw = stats(wall[g]); wlo = lo; whi = hi
}
function mdrow(n, c, w,    i, line) {
  line = "|"
  for (i = 1; i <= n; i++) line = line " " sprintf("%" w[i] "s", c[i]) " |"
  print line
}
function mdsep(n, w,    i, k, a, dashes, line) {
  line = "|"
  for (i = 1; i <= n; i++) {
    a = w[i] < 0 ? -w[i] : w[i]
    dashes = ""
    for (k = 0; k < a; k++) dashes = dashes "-"
    line = line (w[i] < 0 ? ":" dashes "-|" : "-" dashes ":|")
  }
  print line
}
function size_words(s) {
  if (s ~ /[KkMmGg]$/) return substr(s, 1, length(s) - 1) " " toupper(substr(s, length(s))) "B"
  return s " bytes"
}'

# The table of the peers: per size, case and program, the good runs of the
# tries, the median wall time with the fastest and the slowest run, the
# medians of user and system time and of peak memory, and the median wall
# time over tolbrike's.
peers_table() {
  awk -F'\t' -v mode=peers "$STATS_AWK"'
  END {
    for (i = 1; i <= groups; i++) { g = order[i]; if (gprog[g] == "tolbrike" && good[g]) ours[gsize[g], gcase[g]] = stats(wall[g]) }
    n = split("size case program ok wall_s wall_min wall_max user_s sys_s maxrss_MiB wall/ours", c, " ")
    split("-5 -5 -9 3 6 8 8 6 6 10 9", w, " ")
    mdrow(n, c, w); mdsep(n, w)
    for (i = 1; i <= groups; i++) {
      g = order[i]
      c[1] = gsize[g] "B"; c[2] = gcase[g]; c[3] = gprog[g]; c[4] = (good[g] + 0) "/" tries[g]
      if (!good[g]) {
        c[5] = "FAIL"
        for (k = 6; k <= n; k++) c[k] = ""
      } else {
        medians(g)
        o = ours[gsize[g], gcase[g]]
        c[5] = sprintf("%.2f", mw); c[6] = sprintf("%.2f", wlo); c[7] = sprintf("%.2f", whi)
        c[8] = sprintf("%.2f", mu); c[9] = sprintf("%.2f", ms); c[10] = sprintf("%.1f", mr)
        c[11] = (o > 0) ? sprintf("%.2f", mw / o) : "-"
      }
      mdrow(n, c, w)
    }
  }' "$1"
}

# The table of the cluster rows: per size, case and cluster row, the good
# runs that reported their phases, the median balance and the largest, the
# median of each phase (the slowest rank's), the median wall time, and,
# against cluster1's median in the same size and case, the speed-up T1/TN
# and the efficiency T1/(N*TN). Prints nothing when no cluster row ran.
cluster_table() {
  awk -F'\t' -v mode=peers "$STATS_AWK"'
  END {
    for (i = 1; i <= groups; i++) { g = order[i]; if (gprog[g] == "cluster1" && good[g]) one[gsize[g], gcase[g]] = stats(wall[g]) }
    for (i = 1; i <= groups; i++) if (gprog[order[i]] ~ /^cluster[0-9]+$/) any = 1
    if (!any) exit
    n = split("size case program ranks ok balance bal_max sample_s exchange_s sort_s write_s wall_s T1/TN T1/(N*TN)", c, " ")
    split("-5 -5 -8 5 3 7 7 8 10 6 7 6 5 9", w, " ")
    mdrow(n, c, w); mdsep(n, w)
    for (i = 1; i <= groups; i++) {
      g = order[i]
      if (gprog[g] !~ /^cluster[0-9]+$/) continue
      ranks = substr(gprog[g], 8) + 0
      c[1] = gsize[g] "B"; c[2] = gcase[g]; c[3] = gprog[g]; c[4] = ranks; c[5] = (phased[g] + 0) "/" tries[g]
      for (k = 6; k <= n; k++) c[k] = ""
      if (!phased[g]) c[6] = good[g] ? "-" : "FAIL"
      else {
        c[6] = sprintf("%.3f", stats(bal[g])); c[7] = sprintf("%.3f", hi)
        for (k = 1; k <= 4; k++) c[7 + k] = sprintf("%.2f", stats(phase[g, k]))
      }
      if (good[g]) {
        mw = stats(wall[g]); c[12] = sprintf("%.2f", mw)
        t1 = one[gsize[g], gcase[g]]
        if (t1 > 0 && mw > 0) { c[13] = sprintf("%.2f", t1 / mw); c[14] = sprintf("%.2f", t1 / (ranks * mw)) }
        else c[13] = c[14] = "-"
      }
      mdrow(n, c, w)
    }
  }' "$1"
}

# $2 is the number of records of the sweep's file. The plan of each report
# comes from tolbrike-plan, one tab-separated line a report in
# LOG/sweep-plans.tsv: F, then "refused" and the program's message, or the
# plan's figures. A refused plan has no figures in the table; a line under
# it gives the program's message.
sweep_table() {
  local plans=$work/LOG/sweep-plans.tsv F
  : >"$plans"
  for F in $(awk -F'\t' '$1 == "sweep" { print $4 }' "$1" | sort -nu); do
    plan_of "$F" "$2"
    if [ -n "${P[refused]:-}" ]; then
      printf '%s\trefused\t%s\n' "$F" "${P[refused]}" >>"$plans"
    else
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$F" "${P[recs_blk]}" "${P[blocks]}" \
        "${P[passes]}" "${P[mem_recs]}" "${P[fan_in]}" "${P[merge_steps]}" "${P[levels]}" \
        "${P[rewrites]}" >>"$plans"
    fi
  done
  awk -F'\t' -v mode=sweep 'FNR == NR { plan[$1] = $0; next }'"$STATS_AWK"'
  END {
    n = split("F_bytes F_MiB recs_blk blocks passes mem_recs fan_in steps levels rewr ok wall_s wall_min wall_max user_s sys_s maxrss_MiB", c, " ")
    split("11 8 8 6 6 9 6 5 6 5 3 6 8 8 6 6 10", w, " ")
    mdrow(n, c, w); mdsep(n, w)
    for (i = 1; i <= groups; i++) {
      g = order[i]; F = gprog[g] + 0; split(plan[gprog[g]], p, "\t")
      c[1] = sprintf("%.0f", F); c[2] = sprintf("%.2f", F / 1048576)
      if (p[2] == "refused") {
        for (k = 3; k <= 10; k++) c[k] = "-"
        refused[++nrefused] = "At F_bytes " c[1] " the program refuses the plan with status 2, as it must: " p[3]
      } else {
        for (k = 3; k <= 9; k++) c[k] = sprintf("%d", p[k - 1])
        c[10] = sprintf("%.2f", p[9])
      }
      c[11] = (good[g] + 0) "/" tries[g]
      if (!good[g]) {
        c[12] = "FAIL"
        for (k = 13; k <= n; k++) c[k] = ""
      } else {
        medians(g)
        c[12] = sprintf("%.2f", mw); c[13] = sprintf("%.2f", wlo); c[14] = sprintf("%.2f", whi)
        c[15] = sprintf("%.2f", mu); c[16] = sprintf("%.2f", ms); c[17] = sprintf("%.1f", mr)
      }
      mdrow(n, c, w)
    }
    if (nrefused) print ""
    for (i = 1; i <= nrefused; i++) print refused[i]
  }' "$plans" "$1"
}

# ---- Plots ----

# The plots are gnuplot scripts that awk writes from the raw times, each
# with its data inline, kept beside its SVG (the same name, .gp) so that a
# plot can be changed and drawn again by hand: gnuplot <name>.gp.

# Colours: tolbrike's in blues, darker with more threads; tolbrike-cluster's
# in greens, darker with more ranks; GNU sort's in oranges; COBOL's purple;
# cp's greys. The cases each have one colour of their own in the thread
# plot.
PLOT_AWK='
function colour(p) {
  if (p == "tolbrike") return "#08306b"
  if (p == "tolbrike1") return "#c6dbef"
  if (p == "tolbrike2") return "#9ecae1"
  if (p == "tolbrike4") return "#6baed6"
  if (p == "tolbrike8") return "#2171b5"
  if (p == "sort") return "#f16913"
  if (p == "sortall") return "#a63603"
  if (p == "sort1") return "#fdae6b"
  if (p == "sort4") return "#fd8d3c"
  if (p == "cluster1") return "#c7e9c0"
  if (p == "cluster2") return "#a1d99b"
  if (p == "cluster4") return "#41ab5d"
  if (p == "cluster8") return "#006d2c"
  if (p == "cobol") return "#807dba"
  if (p == "cp") return "#bdbdbd"
  if (p == "cpsync") return "#636363"
  return "#000000"
}
function case_colour(c) {
  if (c == "whole") return "#1f77b4"
  if (c == "key") return "#d62728"
  if (c == "desc") return "#2ca02c"
  if (c == "multi") return "#9467bd"
  if (c == "equal") return "#ff7f0e"
  if (c == "three") return "#8c564b"
  if (c == "one") return "#e377c2"
  return "#000000"
}
function label(p) {
  if (p == "tolbrike") return "tolbrike, all " cpus " CPUs"
  if (p == "tolbrike1") return "tolbrike, 1 thread"
  if (p ~ /^tolbrike[0-9]+$/) return "tolbrike, " substr(p, 9) " threads"
  if (p == "sort") return "GNU sort (its defaults)"
  if (p == "sortall") return "GNU sort --parallel=" cpus " -S 50%"
  if (p == "sort1") return "GNU sort --parallel=1"
  if (p == "sort4") return "GNU sort --parallel=4"
  if (p == "cluster1") return "tolbrike-cluster, 1 rank"
  if (p ~ /^cluster[0-9]+$/) return "tolbrike-cluster, " substr(p, 8) " ranks"
  if (p == "cobol") return "GnuCOBOL SORT"
  if (p == "cp") return "cp (the floor)"
  if (p == "cpsync") return "cp + sync"
  return p
}
# The short names of the configurations of GNU sort in the legend of the
# thread plot, where each follows its case on a row of its own.
function short_label(p) {
  if (p == "sortall") return "GNU sort, all CPUs"
  if (p == "sort1") return "GNU sort, 1 thread"
  if (p == "sort4") return "GNU sort, 4 threads"
  return "GNU sort"
}
function case_words(c) {
  if (c == "whole") return "whole (no keys)"
  if (c == "key") return "key (-A0,10)"
  if (c == "desc") return "desc (-D0,10)"
  if (c == "multi") return "multi (3 keys)"
  if (c == "equal") return "equal (1000 keys)"
  if (c == "three") return "three (3 keys)"
  if (c == "one") return "one (1 key)"
  return c
}
function header(out, width, height) {
  print "set terminal svg size " width "," height " font \"Helvetica,13\" background rgb \"white\""
  print "set encoding utf8"
  print "set termoption noenhanced"
  print "set output \"" out "\""
  print "set border 3 lc rgb \"#444444\""
  print "set tics nomirror"
  print "set grid ytics mytics lc rgb \"#dddddd\" lw 1, lc rgb \"#eeeeee\" lw 1"
}
function floor(x) {
  return x == int(x) ? x : x < 0 ? int(x) - 1 : int(x)
}
# The range of a time axis from its least and greatest values: logarithmic,
# from the step of 1, 2 or 5 times a power of 10 below the least, when they
# differ by more than 10 times, else linear from 0. Its top is the greatest
# times logroom or linroom, which leaves room for the figures over the
# bars. Sets base (the bottom) and logy. GNU time gives hundredths of a
# second, so a time of 0 counts as 0.01 here.
function time_axis(least, most, logroom, linroom) {
  if (least < 0.01) least = 0.01
  if (most < least) most = least
  if (most > 10 * least) {
    print "set logscale y 10"
    base = 10 ^ floor(log(least * 0.9) / log(10))
    if (5 * base <= least * 0.9) base *= 5
    else if (2 * base <= least * 0.9) base *= 2
    print "set yrange [" base ":" most * logroom "]"
    # Every step of 1, 2 and 5 is labelled: the bottom is one of them, and
    # the decades alone would leave most of a short axis bare.
    tics = ""
    for (d = 10 ^ floor(log(base) / log(10)); d <= most * logroom; d *= 10)
      for (f = 1; f <= 5; f += f == 1 ? 1 : 3)
        if (d * f >= base * 0.999 && d * f <= most * logroom) tics = tics (tics != "" ? ", " : "") "\"" sprintf("%g", d * f) "\" " sprintf("%g", d * f)
    print "set ytics (" tics ")"
    print "set ylabel \"wall time, seconds (log scale)\""
    logy = 1
  } else {
    base = 0
    print "set yrange [0:" most * linroom "]"
    print "set ylabel \"wall time, seconds\""
    logy = 0
  }
}'

# plot_programs RAW SIZE SVG: the bars of every program in every case of
# one size, grouped by case; the bar is the median wall time, the whisker
# runs from the fastest run to the slowest, the figure on top is the median.
# Returns 1 when the size has no good run to draw.
plot_programs() {
  local gp=${3%.svg}.gp
  awk -F'\t' -v mode=peers -v size="$2" -v out="$3" -v cpus="$(nproc)" "$STATS_AWK$PLOT_AWK"'
  END {
    for (i = 1; i <= groups; i++) {
      g = order[i]
      if (gsize[g] != size) continue
      if (!(gcase[g] in ci)) { ci[gcase[g]] = nc; cname[nc++] = gcase[g] }
      if (!(gprog[g] in pj)) { pj[gprog[g]] = np; pname[np++] = gprog[g] }
      if (tries[g] > nruns) nruns = tries[g]
      if (!good[g]) continue
      med[g] = stats(wall[g]); mlo[g] = lo; mhi[g] = hi; drawn++
      if (least == "" || lo < least) least = lo
      if (hi > most) most = hi
    }
    if (!drawn) exit 1
    header(out, 1100, 600)
    print "set title \"Sorting " size_words(size) " of 100-byte records: wall time, median of " nruns " run(s)\\nbar: the median; whisker: the fastest to the slowest run\""
    print "set xlabel \"case\""
    time_axis(least, most, 3, 1.15)
    xt = ""
    for (k = 0; k < nc; k++) xt = xt (k ? ", " : "") "\"" case_words(cname[k]) "\" " k
    print "set xtics (" xt ") scale 0"
    print "set xrange [-0.55:" nc - 0.45 "]"
    print "set key outside right top vertical Left reverse samplen 1.5 spacing 1.3 title \"program\""
    print "set style fill solid 1.0 border lc rgb \"#555555\""
    # Each program is a data block of its bars: x, median, fastest, slowest.
    # A whisker is drawn over a wider white one, which keeps it apart from
    # a dark bar.
    width = 0.9 / np
    for (j = 0; j < np; j++) {
      print "$P" j " << EOD"
      for (k = 0; k < nc; k++) {
        g = size SUBSEP cname[k] SUBSEP pname[j]
        if (g in med) printf "%.4f %.4f %.4f %.4f\n", k + (j - (np - 1) / 2) * width, med[g], mlo[g], mhi[g]
        else if (g in tries) failed[++nfailed] = sprintf("%.4f", k + (j - (np - 1) / 2) * width)
      }
      print "EOD"
    }
    above = logy ? "($4 * 1.08)" : "($4 + " most * 0.015 ")"
    plot = "plot"
    for (j = 0; j < np; j++) {
      plot = plot (j ? ", \\\n     " : " ") "$P" j " using 1:2:($1 - " width * 0.45 "):($1 + " width * 0.45 "):(" base "):2 with boxxyerror fc rgb \"" colour(pname[j]) "\" title \"" label(pname[j]) "\""
      plot = plot ", \\\n     $P" j " using 1:3:(0):($4 - $3) with vectors heads size screen 0.006,90 lc rgb \"white\" lw 3.5 notitle"
      plot = plot ", \\\n     $P" j " using 1:3:(0):($4 - $3) with vectors heads size screen 0.006,90 lc rgb \"#222222\" lw 1.2 notitle"
      plot = plot ", \\\n     $P" j " using 1:" above ":(sprintf(\"%.2f\", $2)) with labels rotate by 90 left font \",10\" notitle"
    }
    if (nfailed) {
      print "$FAILED << EOD"
      for (k = 1; k <= nfailed; k++) print failed[k]
      print "EOD"
      plot = plot ", \\\n     $FAILED using 1:(" (logy ? base * 1.1 : most * 0.02) "):(\"FAIL\") with labels rotate by 90 left tc rgb \"#cc0000\" font \",11\" notitle"
    }
    print plot
  }' "$1" >"$gp" || return 1
  draw "$gp"
}

# plot_threads RAW SIZE SVG: wall time against tolbrike's threads, a line a
# case (tolbrikeN at N threads, tolbrike at every CPU; the whisker from the
# fastest to the slowest run), with GNU sort's median in the same case as a
# level line. Returns 1 when no case holds two thread counts.
plot_threads() {
  local gp=${3%.svg}.gp
  awk -F'\t' -v mode=peers -v size="$2" -v out="$3" -v cpus="$(nproc)" "$STATS_AWK$PLOT_AWK"'
  END {
    for (i = 1; i <= groups; i++) {
      g = order[i]
      if (gsize[g] != size || !good[g]) continue
      p = gprog[g]; c = gcase[g]
      if (p == "tolbrike") t = cpus
      else if (p ~ /^tolbrike[0-9]+$/) t = substr(p, 9) + 0
      else if (p ~ /^sort/) t = -1
      else continue
      if (!(c in ci)) { ci[c] = nc; cname[nc++] = c }
      if (tries[g] > nruns) nruns = tries[g]
      m = stats(wall[g])
      if (least == "" || lo < least) least = lo
      if (hi > most) most = hi
      if (t < 0) {
        if (!(p in vi)) { vi[p] = nv; vname[nv++] = p }
        refwall[c, p] = m
        continue
      }
      # The points of a case in the order of their threads.
      n = ++npts[c]
      for (k = n; k > 1 && pt[c, k - 1] > t; k--) { pt[c, k] = pt[c, k - 1]; pm[c, k] = pm[c, k - 1]; pline[c, k] = pline[c, k - 1] }
      pt[c, k] = t; pm[c, k] = m; pline[c, k] = sprintf("%d %.4f %.4f %.4f", t, m, lo, hi)
      if (!(t in maxat) || m > maxat[t]) maxat[t] = m
      if (t > tmax) tmax = t
      if (!((c, t) in seen)) { seen[c, t] = 1; if (++nthreads[c] >= 2) enough = 1 }
    }
    if (!enough) exit 1
    xmax = (tmax > cpus ? tmax : cpus) * 1.25
    # The figure of a point goes above it when it is the slowest of the
    # cases at its threads, else below, which keeps close lines legible.
    # The legend goes under the plot, a row a case: its line, then its
    # level lines. gnuplot fills the legend a column at a time, so the
    # plots go in the order of the columns, with a blank entry where a case
    # lacks a line; a column takes about 340 pixels.
    header(out, 340 * (nv + 1) + 100 > 1000 ? 340 * (nv + 1) + 100 : 1000, 600 + 24 * nc)
    print "set title \"tolbrike on 1 to " cpus " threads, " size_words(size) " of 100-byte records: wall time, median of " nruns " run(s)\\nwhisker: the fastest to the slowest run; level lines: GNU sort in the same case\""
    print "set xlabel \"threads (TOLBRIKE_THREADS; the last is every CPU), log scale\""
    time_axis(least, most, 2, 1.1)
    print "set logscale x 2"
    print "set xrange [0.8:" xmax "]"
    xt = ""
    for (t = 1; t <= 8; t *= 2) if (t != cpus) xt = xt (xt != "" ? ", " : "") "\"" t "\" " t
    xt = xt (xt != "" ? ", " : "") "\"" cpus " (all)\" " cpus
    print "set xtics (" xt ")"
    print "set key below maxrows " nc " Left reverse samplen 3 spacing 1.2 width 1"
    print "set errorbars small"
    blank = "NaN with lines lc rgb \"white\" title \" \""
    plot = "plot"
    for (k = 0; k < nc; k++) {
      c = cname[k]
      if (!npts[c]) { plot = plot (k ? ", \\\n     " : " ") blank; continue }
      print "$T" k " << EOD"
      for (n = 1; n <= npts[c]; n++) {
        m = pm[c, n]
        if (m == maxat[pt[c, n]]) y = logy ? m * 1.12 : m + most * 0.03
        else y = logy ? m / 1.12 : m - most * 0.03
        print pline[c, n], y
      }
      print "EOD"
      plot = plot (k ? ", \\\n     " : " ") "$T" k " using 1:2:3:4 with yerrorlines lw 2 pt 7 ps 0.8 lc rgb \"" case_colour(c) "\" title \"tolbrike, " case_words(c) "\""
      plot = plot ", \\\n     $T" k " using 1:5:(sprintf(\"%.2f\", $2)) with labels left offset 0.8,0 font \",10\" tc rgb \"" case_colour(c) "\" notitle"
    }
    for (v = 0; v < nv; v++) {
      dash = vname[v] == "sort" ? 2 : vname[v] == "sortall" ? 3 : vname[v] == "sort4" ? 5 : 4
      for (k = 0; k < nc; k++) {
        c = cname[k]
        if (!((c, vname[v]) in refwall)) { plot = plot ", \\\n     " blank; continue }
        print "$R" k "_" v " << EOD"
        print "0.8 " refwall[c, vname[v]]
        print xmax " " refwall[c, vname[v]]
        print "EOD"
        plot = plot ", \\\n     $R" k "_" v " using 1:2 with lines dt " dash " lw 1.5 lc rgb \"" case_colour(c) "\" title \"" short_label(vname[v]) ": " sprintf("%.2f", refwall[c, vname[v]]) " s\""
      }
    }
    print plot
  }' "$1" >"$gp" || return 1
  draw "$gp"
}

# Runs gnuplot on script $1; a plot that fails is left out, with a word on
# standard error, since the tables are already written.
draw() {
  gnuplot "$1" 2>>"$work/LOG/gnuplot.log" && return 0
  note "gnuplot failed on $1 (see $work/LOG/gnuplot.log); that plot is left out"
  return 1
}

# peers_plots RAW: both plots of every size in the raw times RAW, beside it
# (RAW without .tsv, then -SIZE.svg and -threads-SIZE.svg); sets PLOTS to
# the files drawn.
PLOTS=()
peers_plots() {
  local base=${1%.tsv} size svg
  PLOTS=()
  for size in $(awk -F'\t' '$1 == "peers" && !seen[$2]++ { print $2 }' "$1"); do
    svg=$base-$size.svg
    if plot_programs "$1" "$size" "$svg"; then PLOTS+=("$svg"); fi
    svg=$base-threads-$size.svg
    if plot_threads "$1" "$size" "$svg"; then PLOTS+=("$svg"); fi
  done
}

describe_machine() {
  echo "tolbrike benchmark, $(date -u '+%Y-%m-%d %H:%M:%S UTC'), $(nproc) CPUs, $(awk '/^MemAvailable:/ { printf "%.1f GB", $2 / 1e6 }' /proc/meminfo) available"
  echo "commit $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)$( [ -n "$(git -C "$repo" status --porcelain -- src 2>/dev/null)" ] && echo ' (src/ changed since)'), $(sort --version | head -n 1), $(cobc --version 2>/dev/null | head -n 1)"
  echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg); $runs run(s) a program, medians, and the fastest and slowest wall time"
}

# ---- The modes ----

stamp=$(date -u +%Y%m%d-%H%M%S)
results=$work/results
OUT=$work/OUT.DAT
TMP=$work/TMP

run_peers() {
  local raw=$results/peers-$stamp.tsv txt=$results/peers-$stamp.txt
  local size bytes records kind file c rep prog log status F
  raw_header peers >"$raw"
  describe_machine >"$txt"
  for size in "${size_list[@]}"; do
    bytes=$(size_bytes "$size")
    records=$((bytes / RECORD))
    F=$(free_report_now)
    plan_of "$F" "$records"
    if [ -n "${P[refused]:-}" ]; then
      echo "$size: tolbrike refuses the plan with the memory free now (report $((F / 1000000)) MB): ${P[refused]}"
    else
      echo "$size: tolbrike plans about ${P[passes]} pass(es) of ${P[blocks]} blocks with the memory free now (report $((F / 1000000)) MB)"
    fi | tee -a "$txt" >&2
    for kind in $INPUT_KINDS; do
      local todo=()
      for c in "${case_list[@]}"; do [ "${DATA[$c]}" = "$kind" ] && todo+=("$c"); done
      [ ${#todo[@]} -gt 0 ] || continue
      file=$work/INPUT-$size-$kind.DAT
      # A cluster row's ranks hold their received records and their sorted
      # copy as well: two times the size more.
      if [ -f "$file" ]; then need_space $(((3 + 2 * cluster) * bytes)); else need_space $(((4 + 2 * cluster) * bytes)); fi
      make_input "$kind" "$records" "$file"
      for c in "${todo[@]}"; do
        rm -f "$work/REF.DAT"
        for rep in $(seq 1 "$runs"); do
          for prog in "${program_list[@]}"; do
            log=$work/LOG/$size-$c-$prog-$rep.log
            program_command "$prog" "$c" "$file"
            note "$size $c $prog run $rep"
            timed "$log" "${CMD[@]}"
            if check_output "$prog" "$c" "$file" "$log"; then status=ok; else status=FAIL FAILED=1; fi
            [ "$status" = ok ] || note "  FAILED: see $log"
            PHASES=$'\t\t\t\t'
            if [[ $prog == cluster* ]]; then
              cluster_phases "$log"
              [ "${PHASES%%$'\t'*}" != "" ] || note "  no phase report of tolbrike-cluster in $log"
            fi
            printf 'peers\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$size" "$c" "$prog" "$rep" \
              "$T_WALL" "$T_USER" "$T_SYS" "$T_RSS" "$T_STATUS" "$status" "$(nproc)" "$PHASES" >>"$raw"
            rm -rf "$OUT" "$TMP"
          done
        done
        rm -f "$work/REF.DAT"
      done
      drop_input "$file"
    done
  done
  {
    echo
    peers_table "$raw"
    echo
    echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "programs: tolbrike -T on every CPU; tolbrikeN = TOLBRIKE_THREADS=N; sort = LC_ALL=C GNU sort, defaults;"
    echo "sortall = --parallel=$(nproc) -S 50%; sort1 = --parallel=1; sort4 = --parallel=4; cobol = GnuCOBOL SORT;"
    echo "cp = cp --reflink=never; cpsync = cp and sync of the output (tolbrike flushes its result only when it replaces a file)."
    echo "clusterN = tolbrike-cluster under mpirun --oversubscribe --bind-to none -np N, the CPUs divided among the ranks."
    [ -z "${TOLBRIKE_THREADS:-}" ] ||
      echo "TOLBRIKE_THREADS=$TOLBRIKE_THREADS was set for the harness: tolbrike and each rank of tolbrike-cluster ran on that many threads."
    echo "wall_s: the median wall time; wall_min, wall_max: the fastest and the slowest run."
    echo "wall/ours: median wall time over tolbrike's in the same size and case (above 1: tolbrike is faster)."
    cluster_notes "$raw"
  } >>"$txt"
  cat "$txt"
  peers_plots "$raw"
  note "tables: $txt; raw times: $raw"
  note_plots
}

# The table of the cluster rows of raw times $1 with its legend, when they
# hold any.
cluster_notes() {
  local table
  table=$(cluster_table "$1")
  [ -n "$table" ] || return 0
  echo
  echo "$table"
  echo
  echo "balance: the largest rank's records over the mean, the median of the runs (1 is even); bal_max: the largest."
  echo "sample_s, exchange_s, sort_s, write_s: the slowest rank's seconds in each phase, medians."
  echo "T1/TN: cluster1's median wall time over this row's; T1/(N*TN): that over the N ranks (1 is perfect scaling)."
}

# Names the plots peers_plots drew.
note_plots() {
  if [ ${#PLOTS[@]} -gt 0 ]; then
    note "plots: ${PLOTS[*]}"
  else
    note "plots: none (no good run to draw)"
  fi
}

run_sweep() {
  local raw=$results/sweep-$stamp.tsv txt=$results/sweep-$stamp.txt
  local bytes records file F rep log status keys fs=()
  bytes=$(size_bytes "$sweep_size")
  records=$((bytes / RECORD))
  raw_header sweep >"$raw"
  F=$sweep_from
  while :; do
    fs+=("$F")
    [ "$F" -le "$bytes" ] || break
    F=$((F * 4))
  done
  describe_machine >"$txt"
  echo "sweep of build/tolbrike-freemem F on $sweep_size ($records records), case $sweep_case (${T_KEYS[$sweep_case]:-whole records})" >>"$txt"
  file=$work/INPUT-$sweep_size-${DATA[$sweep_case]}.DAT
  # The whole-record case keeps a reference output as well.
  local room=$((3 * bytes))
  [ "$sweep_case" != whole ] || room=$((4 * bytes))
  [ ! -f "$file" ] || room=$((room - bytes))
  need_space "$room"
  make_input "${DATA[$sweep_case]}" "$records" "$file"
  read -ra keys <<<"${T_KEYS[$sweep_case]}"
  for rep in $(seq 1 "$runs"); do
    for F in "${fs[@]}"; do
      log=$work/LOG/sweep-$sweep_size-$F-$rep.log
      note "sweep $sweep_size F=$F run $rep"
      timed "$log" "$build/tolbrike-freemem" "$F" "-F$file" "-L$RECORD" "-T$OUT" "-M$TMP" "${keys[@]}"
      plan_of "$F" "$records"
      if [ -n "${P[refused]:-}" ]; then
        # The plan cannot work: the program must say so with status 2.
        if [ "$T_STATUS" -eq 2 ] && [ ! -e "$OUT" ]; then status=ok; else status=FAIL FAILED=1; fi
      elif check_output tolbrike "$sweep_case" "$file" "$log"; then
        status=ok
      else
        status=FAIL FAILED=1
      fi
      [ "$status" = ok ] || note "  FAILED: see $log"
      printf 'sweep\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$sweep_size" "$sweep_case" "$F" "$rep" \
        "$T_WALL" "$T_USER" "$T_SYS" "$T_RSS" "$T_STATUS" "$status" "$(nproc)" >>"$raw"
      rm -rf "$OUT" "$TMP"
    done
  done
  rm -f "$work/REF.DAT"
  drop_input "$file"
  {
    echo
    sweep_table "$raw" "$records"
    echo
    echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "plan from build/tolbrike-plan, the program's plan as the test model makes it: passes = runs;"
    echo "fan_in = the first merge step's runs; steps = merge steps; levels = merges the result went through;"
    echo "rewr = records the merge writes per input record (0 when one pass needs no merge);"
    echo "wall_s: the median wall time; wall_min, wall_max: the fastest and the slowest run."
  } >>"$txt"
  cat "$txt"
  note "tables: $txt; raw times: $raw"
}

run_micro() {
  local tree=$work/build-micro txt=$results/micro-$stamp.txt log=$work/LOG/build-micro.log
  note "building the micro-benchmarks in $tree"
  if ! cmake -S "$repo" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DTOLBRIKE_BENCH=ON \
    -DTOLBRIKE_TESTS=OFF >"$log" 2>&1 ||
    ! cmake --build "$tree" -j8 --target tolbrike-micro >>"$log" 2>&1; then
    cat "$log" >&2
    die "the micro-benchmarks did not build"
  fi
  describe_machine >"$txt"
  "$tree/bench/tolbrike-micro" "${micro_args[@]}" 2>&1 | tee -a "$txt"
  note "table: $txt"
}

# Prints the tables of the raw times $report again, and draws the plots of
# --peers times again beside it.
run_report() {
  local mode size
  mode=$(awk -F'\t' '$1 == "peers" || $1 == "sweep" { print $1; exit }' "$report")
  case $mode in
  peers)
    peers_table "$report"
    cluster_notes "$report"
    peers_plots "$report"
    note_plots ;;
  sweep)
    size=$(awk -F'\t' '$1 == "sweep" { print $2; exit }' "$report")
    sweep_table "$report" $(($(size_bytes "$size") / RECORD)) ;;
  *) die "$report holds no raw times of --peers or --sweep" ;;
  esac
}

if [ -n "$report" ]; then
  [ -f "$report" ] || die "no file $report"
  do_peers=0 do_sweep=0 do_micro=0 cluster=0
  report=$(cd "$(dirname "$report")" && pwd)/${report##*/}
fi
mkdir -p "$work"
work=$(cd "$work" && pwd)
OUT=$work/OUT.DAT
TMP=$work/TMP
results=$work/results
mkdir -p "$results" "$work/LOG"
check_work_dir
install_missing
if [ -n "$report" ]; then
  # The sweep's table asks build/tolbrike-plan for the plans.
  grep -q '^sweep' "$report" && build_project
  run_report
  exit 0
fi
if [ $((do_peers + do_sweep)) -gt 0 ]; then
  build_project
  [ "$do_peers" -eq 0 ] || [[ " ${program_list[*]} " != *" cobol "* ]] || build_cobol
fi
[ "$do_peers" -eq 0 ] || run_peers
[ "$do_sweep" -eq 0 ] || run_sweep
[ "$do_micro" -eq 0 ] || run_micro
exit "$FAILED"
