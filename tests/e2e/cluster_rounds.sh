#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests the rounds of tolbrike-cluster's exchange, made small with
# TOLBRIKE_ROUND_BYTES so that inputs of a few megabytes take hundreds of
# rounds: uneven inputs, ranks with nothing to read or to receive, heavy
# ties, rounds of one record, and a size that is no whole number of
# records; every result byte for byte the stable sort of the input. A
# rank reads its share once a round, and a value the program cannot take
# is named once, and the rounds sized as without it. Runs under mpirun, or
# with TOLBRIKE_LAUNCH=nodes with every rank a node of its own.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
need_strace
. "$HERE/cluster_lib.sh"
MPI=(timeout 300 "$LAUNCHER" --oversubscribe)

# rounds BYTES RANKS COMMAND...: COMMAND as the ranks of one job whose
# rounds send at most BYTES a rank; rank 0's environment is every rank's.
rounds() {
  local bytes=$1 np=$2
  shift 2
  TOLBRIKE_ROUND_BYTES=$bytes "${MPI[@]}" -np "$np" "$@"
}

# Most of the input one record over and over, the rest random records: the
# first ranks read only the one record, which the positions alone spread.
skewed() {
  "$RANDREC" -d 1 20 135000 data.bin
  "$RANDREC" -s 5 20 15000 rest.bin
  cat rest.bin >>data.bin
  rm rest.bin
  cp data.bin "$(kept data.bin)"
}

# SHAPE: how the input is made, the record length and keys, the ranks, and the
# bytes of a round (28-byte tagged records of 20 bytes: 1400 is 50 a round).
declare -A MAKE LENGTH KEYS RANKS BYTES
add_round() { MAKE[$1]=$2 LENGTH[$1]=$3 KEYS[$1]=$4 RANKS[$1]=$5 BYTES[$1]=$6; }
add_round skewed skewed 20 '-A0,4' 4 1400
# two values of the key: every round brings each rank ties from all
add_round ties 'records data.bin 20 150000 -a 2' 20 '-A0,3' 3 2800
# in order already: a round of a rank's share goes to one or two ranks
add_round sorted 'records data.bin 20 150000 && "$MODEL" stable -L20 -A0,2 data.bin data.bin && cp data.bin "$(kept data.bin)"' \
  20 '-A0,2' 4 1400
# a descending key first, and rounds of 7 records and a part of one
add_round descending 'records data.bin 20 60000 -a 3' 20 '-D0,3 -A5,2' 2 201
# rounds of one record, the floor of any size
add_round one 'records data.bin 20 3000 -a 4' 20 '-A0,2' 3 1
# fewer records than ranks: two ranks read nothing, and some receive nothing
add_round few 'records data.bin 20 5 -a 2' 20 '-A0,1' 7 1
# long records, whole records as the key, many of them equal
add_round whole 'records data.bin 300 8000 -d 50' 300 '' 3 5000
for shape in skewed ties sorted descending one few whole; do
  case_run "R.$shape" "${MAKE[$shape]}" 'rounds ${BYTES[$shape]} ${RANKS[$shape]}' \
    '$CL -fdata.bin -l${LENGTH[$shape]} ${KEYS[$shape]} -tout.bin' 0 "" \
    'as_stable ${LENGTH[$shape]} "${KEYS[$shape]}" OUT.BIN data.bin && unchanged OUT.BIN && nothing_left'
done

# Rank 1 reads its share of 37500 records in 750 rounds of 50 records
# (1000 bytes), besides the samples, one record each.
cat >"$SCRATCH/traced-rank-1" <<EOF
#!/usr/bin/env bash
if [ "\$OMPI_COMM_WORLD_RANK" = 1 ]; then
  exec strace -f -qq -o "$OUTS/R.reads.trace" -e trace=pread64 "\$@"
fi
exec "\$@"
EOF
chmod +x "$SCRATCH/traced-rank-1"
share_reads() {
  grep -c 'pread64([0-9]*, .*, 1000, [0-9]*) = 1000$' "$OUTS/R.reads.trace"
}
case_run R.reads 'records data.bin 20 150000' 'rounds 1400 4 $SCRATCH/traced-rank-1' \
  '$CL -fdata.bin -l20 -A0,2 -tout.bin' 0 "" \
  '[ "$(share_reads)" = 750 ] && as_stable 20 "-A0,2" OUT.BIN data.bin'

# Where a rank's memory holds its share the records stay there, sorted
# and written from there; where it holds part of it, the round that would
# overflow sends what is held to the received file, and the rest follows
# it; where it holds none, every round goes to the file. Rank 1 of 4
# receives some 37500 records of 28 bytes (with the position) in 750
# rounds of 50 records, and its sort's tables take 32 bytes a record more:
# a report of 3 MB holds them all, one of 1.5 MB some 23000, one of 100000
# bytes none. On one thread and on four the bytes are the stable sort's.
# held-rank THREADS STEM COMMAND...: COMMAND on THREADS threads, rank 0
# writing the run account to STEM.json and rank 1 traced into STEM.trace.
cat >"$SCRATCH/held-rank" <<'EOF'
#!/usr/bin/env bash
threads=$1 stem=$2
shift 2
export TOLBRIKE_THREADS=$threads TOLBRIKE_REPORT=$stem.json
if [ "$OMPI_COMM_WORLD_RANK" = 1 ]; then
  exec strace -f -qq -o "$stem.trace" -e trace=pread64,openat "$@"
fi
exec "$@"
EOF
chmod +x "$SCRATCH/held-rank"
# received_at: when rank 1 made its received file: "start", before its
# first round, "middle", after some, or "never", its records held.
received_at() {
  awk '/pread64\([0-9]+, .*, 1000, [0-9]+\) = 1000$/ { n++ }
    /openat\(.*TOLBRIKE-R1\/RECEIVED"/ { print (n > 0 ? "middle" : "start"); made = 1; exit }
    END { if (!made) print "never" }' "$OUTS/$CASE.trace"
}
# rank1_sort: rank 1's sort as the account has it: runs written, "none"
# or "some", and its threads.
rank1_sort() {
  /usr/bin/python3 -c 'import json, sys; r = json.load(open(sys.argv[1]))["ranks"][1]
print("%s %d" % ("none" if r["runs_written"] == 0 else "some", r["threads"]))' "$OUTS/$CASE.json"
}
# held_as WHERE RUNS THREADS: rank 1 made its received file as WHERE says,
# and its sort wrote RUNS runs on THREADS threads.
held_as() {
  local found
  found="$(received_at) $(rank1_sort)"
  [ "$found" = "$*" ] || { echo "$CASE: rank 1's received file, runs and threads: $found, not $*" >&2; return 1; }
}
while read -r -u 4 id report threads where runs; do
  [ -n "$id" ] && [ "${id:0:1}" != "#" ] || continue
  case_run "$id" 'records data.bin 20 150000' "rounds 1400 4 \$SCRATCH/held-rank $threads \$OUTS/$id" \
    "\$CLF $report -fdata.bin -l20 -A0,2 -tout.bin" 0 "" \
    "as_stable 20 -A0,2 OUT.BIN data.bin && held_as $where $runs $threads && nothing_left"
done 4<<'TABLE'
# id       report   threads  received file  runs
H.held.1   3000000  1        never          none
H.held.4   3000000  4        never          none
H.spill.1  1500000  1        middle         some
H.spill.4  1500000  4        middle         some
H.file.1   100000   1        start          some
H.file.4   100000   4        start          some
TABLE

# A value that is not a number of bytes from 1 to 16 MB is named by rank 0
# alone, once, and the job sorts as without it; -S silences it.
for bytes in 0 12k 16777217; do
  case_run "R.wrong.$bytes" 'records data.bin 20 3000 -a 4' "rounds $bytes 3" \
    '$CL -fdata.bin -l20 -A0,2 -tout.bin' 0 "" \
    'as_stable 20 "-A0,2" OUT.BIN data.bin && [ "$(cat "$OUTS/$CASE.err")" = "tolbrike-cluster: TOLBRIKE_ROUND_BYTES='"$bytes"' is not a number from 1 to 16777216; sizing the rounds by the ranks" ]'
done
case_run R.silent 'records data.bin 20 3000 -a 4' 'rounds 0 3' '$CL -fdata.bin -l20 -A0,2 -tout.bin -S' 0 "" \
  'as_stable 20 "-A0,2" OUT.BIN data.bin && [ ! -s "$OUTS/$CASE.err" ]'

finish
