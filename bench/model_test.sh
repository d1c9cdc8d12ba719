#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests bench/model.py, the cost model of tolbrike-cluster at scale: from
# a fixture account of a 1 GB job on two ranks, the table it prints (its
# first row checked by hand in doc/cost-model.md), how the options move a
# cell's bound, which account lines it leaves out, and the accounts it
# refuses. Needs /usr/bin/python3 alone, no build.
#
# The cases' arguments and checks stand in single quotes: check expands them.
# shellcheck disable=SC2016
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
MODEL=$HERE/model.py
export LC_ALL=C
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# The fixture: 1 GB of 100-byte records on two ranks of three threads;
# each rank read 500 MB in 0.05 s (10 GB/s), sorted it in 0.5 s (1/3 GB/s a
# thread) and wrote it in 1 s; their exchanges differ (0.5 and 0.4 GB/s),
# so the model must take the median of the ranks, not rank 0's.
rank() {
  printf '{"rank":%d,"records_read":5000000,"records_received":5000000,"bytes_received":500000000,' "$1"
  printf '"passes":1,"runs_written":1,"merge_steps":0,"merge_levels":0,"threads":3,"input":"mapped",'
  printf '"planned_memory_bytes":540000000,"peak_memory_bytes":600000000,'
  printf '"seconds":{"read":0.05,"sample":0.05,"exchange":%s,"sort":%s,"write":1.0}}' "$2" "$3"
}
job() {
  printf '{"program":"tolbrike-cluster","status":0,"signal":null,"message":null,"records":10000000,'
  printf '"bytes":1000000000,"record_length":100,"passes":2,"runs_written":2,"merge_steps":0,'
  printf '"merge_levels":0,"threads":6,"input":null,"planned_memory_bytes":1080000000,'
  printf '"peak_memory_bytes":600000000,"seconds":{"read":0.05,"sample":0.05,"exchange":1.0,'
  printf '"sort":0.5,"write":1.0,"total":2.6},"ranks":[%s,%s]}\n' "$(rank 0 1.0 "$1")" "$(rank 1 1.25 "$1")"
}
job 0.5 >"$scratch/good.json"
# A job that sorted in no measurable time: its sort phase shows 0.000.
job 0 >"$scratch/instant.json"
# Lines the model leaves out: a stopped job's account (no ranks), one of
# tolbrike itself, a blank line; and the good job among them.
{
  echo '{"program":"tolbrike-cluster","status":143,"signal":15,"record_length":100,"seconds":{}}'
  echo '{"program":"tolbrike","status":0,"record_length":100}'
  echo
  cat "$scratch/good.json"
} >"$scratch/mixed.json"
echo '{"program":"tolbrike-cluster","status":4,"ranks":[]}' >"$scratch/failed.json"
echo 'tolbrike-cluster: 3000000 records on 3 ranks' >"$scratch/phase-line.txt"

# The table of the fixture at the defaults: a node is the measured job's
# two ranks and six threads, 256 GB, a 12.5 GB/s NIC, 2 GB/s disks.
cat >"$scratch/table" <<'EOF'
size    nodes   read  sample  exchange   sort  write  total s  serial s  GB/s/node  bound         spill           -M GB/node
1 TB       10   50.0    16.9     111.1   50.0  100.0    328.0     390.9       0.30  cpu 80%       no                     324
1 TB      100   5.00    16.2      11.1   5.00   10.0     47.4      55.3       0.21  cpu 55%       no                      32
1 TB     1000   0.50    5.05      2.06   0.50   1.00     9.11      10.9       0.11  cpu 72%       no                       3
100 TB     10   5000    16.9     11111  32400  10000    58528     80621       0.17  memory 55%    2 merge levels       32400
100 TB    100  500.0    16.2      1111   2160   1000     4787      7163       0.21  memory 45%    1 merge level         3240
100 TB   1000   50.0    5.05     205.9   50.0  100.0    410.9     585.7       0.24  messages 50%  no                     324
EOF

# check ID STATUS 'ARGS' 'CHECK': runs the model with ARGS (words, split at
# blanks, $scratch expanded), expects STATUS, and the shell words CHECK to
# hold with its output in $out and $err.
check() {
  local id=$1 want=$2 status=0 args
  read -ra args <<<"${3//\$scratch/$scratch}"
  "$MODEL" "${args[@]}" >"$scratch/out" 2>"$scratch/err" || status=$?
  out=$scratch/out err=$scratch/err
  if [ "$status" != "$want" ] || ! eval "$4"; then
    echo "FAIL $id: status $status (expected $want)"
    sed 's/^/  out: /' "$out"
    sed 's/^/  err: /' "$err"
    failures=$((failures + 1))
  fi
}
# row SIZE NODES PATTERN: the row of SIZE and NODES matches PATTERN (ERE).
row() { grep -E "^$1 +$2 " "$out" | grep -qE "$3"; }
# table_is TABLE: the output's table is TABLE, line for line.
table_is() { grep -E '^(size|1 TB|100 TB) ' "$out" | diff -u "$1" - >&2; }

# M01 the whole table of the fixture, which a wrong rate, a wrong formula
# or rank 0's figure in place of the median would change
check M01 0 '$scratch/good.json' 'table_is "$scratch/table" && grep -q "exchange 0.450 GB/s" "$out"'
# M02 the same from standard input
check M02 0 '' 'true' <"$scratch/good.json"
table_is "$scratch/table" 2>/dev/null || { echo "FAIL M02: standard input"; failures=$((failures + 1)); }
# M03 a node of 16 GB plans 8 GB: 108 GB of tagged records make 14 runs,
# one merge level; 10.8 TB make 1350 runs, three levels of 16
check M03 0 '--mem 16 $scratch/good.json' \
  'row "1 TB" 10 "memory [0-9]+% +1 merge level " && row "100 TB" 10 "3 merge levels" && row "1 TB" 1000 " no "'
# M04 a core of 100 GB/s in all gives 0.1 GB/s a node at 1000 nodes, below
# the NIC: 1.08 GB crosses in 10.8 s and bounds the cell
check M04 0 '--bisection 100 $scratch/good.json' 'row "1 TB" 1000 " 10\.8 .* bisection "'
# M05 a shared file system of 20 GB/s in all: at 100 nodes each gets 0.2
check M05 0 '--fs-total 20 $scratch/good.json' 'row "1 TB" 100 "^1 TB +100 +50\.0 .* file system "'
# M06 one rank a node of 32 threads: the rates of one rank, the sort on 32
check M06 0 '--ranks-per-node 1 --cores 32 $scratch/good.json' \
  'grep -q "A node: 1 ranks, 32 threads" "$out" && row "1 TB" 10 " 222\.2 +9\.38 "'
# M07 a stopped job, tolbrike's own account and a blank line are left out,
# the stopped job named on standard error
check M07 0 '$scratch/mixed.json' 'table_is "$scratch/table" && grep -q "mixed.json:1: left out: status 143" "$err"'
# M08 no job that sorted: nothing to measure
check M08 1 '$scratch/failed.json' 'grep -q "no account of a tolbrike-cluster job that sorted" "$err" && [ ! -s "$out" ]'
# M09 a phase of no measurable time cannot give a rate
check M09 1 '$scratch/instant.json' 'grep -q "the sort phase took no measurable time" "$err"'
# M10 a line that is not an account (the phase line, say)
check M10 1 '$scratch/phase-line.txt' 'grep -q "phase-line.txt:1: not a JSON line" "$err"'
# M11 a missing file
check M11 1 '$scratch/none.json' 'grep -q "none.json" "$err"'
# M12 a rate of 0 is refused by the options' reader
check M12 2 '--nic 0 $scratch/good.json' 'grep -q -- "--nic must be more than 0" "$err"'

if [ "$failures" -gt 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "model_test: all cases passed"
