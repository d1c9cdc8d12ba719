#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests the Slurm path for real: a private Slurm cluster on this machine
# (munged, slurmctld and four slurmd, each slurmd a node of its own in a
# UTS and mount namespace with its own /tmp, on 127.0.0.2 to .5, one CPU
# each; every daemon in a PID namespace of its own that dies with this
# script) runs the shipped doc/slurm/tolbrike.sbatch through srun
# --mpi=pmix on four distinct nodes. A job sorts; a job that keeps its work
# is cancelled with scancel --batch --signal=TERM once every rank has
# recorded its first phase, ends as stopped, and submitted again as it was
# goes on from its kept work to the same bytes as the first job's.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
. "$HERE/cluster_lib.sh"
SCRIPT=$(realpath "$HERE/../../doc/slurm/tolbrike.sbatch")

if [ "$(id -u)" != 0 ]; then
  echo "the Slurm cluster left out: its daemons and nodes need root"
  finish
  exit 0
fi
for tool in munged slurmctld slurmd sbatch srun scancel squeue sinfo; do
  command -v "$tool" >/dev/null || { echo "slurm.sh: $tool is missing: tools/setup.sh installs it" >&2; exit 1; }
done

# The cluster's files, in the scratch directory, which every node shares;
# munged checks that no other user may write a directory on the way.
chmod 755 "$SCRATCH"
S=$SCRATCH/slurm
mkdir -p "$S/munge" "$S/socket" "$S/state" "$S/log" "$S/spool"
chmod 700 "$S/munge"
chmod 755 "$S/socket"
head -c 1024 /dev/urandom >"$S/munge/munge.key"
chmod 400 "$S/munge/munge.key"

# Free ports, one for slurmctld and one for each slurmd.
read -r -a PORTS <<<"$(python3 -c '
import socket
s = [socket.socket() for _ in range(5)]
for x in s: x.bind(("127.0.0.1", 0))
print(" ".join(str(x.getsockname()[1]) for x in s))')"

export SLURM_CONF=$S/slurm.conf
{
  echo "ClusterName=tolbrike-test"
  echo "SlurmctldHost=$(hostname)(127.0.0.1)"
  echo "SlurmctldPort=${PORTS[0]}"
  echo "AuthType=auth/munge"
  echo "AuthInfo=socket=$S/socket/munge.socket"
  echo "CredType=cred/munge"
  echo "SlurmUser=root"
  echo "SlurmdUser=root"
  echo "StateSaveLocation=$S/state"
  echo "SlurmdSpoolDir=$S/spool/%n"
  echo "SlurmctldPidFile=$S/slurmctld.pid"
  echo "SlurmdPidFile=$S/spool/slurmd.%n.pid"
  echo "SlurmctldLogFile=$S/log/slurmctld.log"
  echo "SlurmdLogFile=$S/log/slurmd.%n.log"
  echo "ProctrackType=proctrack/linuxproc"
  echo "TaskPlugin=task/none"
  echo "MpiDefault=none"
  echo "SchedulerType=sched/builtin"
  echo "SelectType=select/linear"
  echo "ReturnToService=2"
  echo "InactiveLimit=0"
  echo "KillWait=10"
  for n in 1 2 3 4; do
    echo "NodeName=n$n NodeAddr=127.0.0.$((n + 1)) Port=${PORTS[n]} CPUs=1 State=UNKNOWN"
  done
  echo "PartitionName=test Nodes=n[1-4] Default=YES MaxTime=INFINITE State=UP OverSubscribe=EXCLUSIVE"
} >"$SLURM_CONF"

# daemon NAME COMMAND...: COMMAND in a PID namespace of its own, which
# dies with this script (its unshare dies with it, and takes its child
# with it), its output in the log directory.
DAEMONS=()
daemon() {
  local name=$1
  shift
  setpriv --pdeathsig KILL unshare --pid --fork --kill-child --mount-proc "$@" >"$S/log/$name.out" 2>&1 &
  DAEMONS+=($!)
}
stop_daemons() {
  for pid in "${DAEMONS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
}
trap 'stop_daemons; cleanup' EXIT

# A node: its own host name and /tmp, the directories the nodes share
# (the scratch directory, the programs, the script) bound into its /tmp
# where they lie under it.
node() {
  local name=$1 shared
  shift
  mount -t tmpfs -o mode=1777 tmpfs /mnt
  local IFS=:
  for shared in $SHARED; do
    case $shared in
    /tmp/?*)
      mkdir -p "/mnt/${shared#/tmp/}"
      mount --rbind "$shared" "/mnt/${shared#/tmp/}"
      ;;
    esac
  done
  unset IFS
  mount --move /mnt /tmp
  hostname "$name"
  exec "$@"
}
SHARED=$SCRATCH:$NODES_PROGRAMS:$(dirname "$SCRIPT")
export SHARED

daemon munged munged -F --key-file="$S/munge/munge.key" --socket="$S/socket/munge.socket" \
  --pid-file="$S/munge/munged.pid" --log-file="$S/munge/munged.log" --seed-file="$S/munge/munged.seed"
for _ in $(seq 100); do [ -S "$S/socket/munge.socket" ] && break; sleep 0.1; done
daemon slurmctld slurmctld -D -c -i
for n in 1 2 3 4; do
  mkdir -p "$S/spool/n$n"
  daemon "slurmd-n$n" --uts --mount --propagation private \
    bash -c "$(declare -f node); node \"\$@\"" node "n$n" slurmd -D -N "n$n"
done
for _ in $(seq 300); do
  [ "$(sinfo -h -o '%t %D' 2>/dev/null)" = "idle 4" ] && break
  sleep 0.2
done
checks=$((checks + 1))
[ "$(sinfo -h -o '%t %D' 2>/dev/null)" = "idle 4" ] ||
  { fail Q00 "the cluster did not come up: $(sinfo 2>&1; tail -5 "$S"/log/*.log)"; finish; exit 1; }

# What every job takes: Open MPI on the loopback alone, and the program.
export OMPI_MCA_btl_tcp_if_include=127.0.0.0/8 OMPI_MCA_oob_tcp_if_include=127.0.0.0/8 OMPI_MCA_btl=tcp,self
export TOLBRIKE_CLUSTER=$CL

# ended JOB: waits for the job to leave the queue (two minutes at most).
ended() {
  for _ in $(seq 600); do [ -z "$(squeue -h -j "$1" 2>/dev/null)" ] && return 0; sleep 0.2; done
  return 1
}
# status_of OUTPUT: the status the script ended with, as its output says.
status_of() {
  sed -n 's/^tolbrike\.sbatch: ends with status \([0-9]*\)$/\1/p' "$1"
}

# A job sorts on four nodes, one rank each.
case_dir Q01
"$TOLBRIKE_GEN" -s 9 200000 in.dat
run Q01 timeout 300 sbatch --wait -o "$PWD/q01.out" "$SCRIPT" in.dat a.dat -L100 -A0,10
same_status() {
  checks=$((checks + 1))
  [ "$(status_of "$2")" = "$3" ] || fail "$1" "status $(status_of "$2"), expected $3: $(cat "$2")"
}
same_status Q01 q01.out 0
checks=$((checks + 1))
[ "$(grep -c '^n[1-4]$' <(srun -N4 -n4 hostname | sort -u))" = 4 ] || fail Q01 "not four distinct nodes"
run Q01c "$TOLBRIKE_CHECK" -L100 -A0,10 A.DAT in.dat
expect_status Q01c 0

# A job that keeps its work, cancelled as a scheduler cancels one once
# every rank has recorded its first phase (small rounds widen the window),
# stopped; the same job again goes on from the work and gives the bytes of
# the first.
id=$(WORK_DIR=$PWD/work TOLBRIKE_ROUND_BYTES=100 sbatch --parsable -o "$PWD/q02.out" "$SCRIPT" in.dat b.dat -L100 -A0,10)
for _ in $(seq 1500); do
  [ "$(find work -name SPLIT.OK 2>/dev/null | wc -l)" = 4 ] && break
  sleep 0.02
done
scancel --batch --signal=TERM "$id"
checks=$((checks + 1))
ended "$id" || fail Q02 "the cancelled job never ended"
same_status Q02 q02.out 143
checks=$((checks + 1))
[ ! -e B.DAT ] && [ "$(find work -name SPLIT.OK | wc -l)" = 4 ] || fail Q02 "the work or the target: $(ls -R)"
run Q03 env WORK_DIR="$PWD/work" TOLBRIKE_ROUND_BYTES=100 timeout 300 sbatch --wait -o "$PWD/q03.out" \
  "$SCRIPT" in.dat b.dat -L100 -A0,10
same_status Q03 q03.out 0
checks=$((checks + 1))
grep -q "going on with the work" q03.out && cmp -s A.DAT B.DAT || fail Q03 "not gone on, or other bytes: $(cat q03.out)"
cd "$SCRATCH"

finish
