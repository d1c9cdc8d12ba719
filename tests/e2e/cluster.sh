#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests tolbrike-cluster under mpirun on this machine (or, with
# TOLBRIKE_LAUNCH=nodes, under nodes-mpirun, every rank a node of its own),
# at 1, 2, 3, 4 and 7 ranks, over shared memory and over TCP: every result
# is byte for byte the stable sort of the input (records equal on their
# keys in input order), whatever the ranks, and with many passes a rank
# (the test twin's small memory); the command line, a fragment and a rank
# killed in the exchange end as they must, the target untouched, and the
# next run is right and leaves nothing behind.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
need_strace
. "$HERE/cluster_lib.sh"
# The ranks are processes of this one machine, more of them than CPUs, or
# nodes of their own (TOLBRIKE_LAUNCH=nodes).
MPI=("$LAUNCHER" --oversubscribe)
TCP=(--mca btl tcp,self)

# on RANKS [TCP] COMMAND...: COMMAND as the ranks of one job.
on() {
  local np=$1
  shift
  if [ "$1" = tcp ]; then
    shift
    "${MPI[@]}" "${TCP[@]}" -np "$np" "$@"
  else
    "${MPI[@]}" -np "$np" "$@"
  fi
}

# The shapes: how the input is made, its record length and the keys. With
# the twin's report for 324 records of 28 bytes (20 and the position) each
# rank sorts that many a pass, so 3000 records take several passes and a
# merge on every rank.
REPORT=$("$TOLBRIKE_PLAN" --report-for 28 324)
declare -A MAKE LENGTH KEYS
add_shape() { MAKE[$1]=$2 LENGTH[$1]=$3 KEYS[$1]=$4; }
# many records equal on a short key
add_shape ties 'records data.bin 20 3000 -a 4' 20 '-A0,2'
# one key throughout, and three keys: the positions alone spread them
add_shape one '"$TOLBRIKE_GEN" -s 3 -k 1 3000 data.bin && cp data.bin "$(kept data.bin)"' 100 '-A0,10'
add_shape three '"$TOLBRIKE_GEN" -s 4 -k 3 3000 data.bin && cp data.bin "$(kept data.bin)"' 100 '-A0,10'
# a descending key first
add_shape descending 'records data.bin 20 3000 -a 3' 20 '-D0,3 -A5,2'
# input already in order, and in the reverse order
add_shape sorted 'records data.bin 20 3000 -a 16 && "$MODEL" stable -L20 -A0,2 data.bin data.bin && cp data.bin "$(kept data.bin)"' 20 '-A0,2'
add_shape reversed 'records data.bin 20 3000 -a 16 && "$MODEL" stable -L20 -D0,2 data.bin data.bin && cp data.bin "$(kept data.bin)"' 20 '-A0,2'
# fewer records than ranks
add_shape few 'records data.bin 20 3 -a 2' 20 '-A0,1'
# whole records, many of them equal as a whole
add_shape whole 'records data.bin 20 3000 -d 40' 20 ''
SHAPES="ties one three descending sorted reversed few whole"

# Every shape at every rank count over shared memory, and at three over
# TCP, onto a new target.
for shape in $SHAPES; do
  for way in "1" "2" "3" "4" "7" "2 tcp" "4 tcp" "7 tcp"; do
    id="$shape.${way// /.}"
    case_run "$id" "${MAKE[$shape]}" "on $way" \
      '$CLF $REPORT -fdata.bin -l${LENGTH[$shape]} ${KEYS[$shape]} -tout.bin' 0 "" \
      'as_stable ${LENGTH[$shape]} "${KEYS[$shape]}" OUT.BIN data.bin && unchanged OUT.BIN && nothing_left'
  done
done

# Without keys the result is byte for byte tolbrike's, with the memory
# the machine has.
case_run W01 'records data.bin 20 5000 -d 100' 'on 3' '$CL -fdata.bin -l20 -tout.bin' 0 "" \
  '$TB -fdata.bin -l20 -tref.bin && same_bytes OUT.BIN REF.BIN && [ "$(mode_of OUT.BIN)" = 644 ] && nothing_left'
# In place, onto the input itself, which keeps its bits.
case_run W02 'records data.bin 20 3000 -a 4 && chmod 640 data.bin' 'on 3' '$CLF $REPORT -fdata.bin -l20 -A0,2' 0 "" \
  'as_stable 20 "-A0,2" data.bin "$(kept data.bin)" && [ "$(mode_of data.bin)" = 640 ] && nothing_left'
# A target given as a link is the file it names; the link stays.
case_run W05 'records data.bin 20 3000 -a 4 && mkdir elsewhere && echo old >elsewhere/real.bin && ln -s elsewhere/real.bin link.bin' \
  'on 3' '$CL -fdata.bin -l20 -A0,2 -tlink.bin' 0 "" \
  '[ -L link.bin ] && as_stable 20 "-A0,2" elsewhere/real.bin data.bin && nothing_left'
# An empty input gives an empty target; onto itself nothing is written.
case_run W03 ': >data.bin' 'on 3' '$CL -fdata.bin -l20 -tout.bin' 0 "" '[ -f OUT.BIN ] && [ ! -s OUT.BIN ] && nothing_left'
case_run W04 ': >data.bin' 'on 3' '$CL -fdata.bin -l20' 0 "" 'unchanged && nothing_left'

# The command line and the start are rank 0's alone: one message, once.
# A rejected command line shows tolbrike-cluster's own usage, its long
# options among it, and says why on standard error, once.
CLUSTER_USAGE="tolbrike-cluster 1.1.0 -- sorts a file of fixed-length records on the ranks
of an MPI job

Usage: mpirun -np RANKS tolbrike-cluster -F<file> -L<length> [-T<target>]
         [-M<directory>] [-A<pos>,<len>]... [-D<pos>,<len>]... [-S]
         [--parts DIR] [--work DIR [--resume]]
  or:  tolbrike-cluster --help | --version
Try 'tolbrike-cluster --help' for what each switch does.
"
case_run E01 'records data.bin 20 30' 'on 3' '$CL -fdata.bin -l0' 1 "Invalid record length.
$CLUSTER_USAGE" \
  'unchanged && [ "$(grep -c "^tolbrike-cluster: -l0 is no record length: it is read as 0, and a length is 1 to 32767$" "$OUTS/$CASE.err")" = 1 ]'
case_run E02 'records data.bin 20 30 && printf 1234567 >>data.bin' 'on 3' '$CL -fdata.bin -l20 -tout.bin' 6 \
  "Data file size indicates that 20 for a record size is incorrect.
" unchanged
case_run E03 'records data.bin 20 30' 'on 3' '$CL -fmissing.bin -l20' 3 "Cannot open input file.
" unchanged

# Parts: one a rank, in order, and a manifest of them; no target.
parts_right() {
  local length=$1 keys=$2
  # shellcheck disable=SC2046
  cat $(parts_of parts) >"$OUTS/$CASE.joined"
  as_stable "$length" "$keys" "$OUTS/$CASE.joined" data.bin &&
    [ "$(sed -n 1p parts/manifest)" = "tolbrike-cluster parts 1.1.0" ] &&
    [ "$(awk '$1 == "part" { n += $5 } END { print n }' parts/manifest)" = "$(($(stat -c %s data.bin) / length))" ] &&
    [ "$(grep -c '^splitter ' parts/manifest)" = 2 ] && [ "$(mode_of "$(parts_of parts | sed -n 2p)")" = 644 ] &&
    [ "$(parts_of parts | wc -l)" = 3 ] && parts_listed parts
}
case_run P01 'records data.bin 20 3000 -a 4 && mkdir parts && : >parts/part.00005' 'on 3' \
  '$CLF $REPORT -fdata.bin -l20 -A0,2 --parts parts' 0 "" 'parts_right 20 "-A0,2" && unchanged parts $(parts_of parts) parts/part.00005 parts/manifest && nothing_left'
# The same with the memory the machine has, where each rank's records
# stay in its memory and its part is written from there.
case_run P02 'records data.bin 20 3000 -a 4 && mkdir parts' 'on 3' \
  '$CL -fdata.bin -l20 -A0,2 --parts parts' 0 "" 'parts_right 20 "-A0,2" && nothing_left'

# --parts on a directory each node has on its own disk, there on every
# node: rank 0 sees its own part alone, and names no set it cannot see,
# with status 3 and the first part it cannot find (where every rank is a
# node of its own).
if [ "$LAUNCH" = nodes ]; then
  case_run P04 'records data.bin 20 3000 -a 4' 'on 3' \
    'bash -c "mkdir -p /tmp/own-parts && exec \"\$@\"" _ $CL -fdata.bin -l20 -A0,2 --parts /tmp/own-parts' 3 ANY \
    'grep -q "Cannot find part /tmp/own-parts/part\..*\.00001 whole as rank 0 sees it" "$OUTS/$CASE.out"'
fi

# An empty input: every part is empty, and the manifest names them all
case_run P03 ': >data.bin && mkdir parts' 'on 3' '$CL -fdata.bin -l20 -A0,2 --parts parts' 0 "" \
  '[ "$(parts_of parts | wc -l)" = 3 ] && [ -z "$(cat $(parts_of parts))" ] && parts_listed parts && nothing_left'

# A rank killed in the exchange, as it reads its share for the first
# round (after 1000 reads of samples): the job fails, the old target is
# as it was, and the next run is right and clears what the killed rank left.
# The input is named by its path in the case's directory, which is not the
# rank's own on a node of its own.
cat >"$SCRATCH/killed-rank-1" <<EOF
#!/usr/bin/env bash
if [ "\$OMPI_COMM_WORLD_RANK" = 1 ]; then
  exec strace -f -qq -o /dev/null -e trace=pread64 -e inject=pread64:signal=SIGKILL:when=1001 -P "$SCRATCH/K01/data.bin" "\$@"
fi
exec "\$@"
EOF
chmod +x "$SCRATCH/killed-rank-1"
# On a node of its own the killed rank's directory is in the node's /tmp,
# which goes with the node: only under mpirun is it seen left behind.
killed_rank_left() {
  [ "$LAUNCH" = nodes ] || find . -name "TOLBRIKE-R1" | grep -q .
}
case_run K01 'records data.bin 20 3000 -a 4 && echo old >out.bin' 'on 3 $SCRATCH/killed-rank-1' \
  '$CLF $REPORT -fdata.bin -l20 -A0,2 -tout.bin' '1|9|137|143' ANY \
  '[ "$(cat out.bin)" = old ] && killed_rank_left &&
   on 3 $CLF $REPORT -fdata.bin -l20 -A0,2 -tout.bin && as_stable 20 "-A0,2" out.bin data.bin && nothing_left'

# A stop signal to a rank as it writes its slice of the result (its first
# pwrite: on one thread its own sort writes with write): the job ends,
# every rank's files go with it, the old target stays.
cat >"$SCRATCH/stopped-rank-1" <<'EOF'
#!/usr/bin/env bash
export TOLBRIKE_THREADS=1
if [ "$OMPI_COMM_WORLD_RANK" = 1 ]; then
  exec strace -f -qq -o /dev/null -e trace=pwrite64 -e inject=pwrite64:signal=SIGTERM "$@"
fi
exec "$@"
EOF
chmod +x "$SCRATCH/stopped-rank-1"
only_inputs_left() {
  local left
  left=$(find . -type f ! -name data.bin ! -name out.bin)
  [ -z "$left" ] || { echo "$CASE: left behind: $left" >&2; return 1; }
}
# With the twin's small memory the slice comes from the rank's sorted run;
# with the machine's, from the records it holds in memory.
for row in 'K02 $CLF $REPORT' 'K04 $CL'; do
  case_run "${row%% *}" 'records data.bin 20 3000 -a 4 && echo old >out.bin' 'on 3 $SCRATCH/stopped-rank-1' \
    "${row#* }"' -fdata.bin -l20 -A0,2 -tout.bin' '1|15|143' ANY \
    '[ "$(cat out.bin)" = old ] && only_inputs_left'
done

# The result is flushed by every rank before it takes the target's name,
# and by rank 0 once more with its owner and bits, as tolbrike flushes its
# result: onto a new name as onto an old file, since a user who trusts the
# status may remove the input.
flushes_on_3() {
  strace -f -qq -y -e trace=fsync -o "$OUTS/$CASE.trace" "${MPI[@]}" -np 3 "$@"
}
result_flushes() {
  grep -ci 'fsync([0-9]*<[^>]*/\.TOLBRIKE-cluster\.[^>/]*>' "$OUTS/$CASE.trace" || true
}
case_run F01 'records data.bin 20 3000 -a 4 && echo old >out.bin' flushes_on_3 \
  '$CLF $REPORT -fdata.bin -l20 -A0,2 -tout.bin' 0 "" \
  'as_stable 20 "-A0,2" out.bin data.bin && [ "$(result_flushes)" = 4 ]'
case_run F02 'records data.bin 20 3000 -a 4' flushes_on_3 \
  '$CLF $REPORT -fdata.bin -l20 -A0,2 -tout.bin' 0 "" \
  'as_stable 20 "-A0,2" OUT.BIN data.bin && [ "$(result_flushes)" = 4 ]'
# The same where the ranks write their slices from their memory.
case_run F03 'records data.bin 20 3000 -a 4' flushes_on_3 \
  '$CL -fdata.bin -l20 -A0,2 -tout.bin' 0 "" \
  'as_stable 20 "-A0,2" OUT.BIN data.bin && [ "$(result_flushes)" = 4 ]'

# Two jobs at once in one merge directory: the ranks lock their
# directories in rank order, so the second waits for the first, never both
# for each other.
two_jobs() {
  on 3 timeout 120 $CLF $REPORT -fdata.bin -l20 -A0,2 -tout.bin &
  local first=$!
  on 3 timeout 120 $CLF $REPORT -fother.bin -l20 -A0,2 -tout2.bin
  wait "$first"
}
case_run K03 'records data.bin 20 3000 -a 4 && records other.bin 20 3000 -s 9 -a 4' '' two_jobs 0 "" \
  'as_stable 20 "-A0,2" OUT.BIN data.bin && as_stable 20 "-A0,2" OUT2.BIN other.bin && nothing_left'

finish
