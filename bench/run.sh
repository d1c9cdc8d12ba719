#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# run.sh: the benchmark of tolbrike. It times the program against its peers
# on the same data, draws the times, sweeps its free-memory report, and runs
# the micro-benchmarks of its inner loops.
#
# usage: bench/run.sh [--peers] [--sweep] [--limits] [--micro] [OPTIONS]
#        bench/run.sh --report FILE.tsv
#        bench/run.sh --list-missing [MODES AND OPTIONS]
#
#   --peers          time tolbrike and its peers on every size and case,
#                    print the table and draw its plots (the default when no
#                    mode is given)
#   --sweep          time build/tolbrike-freemem on one file, with free-memory
#                    reports from --sweep-from up past the file's size by
#                    factors of 4, and print the memory plan of each
#   --limits         time tolbrike past memory: with a fraction of the
#                    input's size (--fractions) as its free-memory report
#                    (build/tolbrike-freemem), its data limit (ulimit -d) and
#                    the limit of a memory cgroup (as root; the input dropped
#                    from the page cache first), beside GNU sort with -S of
#                    the same memory and cpsync, cached and cold; the table
#                    shows each run's passes, runs written and threads
#   --micro          build bench/micro.cpp in a build tree of its own under
#                    the work directory and run it
#   --runs N         timed runs of each program (default 3); tables quote
#                    the median wall time with the fastest and the slowest
#                    run, and the medians of the rest
#   --sizes LIST     input sizes, comma-separated: bytes with an optional K,
#                    M or G (powers of 1000), a multiple of 100 (default
#                    100M,1G)
#   --large          add 4G and 16G to the sizes (20G with --limits alone)
#   --fractions LIST the fractions of --limits, as divisors of the input's
#                    size, comma-separated (default 2,8,64)
#   --cases LIST     of whole,key,desc,multi,equal,three,one (default:
#                    whole,key,desc,multi,equal; three and one only when
#                    named)
#   --programs LIST  of tolbrike,tolbrike1,tolbrike2,tolbrike4,tolbrike8,sort,
#                    sortall,sort1,sort4,cobol,numpy,cp,cpsync,readin,
#                    cluster1,cluster2,cluster4,cluster8 (under mpirun),
#                    nodes2,nodes4,nodes8 (under tests/e2e/nodes-mpirun,
#                    each rank a node of its own, TCP only; as root)
#                    (default: all but sort4, the cluster rows and the
#                    nodes rows, which run only when named here)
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
#   --install        install the Debian packages that the modes and rows
#                    asked for need and this machine lacks, with apt-get,
#                    without asking (on a terminal the harness asks first;
#                    elsewhere it installs nothing, and leaves out the rows
#                    and plots that need what is missing)
#   --list-missing   print those packages, one a line, and end; nothing is
#                    installed, built or run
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
#   bench/run.sh --sizes 1G --cases key --programs cluster1,cluster4,nodes4,cluster8,nodes8
#                                         # the same with each rank a node of its own
#   bench/run.sh --sweep                  # the sweep on the 1 GB file
#   bench/run.sh --limits --sizes 1G --cases whole,key
#                                         # past memory: 1/2, 1/8, 1/64 of 1 GB
#   bench/run.sh --limits --sizes 1G --large --cases key --fractions 2,10
#                                         # and of 20 GB
#   bench/run.sh --micro                  # the micro-benchmarks alone
#   bench/run.sh --micro -- --benchmark_filter=heap_sort --benchmark_repetitions=5
#   bench/run.sh --report /var/tmp/tolbrike-bench/results/peers-20250101-120000.tsv
#
# What it does. It finds the Debian packages missing for the modes and rows
# asked for (cmake, g++, make, libgtest-dev, GNU time, gnucobol3 for the
# cobol row, python3-numpy for the numpy row, openmpi-bin and libopenmpi-dev
# for the cluster and nodes rows, gnuplot-nox for the plots,
# libbenchmark-dev for --micro) and lists them. With --install it installs
# them with apt-get; on a terminal it asks first (y/N); without a terminal,
# or told no, it installs nothing and runs what it can: the rows, plots and
# --micro whose package is missing are left out, each said on standard
# error, and only a missing build tool or GNU time, which every timed run
# needs, ends it (status 2). It builds the project into build/ (cmake,
# Release) when the programs are missing or out of date, tolbrike-cluster
# too for the cluster and nodes rows, and compiles bench/cobsort.cob with
# cobc -x -O2 into the work directory. For each size it generates the input
# with build/tolbrike-gen (100 bytes a record: 1,000,000 records for 100M),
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
# The parts. This file reads the options and runs the modes; the rest is in
# bench/lib, a file for each concern, and each file tells more of its own:
#   messages.sh  die and note, the two kinds of message of every part
#   programs.sh  the cases and the programs, the command line of each, and
#                the installing and building of what they need
#   plan.sh      tolbrike's memory plan, from build/tolbrike-plan
#   inputs.sh    the sizes, the work directory with its free space, and the
#                generated inputs
#   timing.sh    the timed and checked runs of --peers and --sweep, a row of
#                raw times each
#   limits.sh    the runs and the table of --limits
#   tables.sh    the columns of the raw times, and the Markdown tables made
#                from them
#   plots.sh     the SVG plots of --peers, drawn with gnuplot
# Each of them calls only functions of those above it in this list, so none
# calls back into another that calls it; this file calls them all.
set -euo pipefail

# The project, its build tree, and the length of every record the harness
# sorts.
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build
RECORD=100

usage() {
  sed -n '/^# usage:/,/^# Examples:/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit "${1:-0}"
}

# ---- The parts ----

lib=$repo/bench/lib
# shellcheck source=lib/messages.sh
source "$lib/messages.sh"
# shellcheck source=lib/programs.sh
source "$lib/programs.sh"
# shellcheck source=lib/plan.sh
source "$lib/plan.sh"
# shellcheck source=lib/inputs.sh
source "$lib/inputs.sh"
# shellcheck source=lib/timing.sh
source "$lib/timing.sh"
# shellcheck source=lib/tables.sh
source "$lib/tables.sh"
# shellcheck source=lib/limits.sh
source "$lib/limits.sh"
# shellcheck source=lib/plots.sh
source "$lib/plots.sh"

# ---- Options ----

do_peers=0 do_sweep=0 do_micro=0 do_limits=0 large=0
fractions=2,8,64
runs=3
sizes=100M,1G
cases=whole,key,desc,multi,equal
programs=tolbrike,tolbrike1,tolbrike2,tolbrike4,tolbrike8,sort,sortall,sort1,cobol,numpy,cp,cpsync,readin
sweep_size=1G sweep_case=key sweep_from=1048576
# Under $TMPDIR when there is one, else /var/tmp, which outlives a reboot
# and is a disk rather than memory on most systems (the inputs are large).
work=${BENCH_DIR:-${TMPDIR:-/var/tmp}/tolbrike-bench}
keep=0
report=""
install=0 list_missing=0
# Whether --peers and --report draw their plots: 0 once gnuplot is known to
# be missing.
plots=1
micro_args=()
while [ $# -gt 0 ]; do
  case $1 in
  --peers) do_peers=1 ;;
  --sweep) do_sweep=1 ;;
  --micro) do_micro=1 ;;
  --limits) do_limits=1 ;;
  --fractions) fractions=${2:?}; shift ;;
  --runs) runs=${2:?}; shift ;;
  --sizes) sizes=${2:?}; shift ;;
  --large) large=1 ;;
  --cases) cases=${2:?}; shift ;;
  --programs) programs=${2:?}; shift ;;
  --sweep-size) sweep_size=${2:?}; shift ;;
  --sweep-case) sweep_case=${2:?}; shift ;;
  --sweep-from) sweep_from=${2:?}; shift ;;
  --dir) work=${2:?}; shift ;;
  --keep) keep=1 ;;
  --report) report=${2:?}; shift ;;
  --install) install=1 ;;
  --list-missing) list_missing=1 ;;
  -h | --help) usage 0 ;;
  --) shift; micro_args=("$@"); break ;;
  *) echo "run.sh: unknown option $1" >&2; usage 2 >&2 ;;
  esac
  shift
done
[ $((do_peers + do_sweep + do_micro + do_limits)) -gt 0 ] || do_peers=1
if [ "$large" -eq 1 ]; then
  if [ $((do_peers + do_sweep + do_micro)) -eq 0 ]; then sizes=$sizes,20G; else sizes=$sizes,4G,16G; fi
fi
IFS=, read -ra fraction_list <<<"$fractions"
for f in "${fraction_list[@]}"; do
  [[ $f =~ ^[1-9][0-9]*$ ]] || die "--fractions wants divisors, not $f"
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "--runs wants a positive number, not $runs"
[[ $sweep_from =~ ^[1-9][0-9]*$ ]] || die "--sweep-from wants a number of bytes, not $sweep_from"

# The lists of the options, each checked against what the harness knows.
IFS=, read -ra case_list <<<"$cases"
IFS=, read -ra program_list <<<"$programs"
IFS=, read -ra size_list <<<"$sizes"
for c in "${case_list[@]}" "$sweep_case"; do
  [ -n "${DATA[$c]+set}" ] || die "unknown case $c (whole, key, desc, multi, equal, three, one)"
done
for p in "${program_list[@]}"; do
  [[ $ALL_PROGRAMS == *" $p "* ]] || die "unknown program $p (of$ALL_PROGRAMS)"
done
# Whether --peers runs a cluster or a nodes row, which needs Open MPI,
# tolbrike-cluster and more disk.
cluster=0
[ "$do_peers" -eq 0 ] || ! has_cluster_row || cluster=1
for s in "${size_list[@]}" "$sweep_size"; do size_bytes "$s" >/dev/null; done

# ---- The modes ----

stamp=$(date -u +%Y%m%d-%H%M%S)
results=$work/results
OUT=$work/OUT.DAT
TMP=$work/TMP

# The peers on every size and case: the raw times, then the tables, which
# also go to standard output, then the plots.
run_peers() {
  local raw=$results/peers-$stamp.tsv txt=$results/peers-$stamp.txt
  raw_header peers >"$raw"
  describe_machine >"$txt"
  time_peers "$raw" "$txt"
  peers_summary "$raw" >>"$txt"
  cat "$txt"
  peers_plots "$raw"
  note "tables: $txt; raw times: $raw"
  note_plots
}

# The sweep of the free-memory report: the raw times, then the tables, which
# also go to standard output.
run_sweep() {
  local raw=$results/sweep-$stamp.tsv txt=$results/sweep-$stamp.txt
  raw_header sweep >"$raw"
  describe_machine >"$txt"
  time_sweep "$raw" "$txt"
  sweep_summary "$raw" $(($(size_bytes "$sweep_size") / RECORD)) >>"$txt"
  cat "$txt"
  note "tables: $txt; raw times: $raw"
}

# The sort past memory: the raw times, then the table, which also goes to
# standard output.
run_limits() {
  local raw=$results/limits-$stamp.tsv txt=$results/limits-$stamp.txt
  raw_header limits >"$raw"
  describe_machine >"$txt"
  time_limits "$raw" "$txt"
  { echo; limits_table "$raw"; } >>"$txt"
  cat "$txt"
  note "table: $txt; raw times: $raw"
}

# The micro-benchmarks, built in a tree of their own under the work
# directory; what they print goes to standard output and to the .txt.
run_micro() {
  local tree=$work/build-micro txt=$results/micro-$stamp.txt
  build_micro "$tree"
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
if [ "$list_missing" -eq 1 ]; then
  what_is_missing
  [ ${#MISSING[@]} -eq 0 ] || printf '%s\n' "${MISSING[@]}"
  exit 0
fi
mkdir -p "$work"
work=$(cd "$work" && pwd)
OUT=$work/OUT.DAT
TMP=$work/TMP
results=$work/results
mkdir -p "$results" "$work/LOG"
check_work_dir
install_missing
without_unprivileged_rows
if [ -n "$report" ]; then
  # The sweep's table asks build/tolbrike-plan for the plans.
  grep -q '^sweep' "$report" && build_project
  run_report
  exit 0
fi
if [ $((do_peers + do_sweep + do_limits)) -gt 0 ]; then
  build_project
  [ "$do_peers" -eq 0 ] || [[ " ${program_list[*]} " != *" cobol "* ]] || build_cobol
fi
[ "$do_peers" -eq 0 ] || run_peers
[ "$do_sweep" -eq 0 ] || run_sweep
[ "$do_limits" -eq 0 ] || run_limits
[ "$do_micro" -eq 0 ] || run_micro
exit "$FAILED"
