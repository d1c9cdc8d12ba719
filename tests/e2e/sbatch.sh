#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests the shipped Slurm batch script, doc/slurm/tolbrike.sbatch, as it
# runs outside Slurm (plain mpirun on this machine): a sort through it, its
# account appended to the report; a run whose rank 0 is killed outright
# while another job writes its own success into the same report is no
# success; a stop from the terminal or the scheduler ends it with 128 plus
# the signal; it names no file beside the target that it cannot prove its
# own; and a merge directory another user made first is refused. The ranks
# that are no sort are a stand-in program that does what the case needs.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
. "$HERE/cluster_lib.sh"
SCRIPT=$HERE/../../doc/slurm/tolbrike.sbatch

# The stand-in for tolbrike-cluster: with FAKE=kill, rank 0 appends another
# job's line of success to FAKE_REPORT and every rank is killed outright;
# with FAKE=hold, each rank says it started and waits to be stopped.
cat >"$SCRATCH/fake-cluster" <<'SH'
#!/usr/bin/env bash
case $FAKE in
kill)
  [ "$OMPI_COMM_WORLD_RANK" != 0 ] || printf '{"program":"tolbrike-cluster","status":0}\n' >>"$FAKE_REPORT"
  kill -KILL $$
  ;;
hold)
  : >"$FAKE_STARTED.$OMPI_COMM_WORLD_RANK"
  exec sleep 120
  ;;
esac
SH
chmod 755 "$SCRATCH/fake-cluster"

# through PROGRAM ARGS...: the script run outside Slurm on two ranks, with
# the merge directory m and the report r.json of the case's directory.
through() {
  local program=$1
  shift
  NP=2 MPIRUN_OPTIONS=--oversubscribe MERGE_DIR=$PWD/m REPORT=$PWD/r.json TOLBRIKE_CLUSTER=$program \
    timeout 300 "$SCRIPT" "$@"
}

# A sort through the script: status 0, the target sorted, the report one
# line of this run's, and nothing of the run's own account left.
case_dir B01
"$TOLBRIKE_GEN" -s 3 5000 in.dat
run B01 through "$CL" in.dat out.dat -L100 -A0,10
expect_status B01 0
checks=$((checks + 1))
grep -q 'sorted; the target' "$OUTS/B01.out" || fail B01 "no word of the sort: $(cat "$OUTS/B01.out")"
run B01c "$TOLBRIKE_CHECK" -L100 -A0,10 OUT.DAT in.dat
expect_status B01c 0
checks=$((checks + 1))
[ "$(grep -c '"status":0,' r.json)" = 1 ] && [ -z "$(find . -maxdepth 1 -name 'r.json.*')" ] ||
  fail B01 "the report: $(cat r.json) $(ls)"
cd "$SCRATCH"

# Rank 0 killed outright while another job writes its own success into
# the report the two share: the run failed, and says so.
case_dir B02
"$TOLBRIKE_GEN" -s 3 500 in.dat
echo old >out.dat
FAKE=kill FAKE_REPORT=$PWD/r.json run B02 through "$SCRATCH/fake-cluster" in.dat out.dat -L100
checks=$((checks + 1))
[ "$status" != 0 ] && ! grep -q 'sorted; the target' "$OUTS/B02.out" && [ "$(cat out.dat)" = old ] ||
  fail B02 "status $status: $(cat "$OUTS/B02.out")"
cd "$SCRATCH"

# A stop from the terminal (Ctrl-C: SIGINT to the whole process group), a
# hangup or the scheduler's SIGTERM to the script while the ranks run: 128
# plus the signal. A file another job has in flight beside the target is
# never named as this run's to remove.
for sig in INT HUP TERM; do
  case_dir "B03-$sig"
  "$TOLBRIKE_GEN" -s 3 500 in.dat
  : >.TOLBRIKE-cluster.AbC123
  # With job control a job in the background takes SIGINT, as one run
  # from a terminal does; the signal goes to the script itself.
  set -m
  FAKE=hold FAKE_STARTED=$PWD/started NP=2 MPIRUN_OPTIONS=--oversubscribe MERGE_DIR=$PWD/m REPORT=$PWD/r.json \
    TOLBRIKE_CLUSTER=$SCRATCH/fake-cluster "$SCRIPT" in.dat out.dat -L100 >"$OUTS/B03-$sig.out" 2>&1 &
  pid=$!
  set +m
  for _ in $(seq 600); do [ -e started.0 ] && [ -e started.1 ] && break; sleep 0.05; done
  if [ "$sig" = INT ]; then kill -INT -- "-$pid"; else kill -"$sig" "$pid"; fi
  set +e
  wait "$pid"
  status=$?
  set -e
  checks=$((checks + 1))
  want=$((128 + $(kill -l "$sig")))
  [ "$status" = "$want" ] && grep -q "stopped; out.dat holds the old file" "$OUTS/B03-$sig.out" &&
    ! grep -q 'AbC123' "$OUTS/B03-$sig.out" ||
    fail "B03-$sig" "status $status, expected $want: $(cat "$OUTS/B03-$sig.out")"
  cd "$SCRATCH"
done

# A merge directory another user made first, open to all, is refused
# before a rank starts: its owner could swap what the ranks keep there.
if [ "$(id -u)" = 0 ]; then
  case_dir B04
  "$TOLBRIKE_GEN" -s 3 500 in.dat
  setpriv --reuid=65534 --regid=65534 --clear-groups mkdir -m 777 m 2>/dev/null ||
    { chmod 777 .; setpriv --reuid=65534 --regid=65534 --clear-groups mkdir -m 777 m; }
  run B04 through "$CL" in.dat out.dat -L100
  expect_status B04 3
  checks=$((checks + 1))
  grep -q "is not a directory of this user's own" "$OUTS/B04.err" || fail B04 "no reason: $(cat "$OUTS/B04.err")"
  cd "$SCRATCH"
fi

finish
