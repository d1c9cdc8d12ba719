#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tolbrike.sbatch: a Slurm batch job that sorts one file of the shared file
# system with tolbrike-cluster, one rank a node, the ranks' directories on
# each node's own disk, the run account in a log beside the job's output.
#
#   sbatch tolbrike.sbatch INPUT TARGET SWITCH...
#   sbatch tolbrike.sbatch /shared/data/big.dat /shared/data/sorted.dat -L100 -A0,10
#
# INPUT and TARGET should lie on a file system that every node mounts at
# the same path; a relative name is taken in the directory sbatch was run
# from. They are named as tolbrike names files (FILE NAMES in tolbrike(1)):
# a TARGET that does not exist yet is created in upper case. The SWITCHes
# are tolbrike-cluster's own (-L, -A, -D, -S); -F, -T and -M are the
# script's to give.
#
# Settings, from the environment (sbatch passes it on to the job):
#   LAUNCHER          srun (the default under Slurm: srun --mpi=pmix) or
#                     mpirun (Open MPI's, started inside the allocation,
#                     which it reads; the default outside Slurm)
#   MERGE_DIR         the merge directory (-M), local to each node under
#                     the same path on every node; the script makes it on
#                     each node (default: $TMPDIR/tolbrike-USER, without
#                     TMPDIR /var/tmp/tolbrike-USER)
#   WORK_DIR          with it, the ranks keep the work of each phase under
#                     WORK_DIR (--work) instead of MERGE_DIR, and the job
#                     goes on with what an earlier job of the same command
#                     line kept there (--resume): a job stopped at its
#                     time limit, or that lost a node, is submitted again as
#                     it was. Local to each node (the job must then run on
#                     the same nodes, rank for rank) or shared; the script
#                     makes it. One a job: the work of another job there is
#                     refused (status 3) until it is removed.
#   REPORT            the file the run account is appended to, one line a
#                     job (default: tolbrike-JOBID.json in the directory
#                     sbatch was run from, tolbrike-local.json outside Slurm)
#   TOLBRIKE_CLUSTER  the program (default: tolbrike-cluster, from PATH)
#   NP                outside Slurm, the ranks mpirun starts (default 2)
#   MPIRUN_OPTIONS    more options for mpirun, split at blanks (as
#                     --oversubscribe, or --mca btl tcp,self)
#   TOLBRIKE_THREADS  as for tolbrike-cluster: each rank's threads
#
# Outside Slurm (SLURM_JOB_ID unset) the script runs the same sort under
# plain mpirun on this machine, a check of the script before a job is
# queued:
#   NP=4 TOLBRIKE_CLUSTER=build/tolbrike-cluster doc/slurm/tolbrike.sbatch \
#       in.dat out.dat -L100 -A0,10
#
# The end. Two minutes before the time limit (--signal=B:TERM@120) Slurm
# sends SIGTERM to this script, which passes it to the launcher: the ranks
# remove their files and end, and the target stays the old file (unless
# the stop came as rank 0 renamed the result over it, which it finishes
# first; tolbrike-check tells the two apart). Left to
# the time limit, Slurm would send SIGTERM to every process of the job and
# SIGKILL after its KillWait (30 s unless the site says otherwise); a rank
# killed outright leaves its files. SIGINT and SIGHUP (a run outside Slurm
# stopped from its terminal) are passed on the same way. The script's
# status is the sort's: 0 when rank 0's account of this run says the
# result is in place (even where mpirun, stopped as the sort ended, says
# 1), 128 plus the signal (130, 129, 143) when it was stopped before that,
# else the launcher's, which is that of the rank that failed first. Rank 0
# writes this run's account into a file of the run's own, which the script
# reads and then appends to REPORT: another job's line there is never
# taken for this one's.
#
#SBATCH --job-name=tolbrike
#SBATCH --nodes=4
#SBATCH --ntasks-per-node=1
#SBATCH --exclusive
#SBATCH --time=01:00:00
#SBATCH --signal=B:TERM@120
#SBATCH --output=tolbrike-%j.out
set -uo pipefail

me=tolbrike.sbatch
if [ $# -lt 3 ]; then
  echo "usage: sbatch $me INPUT TARGET SWITCH... (as -L100 -A0,10)" >&2
  exit 1
fi
input=$1 target=$2
shift 2
user=$(id -un)
job=${SLURM_JOB_ID:-}
launcher=${LAUNCHER:-$([ -n "$job" ] && echo srun || echo mpirun)}
merge_dir=${MERGE_DIR:-${TMPDIR:-/var/tmp}/tolbrike-$user}
work_dir=${WORK_DIR:-}
# The ranks' directories go under the work directory where there is one.
[ -z "$work_dir" ] || merge_dir=$work_dir
report=${REPORT:-${SLURM_SUBMIT_DIR:-$PWD}/tolbrike-${job:-local}.json}
program=${TOLBRIKE_CLUSTER:-tolbrike-cluster}
# mpirun and srun look a bare name up in PATH on each node; a path with a
# slash is made absolute, as a relative one would be taken on each node
# from its own working directory.
case $program in */*) program=$(realpath -- "$program") ;; esac
read -ra mpirun_options <<<"${MPIRUN_OPTIONS:-}"

case $launcher in
srun | mpirun) ;;
*)
  echo "$me: LAUNCHER is srun or mpirun, not $launcher." >&2
  exit 1
  ;;
esac
if [ "$launcher" = srun ] && [ -z "$job" ]; then
  echo "$me: srun needs a Slurm job; outside one, LAUNCHER=mpirun." >&2
  exit 1
fi

# The merge (or work) directory on every node: private to the user, since a rank
# refuses a rank directory of another user's. The mode is for the last
# directory of the path alone, the one of the user's own. mkdir -p keeps a
# directory that is there already, whoever made it: one that is not the
# user's own, or a link, is refused, since its owner could swap what the
# ranks keep there.
# shellcheck disable=SC2016  # expanded by the shell that runs it on each node
own_dir='mkdir -p -m 700 "$1" 2>/dev/null; [ -d "$1" ] && [ ! -L "$1" ] && [ "$(stat -c %u "$1")" = "$(id -u)" ] ||
  { echo "tolbrike.sbatch: $1 on $(hostname) is not a directory of this user'"'"'s own, which the ranks could keep their work in" >&2; exit 3; }'
if [ -n "$job" ]; then
  srun --nodes="$SLURM_JOB_NUM_NODES" --ntasks="$SLURM_JOB_NUM_NODES" --ntasks-per-node=1 \
    bash -c "$own_dir" own_dir "$merge_dir" || exit 3
else
  bash -c "$own_dir" own_dir "$merge_dir" || exit 3
fi

# Rank 0 writes the run account into a file of this run's own, beside the
# report, which every node sees where the report does; the phase line goes
# to the job's output.
mkdir -p -- "$(dirname -- "$report")" 2>/dev/null
own_account=$(mktemp -- "$report.XXXXXX") || { echo "$me: cannot make a file beside $report" >&2; exit 3; }
export TOLBRIKE_REPORT=$own_account TOLBRIKE_PROGRESS=1
if [ -n "$work_dir" ]; then
  sort_args=("-F$input" "-T$target" --work "$merge_dir" --resume "$@")
else
  sort_args=("-F$input" "-T$target" "-M$merge_dir" "$@")
fi
if [ "$launcher" = srun ]; then
  # One task a node unbound: each rank then takes its node's CPUs divided
  # by the ranks on the node. -K ends the job when a rank fails.
  command=(srun --mpi=pmix --kill-on-bad-exit=1 --cpu-bind=none "$program" "${sort_args[@]}")
else
  # mpirun reads the allocation's nodes and tasks itself; outside Slurm it
  # starts NP ranks here. The environment reaches the ranks only by -x.
  command=(mpirun --bind-to none -x TOLBRIKE_REPORT -x TOLBRIKE_PROGRESS)
  [ -z "${TOLBRIKE_THREADS+set}" ] || command+=(-x TOLBRIKE_THREADS)
  [ -n "$job" ] || command+=(-np "${NP:-2}")
  command+=("${mpirun_options[@]}" "$program" "${sort_args[@]}")
fi

echo "$me: job ${job:-outside Slurm}, on $(hostname), $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
echo "$me: ${command[*]}"

# The launcher runs in the background, so that the shell takes SIGTERM at
# once rather than when the launcher ends; the trap passes it on.
stopped=""
sort_pid=""
# shellcheck disable=SC2317  # the traps call it
pass_stop() {
  stopped=$1
  echo "$me: stopped by SIG$(kill -l "$1"); passing SIGTERM to $launcher"
  [ -z "$sort_pid" ] || kill -TERM "$sort_pid" 2>/dev/null
}
for sig in INT HUP TERM; do
  # shellcheck disable=SC2064  # the signal's number is fixed now
  trap "pass_stop $(kill -l "$sig")" "$sig"
done
"${command[@]}" </dev/null &
sort_pid=$!
# A stop that came before the launcher's number was known is passed on now.
[ -z "$stopped" ] || kill -TERM "$sort_pid" 2>/dev/null
# A wait cut short by the trap gives 143 while the launcher still runs:
# wait again, for the launcher's own status.
while :; do
  wait "$sort_pid"
  status=$?
  kill -0 "$sort_pid" 2>/dev/null || break
done
trap - INT HUP TERM

# This run's account, if rank 0 got to write it, and its status; it goes
# into the report with the lines of the runs before.
account=$(grep '"program":"tolbrike-cluster"' -- "$own_account" 2>/dev/null | tail -n 1)
cat -- "$own_account" >>"$report" 2>/dev/null || echo "$me: cannot append the run account to $report" >&2
rm -f -- "$own_account"
told=$(printf '%s' "$account" | sed -n 's/.*"status":\([0-9]*\).*/\1/p')
echo "$me: $launcher ended with status $status; the run account says ${told:-nothing} ($report)"
if [ "$told" = 0 ]; then
  status=0
elif [ -n "$stopped" ]; then
  status=$((128 + stopped))
fi
if [ -z "$account" ] && [ "$status" != 0 ]; then
  # Rank 0 was killed outright. It may have left its temporary result, as
  # large as the input, beside the target; which of the files there is
  # its own no one can tell from here, since another job may be placing
  # its own now: none is named.
  echo "$me: rank 0 ended without its account; a temporary result of its own, .TOLBRIKE-cluster. and six letters, may be left beside $target, to be removed once no other job sorts onto that directory"
fi
case $status in
0) echo "$me: sorted; the target $target (in upper case if it was new) holds the result" ;;
129 | 130 | 143)
  echo "$me: stopped; $target holds the old file, unless the stop came as the result was renamed"
  [ -z "$work_dir" ] || echo "$me: submit the job again as it was to go on with the work kept in $work_dir"
  ;;
*) echo "$me: failed with status $status; $target is as it was (see the messages above)" ;;
esac
echo "$me: ends with status $status"
exit "$status"
