#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests tolbrike-cluster against the faults of a shared machine and of a
# job that does not end well: files planted at the names it writes, an
# input rewritten while it is sorted, inputs and targets that are its own
# files, set-id bits, the rights of its rank directories, signals to one
# rank, mpirun or a rank killed outright, two jobs at once, limits it
# cannot live with, --parts in a hostile or shared directory, a full file
# system and a kill at each step of the ending. Whatever happens, the
# records stand whole under a name the user gave: the target is the stable
# sort of the input, or the old target byte for byte where the sort did
# not finish; and nothing of the job is left behind (no rank directory,
# no temporary result beside the target, no run file), except where a
# SIGKILL leaves the killed process no chance to clear its own files.
#
# A job is held at a point of its work by running one rank under strace,
# which stops it there (SIGSTOP) or kills it (SIGKILL); the script acts
# while the rank stands still, then lets it go on.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
need_strace
. "$HERE/cluster_lib.sh"
# One thread a rank: each rank makes its calls in one order, which the
# holds and kills count on.
export TOLBRIKE_THREADS=1
# A rank a signal ends leaves no core file among the files checked.
ulimit -c 0
# The ranks are processes of this one machine, more of them than CPUs, or
# nodes of their own (TOLBRIKE_LAUNCH=nodes); a job that hangs is ended
# after two minutes rather than never.
BOUND=120
MPIRUN=(timeout "$BOUND" "$LAUNCHER" --oversubscribe)
# Any status but 0.
NONZERO=$(seq -s '|' 255)
# The messages a hold notes go to the script's own error output, not to
# the case's.
exec 3>&2

# Some rows run as nobody: the scratch directories are open to all.
NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups)
chmod 777 "$SCRATCH" "$OUTS"

# on RANKS COMMAND...: COMMAND as the ranks of one job. mpirun passes its
# standard input on to rank 0: it gets none, and leaves the script's own.
on() {
  local np=$1
  shift
  "${MPIRUN[@]}" -np "$np" "$@" </dev/null
}

# The wrapper of every rank: rank-at RANK TRACE "OPTIONS" COMMAND... runs
# COMMAND, and on rank RANK ("-" for none) under strace with OPTIONS,
# noting in TRACE. Each rank notes its process id in TRACE.pid.<rank>, for
# the end of the script to find a rank that outlived its job.
cat >"$SCRATCH/rank-at" <<'EOF'
#!/usr/bin/env bash
traced=$1 trace=$2 options=$3
shift 3
echo $$ >"$trace.pid.$OMPI_COMM_WORLD_RANK" 2>/dev/null || true
if [ "$OMPI_COMM_WORLD_RANK" = "$traced" ]; then
  # shellcheck disable=SC2086
  # strace stands between mpirun and the rank: it goes with mpirun, as
  # the rank would.
  exec setpriv --pdeathsig KILL strace -f -qq -o "$trace" $options "$@"
fi
exec "$@"
EOF
# limited "OPTION VALUE..." COMMAND...: COMMAND under the ulimit of each
# OPTION and VALUE in turn.
cat >"$SCRATCH/limited" <<'EOF'
#!/usr/bin/env bash
read -ra l <<<"$1"
shift
for ((k = 0; k < ${#l[@]}; k += 2)); do ulimit "${l[k]}" "${l[k + 1]}" || exit 125; done
exec "$@"
EOF
chmod 755 "$SCRATCH/rank-at" "$SCRATCH/limited"

# job RANKS RANK "OPTIONS" COMMAND...: COMMAND as a job of RANKS ranks,
# rank RANK of them under strace with OPTIONS (see rank-at), noting in
# $OUTS/CASE.trace.
job() {
  local np=$1 traced=$2 options=$3
  shift 3
  on "$np" "$SCRATCH/rank-at" "$traced" "$OUTS/$CASE.trace" "$options" "$@"
}

# point SIGNAL PLACE RANK: the strace options that send SIGNAL to rank
# RANK at PLACE: its first write of the records it received (the
# exchange), its first write of its second run (its own sort), or its
# first write of its slice of the result (pwrite, on one thread the
# rank's only one).
point() {
  local r=$PWD/m/TOLBRIKE-R$3
  case $2 in
  exchange) echo "-e trace=write -e inject=write:signal=$1:when=1 -P $r/RECEIVED" ;;
  sort) echo "-e trace=write -e inject=write:signal=$1:when=1 -P $r/TOLBRIKE.001" ;;
  result) echo "-e trace=pwrite64 -e inject=pwrite64:signal=$1:when=1" ;;
  esac
}

# held ACTION COMMAND...: runs COMMAND, a job whose traced rank stops
# itself at a point; while it is stopped, runs the shell words ACTION
# ($rank_pid is the stopped rank, $job_pid the job), then lets it go on.
# Ends with COMMAND's status.
held() {
  local action=$1 job_pid rank_pid
  shift
  "$@" &
  job_pid=$!
  if rank_pid=$(stopped_at "$OUTS/$CASE.trace" "("); then
    eval "$action"
    kill -CONT "$rank_pid" 2>/dev/null || true
  else
    fail "$CASE" "the job was never held" 2>&3
  fi
  wait "$job_pid"
}

# end_strays: ends every rank that outlived its job (after mpirun was
# killed, say), by the process ids the ranks noted, each checked to be a
# rank of this script's: the traced rank is strace's child.
end_strays() {
  local file pid child
  for file in "$OUTS"/*.trace.pid.*; do
    [ -f "$file" ] || continue
    pid=$(cat "$file")
    if grep -qa tolbrike-cluster "/proc/$pid/cmdline" 2>/dev/null; then
      for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do kill -KILL "$child" 2>/dev/null || true; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$file"
  done
}
trap 'end_strays; cleanup' EXIT

# ---- What a case checks ----

# settled CHECK: the shell words CHECK hold within 20 seconds: the ranks
# that mpirun tears down, or that find it gone, have that long to clear
# their files and end.
settled() {
  for _ in $(seq 200); do
    if eval "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  eval "$1"
}

# ranks_gone: no rank of the case's job runs any more.
ranks_gone() {
  local file pid
  for file in "$OUTS/$CASE".trace.pid.*; do
    pid=$(cat "$file" 2>/dev/null) || continue
    if grep -qa tolbrike-cluster "/proc/$pid/cmdline" 2>/dev/null; then
      echo "$CASE: rank process $pid still runs" >&2
      return 1
    fi
  done
}

# The usual sort: data.bin, 3000 records of 20 bytes, many of them equal
# on the key, onto out.bin, an old target of 7 records, with the runs
# under m. With the twin's report for 324 records of 28 bytes (20 and the
# position) each rank sorts its 1500 records in 5 passes and a merge.
REPORT=$("$TOLBRIKE_PLAN" --report-for 28 324)
# merge_dir [DIR]: the merge directory DIR (m) of the case, as -M gives
# it: relative under mpirun, where every rank works in the case's
# directory; on nodes of their own, where only rank 0 does, its absolute
# path, as a user gives a shared one.
merge_dir() {
  if [ "$LAUNCH" = nodes ]; then echo "$PWD/${1:-m}"; else echo "${1:-m}"; fi
}
fixture() {
  records data.bin 20 3000 -a 4 && records out.bin 20 7 && mkdir m
}
SORT='$CLF $REPORT -fdata.bin -l20 -A0,2 -M$(merge_dir)'

# sorted_onto NAME: NAME is the stable sort of the input, which is as it was.
sorted_onto() {
  as_stable 20 "-A0,2" "$1" "$(kept data.bin)" && same_bytes data.bin "$(kept data.bin)"
}

# old_target: the target and the input are as they were, byte for byte.
old_target() {
  same_bytes out.bin "$(kept out.bin)" && same_bytes data.bin "$(kept data.bin)"
}

# said TEXT: the job's output holds TEXT.
said() {
  grep -qF -- "$1" "$OUTS/$CASE.out" || { echo "$CASE: no [$1] in [$(cat "$OUTS/$CASE.out")]" >&2; return 1; }
}

# stamp DIR: notes DIR's modification time; same_stamp DIR: it is the
# same: nothing was made in DIR, not even for a moment.
stamp() {
  stat -c %y "$1" >"$OUTS/$CASE.stamp"
}
same_stamp() {
  [ "$(stat -c %y "$1")" = "$(cat "$OUTS/$CASE.stamp")" ] || { echo "$CASE: something was made in $1" >&2; return 1; }
}

# ---- The result beside the target ----

# The temporary result is made under a fresh name of its own. A fixed name
# such as .TOLBRIKE-cluster.<target> is one another user can plant a link
# at, or that a second job onto the same target takes away from the first.
# created_results: the names under which the traced rank 0 created a
# temporary result.
created_results() {
  grep -o '\.TOLBRIKE-cluster\.[^"/]*", [^)]*O_CREAT' "$OUTS/$CASE.trace" | cut -d'"' -f1 || true
}
fresh_result_name() {
  local names
  names=$(created_results)
  if [ -z "$names" ] || grep -qvE '^\.TOLBRIKE-cluster\.[A-Za-z0-9]{6}$' <<<"$names"; then
    echo "$CASE: the result was made as [$names]" >&2
    return 1
  fi
}
# a link planted at the old fixed name, to another file: that file stays
# as it was, the link too, and the result gets a name of its own
case_run N01 'fixture && records victim 20 5 && ln -s victim .TOLBRIKE-cluster.out.bin' '' \
  'job 2 0 "-e trace=openat,open,creat" '"$SORT"' -tout.bin' 0 "" \
  'sorted_onto out.bin && same_bytes victim "$(kept victim)" && [ "$(readlink .TOLBRIKE-cluster.out.bin)" = victim ] &&
   fresh_result_name && rm .TOLBRIKE-cluster.out.bin && nothing_left'

# ---- An input rewritten while it is sorted ----

# rewrite_input: data.bin gets other records of the same size, written
# into the same file, and its old modification time back: only its change
# time tells.
rewrite_input() {
  "$RANDREC" -s 77 -a 4 20 3000 "$OUTS/$CASE.new"
  cat "$OUTS/$CASE.new" >data.bin
  touch -r "$(kept data.bin)" data.bin
}
# rewritten while rank 1 sorts (the exchange has read it all): the result
# is no sort of what the input holds, so it replaces no file
case_run C01 fixture 'held rewrite_input' 'job 2 1 "$(point SIGSTOP sort 1)" '"$SORT"' -tout.bin' 5 ANY \
  'said "changed while it was sorted." && same_bytes out.bin "$(kept out.bin)" && same_bytes data.bin "$OUTS/$CASE.new" && nothing_left'
# sorted in place: the rewritten input stays as it was rewritten
case_run C02 fixture 'held rewrite_input' 'job 2 1 "$(point SIGSTOP sort 1)" '"$SORT" 5 ANY \
  'said "changed while it was sorted." && same_bytes data.bin "$OUTS/$CASE.new" && nothing_left'

# ---- Inputs and targets that are the cluster's own files ----

# Each is refused before anything is written: clearing a rank directory
# at the start would delete the input, and the sort would write over a
# file it reads. own_file DIR NAME: a file of records at m/DIR/NAME, in a
# rank directory as a job leaves it.
own_file() {
  mkdir -p "m/$1" && chmod 700 "m/$1" && records "m/$1/$2" 20 300
}
# an input that is a run in rank 0's directory
case_run O01 'records out.bin 20 7 && own_file TOLBRIKE-R0 TOLBRIKE.000' '' \
  'on 2 $CL -fm/TOLBRIKE-R0/TOLBRIKE.000 -l20 -tout.bin -M$(merge_dir)' 3 ANY unchanged
# an input that is rank 1's received file, through a link
case_run O02 'records out.bin 20 7 && own_file TOLBRIKE-R1 RECEIVED && ln -s m/TOLBRIKE-R1/RECEIVED data.bin' '' \
  'on 2 $CL -fdata.bin -l20 -tout.bin -M$(merge_dir)' 3 ANY unchanged
# a target that is rank 0's sorted file
case_run O03 'records data.bin 20 3000 && own_file TOLBRIKE-R0 SORTED' '' \
  'on 2 $CL -fdata.bin -l20 -tm/TOLBRIKE-R0/SORTED -M$(merge_dir)' 3 ANY unchanged
# with --parts, an input that is the first part of an earlier set there,
# which the job's own first part would replace while it is read
case_run O04 'records data.bin 20 3000 && mkdir m && on 2 $CL -fdata.bin -l20 -M$(merge_dir) --parts parts >/dev/null' '' \
  'on 2 $CL -f"$(parts_of parts | head -1)" -l20 -M$(merge_dir) --parts parts' 3 ANY unchanged

# ---- Set-id bits ----

# A result that takes a target's owner and bits must not keep set-id bits
# for another owner: a user sorting onto a set-uid file of root's would
# otherwise make a set-uid program of their own.
# root's target of mode 6755, sorted onto by nobody: nobody's, mode 0755
# (not on nodes of their own, whose namespaces only root may make)
if [ "$LAUNCH" = nodes ]; then
  echo "U01 skipped: nodes-mpirun makes its nodes as root, and nobody cannot"
else
  CASE_MODE=777 case_run U01 'fixture && chmod 6755 out.bin && chmod 777 m' '' \
    '"${NOBODY[@]}" "${MPIRUN[@]}" -np 2 '"$SORT"' -tout.bin' 0 "" \
    'sorted_onto out.bin && [ "$(stat -c "%u %g %a" out.bin)" = "65534 65534 755" ] && nothing_left'
fi
# nobody's target of mode 6755, sorted onto by root: the owner and the
# bits stay
case_run U02 'fixture && chown 65534:65534 out.bin && chmod 6755 out.bin' '' 'on 2 '"$SORT"' -tout.bin' 0 "" \
  'sorted_onto out.bin && [ "$(stat -c "%u %g %a" out.bin)" = "65534 65534 6755" ] && nothing_left'

# ---- The rights of the rank directories ----

# sample_modes: the modes of the rank directories, of every file in them
# and of the result beside the target, as they are now.
sample_modes() {
  { find m .TOLBRIKE-cluster.* ! -path m -printf '%m %p\n' 2>/dev/null || true; } >"$OUTS/$CASE.modes"
}
# private_then NAMES...: in the sample, every rank directory was mode 700
# and every file 600; each of NAMES (grep patterns) was there.
private_then() {
  local modes=$OUTS/$CASE.modes name
  for name in "$@"; do
    grep -q " $name\$" "$modes" || { echo "$CASE: no $name while held: $(tr '\n' ' ' <"$modes")" >&2; return 1; }
  done
  if grep -vE '^700 m/TOLBRIKE-R[0-9]+$|^600 ' "$modes" | grep -q .; then
    echo "$CASE: not private while held: $(grep -vE '^700 m/TOLBRIKE-R[0-9]+$|^600 ' "$modes" | tr '\n' ' ')" >&2
    return 1
  fi
}
# while rank 0 sorts: its directory and its received file and runs are
# private, though the umask would let others read them
case_run M01 fixture 'held sample_modes' 'job 2 0 "$(point SIGSTOP sort 0)" '"$SORT"' -tout.bin' 0 "" \
  'private_then m/TOLBRIKE-R0 m/TOLBRIKE-R0/RECEIVED m/TOLBRIKE-R0/TOLBRIKE.000 m/TOLBRIKE-R1 &&
   sorted_onto out.bin && nothing_left'
# while rank 1 writes its slice of the result of a private target: the
# result beside it is private too, and so is the sorted run it reads
case_run M02 'fixture && chmod 600 out.bin' 'held sample_modes' 'job 2 1 "$(point SIGSTOP result 1)" '"$SORT"' -tout.bin' 0 "" \
  'private_then "\.TOLBRIKE-cluster\..*" "m/TOLBRIKE-R1/.*" && sorted_onto out.bin && [ "$(mode_of out.bin)" = 600 ] &&
   nothing_left'
# a rank directory of another user's is no rank's to use: refused, named
# by its host path, and nothing else is left
case_run M03 'fixture && mkdir m/TOLBRIKE-R1 && chown 65534:65534 m/TOLBRIKE-R1' '' 'on 2 '"$SORT"' -tout.bin' 3 ANY \
  'said m/TOLBRIKE-R1 && ! grep -qF "\\" "$OUTS/$CASE.out" && unchanged'

# ---- Signals to one rank ----

# A signal whose default ends a process ends the job: the signalled rank
# clears its files, mpirun ends the others, which clear theirs, and the
# old target stays. Columns: the id, the signal, the rank and the place it
# is sent at (see point).
while read -r -u 4 id signal rank place; do
  [ -n "$id" ] && [ "${id:0:1}" != "#" ] || continue
  case_run "$id" fixture "held 'kill -s $signal \$rank_pid'" \
    "job 2 $rank \"\$(point SIGSTOP $place $rank)\" $SORT -tout.bin" "$NONZERO" ANY \
    'old_target && settled nothing_left && ranks_gone'
done 4<<'TABLE'
# the polite stop, to rank 0 as it writes its slice of the result
S01 TERM     0 result
# the power failing, as a UPS daemon tells it
S02 PWR      1 sort
# a signal-driven input whose owner went away
S03 IO       1 sort
# a stack fault of the coprocessor, a signal few programs name
S04 STKFLT   1 sort
# a bad system call, whose default also dumps core
S05 SYS      1 sort
# real-time signals, the lowest but one and the highest
S06 RTMIN+1  1 sort
S07 RTMAX    1 sort
TABLE

# A stop signal while the job waits for another's lock on a rank
# directory, its temporary result made already: the result goes with the
# rest. locked_then_stopped COMMAND...: COMMAND as a job of two ranks while
# another process holds the lock of m/TOLBRIKE-R0, sent SIGTERM once the
# result beside the target is made.
locked_then_stopped() {
  local locker job status=0
  mkdir -m 700 m/TOLBRIKE-R0
  flock m/TOLBRIKE-R0 sh -c ': >"$1"; sleep "$2"' sh "$OUTS/$CASE.held" "$BOUND" &
  locker=$!
  # The lock is held before the job starts, on a loaded machine too.
  until [ -e "$OUTS/$CASE.held" ]; do sleep 0.05; done
  # timeout passes the signal on to mpirun, which passes it to the ranks
  # and kills them a second later: on a loaded machine a rank may not be
  # run within that second to remove its files, so they get the grace a
  # batch system gives (Slurm waits 30 s).
  "${MPIRUN[@]}" --mca odls_base_sigkill_timeout 20 -np 2 "$@" </dev/null &
  job=$!
  settled '[ -n "$(find . -maxdepth 1 -name ".TOLBRIKE-cluster.*")" ]' || true
  kill -TERM "$job"
  wait "$job" || status=$?
  kill "$locker"
  wait "$locker" 2>/dev/null || true
  rmdir m/TOLBRIKE-R0
  return "$status"
}
case_run S08 fixture '' 'locked_then_stopped '"$SORT"' -tout.bin' "$NONZERO" ANY \
  'old_target && settled nothing_left'

# ---- A job that loses a process ----

# kill_mpirun: mpirun killed outright: the parent of the ranks, or on
# nodes of their own an ancestor, beyond the node's daemon and the launch
# agent.
kill_mpirun() {
  local pid
  pid=$(cat "$OUTS/$CASE.trace.pid.0")
  for _ in $(seq 10); do
    pid=$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status")
    if [ "$(cat "/proc/$pid/comm")" = mpirun ]; then
      kill -KILL "$pid"
      return
    fi
  done
  return 1
}
# mpirun killed while rank 1 sorts: the ranks find it gone, clear their
# files and end; the old target stays
case_run D01 fixture 'held kill_mpirun' 'job 2 1 "$(point SIGSTOP sort 1)" '"$SORT"' -tout.bin' "$NONZERO" ANY \
  'old_target && settled "nothing_left && ranks_gone"'
end_strays

# A rank killed outright in each phase leaves its own files, which no
# process is left to clear; the job ends, the other rank clears its files,
# the old target stays, and the next job in the same merge directory clears
# what the killed rank left and sorts.
# next_job: the usual sort again, as it must end.
next_job() {
  on 2 $CLF $REPORT -fdata.bin -l20 -A0,2 -M$(merge_dir) -tout.bin >/dev/null && sorted_onto out.bin && nothing_left
}
for place in exchange sort result; do
  case $place in exchange) id=K01 ;; sort) id=K02 ;; result) id=K03 ;; esac
  case_run $id fixture '' "job 2 1 \"\$(point SIGKILL $place 1)\" $SORT -tout.bin" "$NONZERO" ANY \
    'old_target && settled "nothing_left m/TOLBRIKE-R1" && next_job'
done

# ---- A job started again: --work and --resume ----

# The usual sort with its work kept under m, for a job started again.
WORK='$CLF $REPORT -fdata.bin -l20 -A0,2 --work $(merge_dir) -tout.bin'
# work_kept: every rank's directory holds its job's description.
work_kept() {
  [ -f m/TOLBRIKE-R0/JOB ] && [ -f m/TOLBRIKE-R1/JOB ] || { echo "$CASE: no work kept: $(find m | tr '\n' ' ')" >&2; return 1; }
}
# resumed [TEXT]: the same job again with --resume sorts onto the target
# and leaves nothing; its note on what it went on from holds TEXT.
resumed() {
  on 2 $CLF $REPORT -fdata.bin -l20 -A0,2 --work "$(merge_dir)" -tout.bin --resume >"$OUTS/$CASE.again" 2>&1 ||
    { echo "$CASE: the resumed job failed: $(cat "$OUTS/$CASE.again")" >&2; return 1; }
  [ -z "${1:-}" ] || grep -qF -- "$1" "$OUTS/$CASE.again" || { echo "$CASE: no [$1] in [$(cat "$OUTS/$CASE.again")]" >&2; return 1; }
  sorted_onto out.bin && nothing_left
}
# A rank killed outright in each phase: the old target stays, every rank's
# work stays, and the job started again goes on from what every rank
# kept, to the same bytes as a job never stopped. Columns: the id, the
# place (see point) and what the resumed job goes on from.
while IFS='|' read -r -u 4 id place from; do
  [ -n "$id" ] && [ "${id:0:1}" != "#" ] || continue
  case_run "$id" fixture '' "job 2 1 \"\$(point SIGKILL $place 1)\" $WORK" "$NONZERO" ANY \
    "old_target && settled ranks_gone && work_kept && resumed '$from'"
done 4<<'TABLE'
# as rank 1 writes what it received: rank 0 kept its share, rank 1 not
W01|exchange|the splitters are kept
# as rank 1 writes its second run: the exchange stands
W02|sort|the exchange is kept
# as rank 1 writes its slice of the result: both sorted shares stand
W03|result|the sorted shares of 2 of 2 ranks
TABLE
# stopped as a scheduler stops a job, SIGTERM to every rank, while rank 1
# sorts: the note says how to go on, and going on finishes the job
sigterm_all() {
  kill -TERM "$rank_pid" "$(cat "$OUTS/$CASE.trace.pid.0")"
}
case_run W04 fixture 'held sigterm_all' 'job 2 1 "$(point SIGSTOP sort 1)" '"$WORK" "$NONZERO" ANY \
  'grep -qF "the work done is kept in $PWD/m: run the same command with --resume to go on" "$OUTS/$CASE.err" &&
   old_target && settled ranks_gone && work_kept && resumed "the exchange is kept"'
# A job that goes on with the shares its ranks kept reads no input: its
# account says so, rank by rank, and what the ranks received still adds
# up to the input.
read_nothing() {
  python3 - "$1" <<'PY' || { echo "$CASE: the resumed job's account: $(cat "$1")" >&2; return 1; }
import json, sys
a = json.loads(open(sys.argv[1]).read().splitlines()[-1])
r = a["ranks"]
sys.exit(0 if all(s["records_read"] == 0 for s in r) and sum(s["records_received"] for s in r) == a["records"] else 1)
PY
}
case_run W21 fixture '' "job 2 1 \"\$(point SIGKILL sort 1)\" $WORK" "$NONZERO" ANY \
  'old_target && settled ranks_gone && work_kept &&
   TOLBRIKE_REPORT=$PWD/acct.json on 2 $CLF $REPORT -fdata.bin -l20 -A0,2 --work "$(merge_dir)" -tout.bin --resume \
     >"$OUTS/$CASE.again" 2>&1 && sorted_onto out.bin && read_nothing acct.json'
# A neighbour who may write the work directory swaps a rank's directory
# while the rank sorts, for one of their own with a link under the name
# the rank's records pass through: the records go on into the directory
# the rank locked, never through the link, and the file it names is left
# as it was, whatever the job's end.
swap_rank_dir() {
  echo "not to be written" >victim
  mv m/TOLBRIKE-R1 m/moved && mkdir -m 700 m/TOLBRIKE-R1 && ln -s "$PWD/victim" m/TOLBRIKE-R1/NEW
}
case_run W22 fixture 'held swap_rank_dir' 'job 2 1 "$(point SIGSTOP sort 1)" '"$WORK" "0|$NONZERO" ANY \
  'settled ranks_gone && [ "$(cat victim)" = "not to be written" ] && [ -L m/TOLBRIKE-R1/NEW ]'
# without --work the note says that nothing is kept
case_run W05 fixture 'held sigterm_all' 'job 2 1 "$(point SIGSTOP sort 1)" '"$SORT"' -tout.bin' "$NONZERO" ANY \
  'grep -qF "stopped before the end, and nothing is kept" "$OUTS/$CASE.err" && old_target && settled nothing_left'
# after_kill BETWEEN [COMMAND...]: the job with its work killed in rank
# 1's sort, then the shell words BETWEEN, then COMMAND, the job started
# again.
after_kill() {
  local between=$1
  shift
  job 2 1 "$(point SIGKILL sort 1)" $CLF $REPORT -fdata.bin -l20 -A0,2 --work "$(merge_dir)" -tout.bin >/dev/null 2>&1 || true
  settled ranks_gone
  (find m -type f -printf '%p %s\n'; cat m/*/*.OK) | sort >"$OUTS/$CASE.work"
  eval "$between"
  [ $# -eq 0 ] || "$@"
}
# work_unchanged: the work is as the killed job left it.
work_unchanged() {
  (find m -type f -printf '%p %s\n'; cat m/*/*.OK) | sort | cmp -s - "$OUTS/$CASE.work" ||
    { echo "$CASE: the work was touched" >&2; return 1; }
}
# old_target_of BETWEEN: the target is as it was, and the input too unless
# BETWEEN rewrote it.
old_target_of() {
  same_bytes out.bin "$(kept out.bin)" && { [ "$1" = rewrite_input ] || same_bytes data.bin "$(kept data.bin)"; }
}
# Each refusal leaves the work and the target as they were. Columns: the
# id, the shell words run between the kill and the job started again, its
# arguments beyond the input's and the record length, its status, a text
# of its message, and whether the end tells the user to go on with
# --resume (never where --resume would be refused again).
GO_ON="run the same command with --resume to go on"
go_on_said() {
  if [ "$1" = yes ]; then grep -qF "$GO_ON" "$OUTS/$CASE.err"; else ! grep -qF "$GO_ON" "$OUTS/$CASE.err"; fi ||
    { echo "$CASE: the note to go on is said: $1? [$(cat "$OUTS/$CASE.err")]" >&2; return 1; }
}
while IFS='|' read -r -u 4 id between args want text note; do
  [ -n "$id" ] && [ "${id:0:1}" != "#" ] || continue
  case_run "$id" fixture '' "after_kill '$between' on 2 \$CLF \$REPORT -fdata.bin -l20 $args" "$want" ANY \
    "said '$text' && old_target_of '$between' && work_unchanged && go_on_said $note"
done 4<<'TABLE'
# the work is there, and no --resume: refused, never reused
W06|:|-A0,2 --work $(merge_dir) -tout.bin|3|holds the work of an earlier job: run the same command with --resume|yes
# another key: another job's work
W07|:|-A0,3 --work $(merge_dir) -tout.bin --resume|3|holds the work of another job|no
# another target
W08|:|-A0,2 --work $(merge_dir) -tother.bin --resume|3|holds the work of another job|no
# the input rewritten in place, its modification time put back: its
# change time tells
W09|rewrite_input|-A0,2 --work $(merge_dir) -tout.bin --resume|5|changed since the work in|no
# a job without --work in the same directory, which would clear the work
W18|:|-A0,2 -M$(merge_dir) -tout.bin|3|holds the work of a job started with --work|no
TABLE
# The work of two ranks mixed up, as when a lost node's directory is
# copied back by hand into the wrong rank's: every file but JOB swapped
# between the two. A record is of its job and its rank: neither rank takes
# the other's work for its own (its splitters' record included), the job
# sorts afresh, and the bytes are a fresh job's, where a share taken for
# the wrong one would put records out of order or lose them.
swap_work() {
  mkdir swap && for f in m/TOLBRIKE-R0/*; do [ "${f##*/}" = JOB ] || mv "$f" swap/; done &&
    for f in m/TOLBRIKE-R1/*; do [ "${f##*/}" = JOB ] || mv "$f" m/TOLBRIKE-R0/; done &&
    mv swap/* m/TOLBRIKE-R1/ && rmdir swap
}
case_run W23 fixture '' 'after_kill swap_work' 0 ANY \
  'resumed "sorting afresh"'
# Work spoilt on rank 0 is no work: the job starts afresh on every rank.
# Columns: the id and the shell words that spoil it.
while IFS='|' read -r -u 4 id spoil; do
  [ -n "$id" ] && [ "${id:0:1}" != "#" ] || continue
  case_run "$id" fixture '' "after_kill '$spoil'" 0 ANY 'resumed "sorting afresh"'
done 4<<'TABLE'
# a byte of the splitters changed: their record no longer vouches for them
W10|printf x | dd of=m/TOLBRIKE-R0/SPLITTERS bs=1 seek=3 conv=notrunc status=none
TABLE
# rank 0's description of the job empty, as a power failure may leave a
# file renamed before its bytes reached the disk: no work, and nothing to
# say of it
case_run W15 fixture '' 'after_kill ": >m/TOLBRIKE-R0/JOB"' 0 ANY 'resumed "" && ! grep -q "going on with" "$OUTS/$CASE.again"'
# with the memory the machine has, where a rank would hold its share in
# memory, --work still sorts every share through its files, which the work
# keeps: each rank writes a run
case_run W20 fixture '' 'env TOLBRIKE_REPORT=$PWD/acct.json "${MPIRUN[@]}" -np 2 $CL -fdata.bin -l20 -A0,2 --work $(merge_dir) -tout.bin' \
  0 ANY 'sorted_onto out.bin && nothing_left && [ "$(grep -o "\"runs_written\":[1-9]" acct.json | wc -l)" -ge 2 ]'
# the target named by its absolute path this time: the same job
case_run W16 fixture '' 'after_kill : on 2 $CLF $REPORT -fdata.bin -l20 -A0,2 --work $(merge_dir) -t$PWD/out.bin --resume' \
  0 ANY 'sorted_onto out.bin && nothing_left'
# another number of ranks: another job, and the rank directory it took
# for the third rank goes again
case_run W17 fixture '' 'after_kill : on 3 $CLF $REPORT -fdata.bin -l20 -A0,2 --work $(merge_dir) -tout.bin --resume' \
  3 ANY 'said "holds the work of another job" && [ ! -e m/TOLBRIKE-R2 ] && old_target && work_unchanged'
# A job that placed its result, sorting in place, and was killed on rank
# 1 as the ranks removed their work: rank 0's went first, so what rank 1
# left is no work, and the same job run again, with --resume or without,
# is not refused but sorts again, to the same order.
case_run W19 fixture '' \
  'job 2 1 "-e trace=unlinkat -e inject=unlinkat:signal=SIGKILL:when=1 -P $PWD/m/TOLBRIKE-R1" $CLF $REPORT -fdata.bin -l20 -A0,2 --work $(merge_dir)' \
  "$NONZERO" ANY \
  'settled ranks_gone && [ -d m/TOLBRIKE-R1 ] && [ ! -e m/TOLBRIKE-R0 ] && as_stable 20 -A0,2 data.bin "$(kept data.bin)" &&
   on 2 $CLF $REPORT -fdata.bin -l20 -A0,2 --work $(merge_dir) --resume >"$OUTS/$CASE.again" 2>&1 &&
   as_stable 20 -A0,2 data.bin "$(kept data.bin)" && nothing_left'
# --resume with nothing kept sorts afresh; --resume alone and --work with
# -M are refused before anything is made
case_run W11 fixture '' 'on 2 '"$WORK"' --resume' 0 ANY 'sorted_onto out.bin && nothing_left'
while IFS='|' read -r -u 4 id args text; do
  [ -n "$id" ] && [ "${id:0:1}" != "#" ] || continue
  case_run "$id" fixture '' "on 2 \$CL -fdata.bin -l20 $args" 1 ANY "said '$text' && unchanged && nothing_left"
done 4<<'TABLE'
W12|-tout.bin --resume|--resume needs --work DIR
W13|-tout.bin --work m -Mm|--work takes the place of -M
W14|-tout.bin --work|--work needs a directory.
TABLE

# ---- Two jobs at once ----

other_pid="" other_status=""
# other_job TARGET DIR: the sort of other.bin onto TARGET with the runs
# under DIR, in the background; its process id in $other_pid.
other_job() {
  on 2 $CLF $REPORT -fother.bin -l20 -A0,2 -M"$(merge_dir "$2")" -t"$1" >"$OUTS/$CASE.other" 2>&1 &
  other_pid=$!
}
# in one merge directory, the second started while the first holds its
# rank directories: it waits for them, and both sort
case_run J01 'fixture && records other.bin 20 3000 -s 9 -a 4' 'held "other_job out2.bin m"' \
  'job 2 1 "$(point SIGSTOP sort 1)" '"$SORT"' -tout.bin' 0 "" \
  'wait "$other_pid" && sorted_onto out.bin && as_stable 20 -A0,2 OUT2.BIN other.bin && nothing_left'
# onto one target, the second made whole while the first writes its
# result: each has a result of its own, the last placed wins whole
one_target() {
  as_stable 20 -A0,2 out.bin data.bin 2>/dev/null || as_stable 20 -A0,2 out.bin other.bin
}
case_run J02 'fixture && records other.bin 20 3000 -s 9 -a 4 && mkdir m2' 'held "other_job out.bin m2; wait \$other_pid; other_status=\$?"' \
  'job 2 1 "$(point SIGSTOP result 1)" '"$SORT"' -tout.bin' 0 "" \
  '[ "$other_status" = 0 ] && one_target && nothing_left'

# ---- Limits, checked before the exchange ----

# Each is refused before any rank writes anything under -M, with the
# statuses and messages of tolbrike; never a failure once every record
# was exchanged, nor a crash.
# open files: the first merge step of each rank takes 16 runs (360000
# records of 100 bytes, 180000 a rank with a report of 1110100 bytes: 18
# passes), more than 26 open files allow; MPI itself starts with 26
case_run L01 'records data.bin 100 360000 && records out.bin 100 7 && mkdir m && stamp m' '' \
  'on 2 $SCRATCH/limited "-n 26" $CLF $F16 -fdata.bin -l100 -tout.bin -M$(merge_dir)' 3 ANY \
  'said "Not enough files may be open" && unchanged && same_stamp m'
# memory: data limits MPI starts under (it needs some 19 MB a rank here).
# Each ends with the memory message, nothing written, or with the sort
# done in the memory there is; never with a crash or another failure.
# Columns: the id, the limit in KiB and the statuses it may end with.
# memory_end: the end a status of 0 or 2 must have: the sort, or one of
# the two messages of a shortage of memory (a budget too small for the
# plan, or an allocation refused), before anything was written.
memory_end() {
  if [ "$status" = 0 ]; then
    sorted_onto out.bin && nothing_left
  else
    { said "Not enough free memory" 2>/dev/null || said "Couldn't allocate memory block."; } &&
      unchanged && same_stamp m
  fi
}
if [ -n "${TOLBRIKE_SANITIZED:-}" ]; then
  echo "L02, L04 and L05 left out: built with $TOLBRIKE_SANITIZED, which no data limit admits"
else
  while read -r -u 4 id kib statuses; do
    [ -n "$id" ] && [ "${id:0:1}" != "#" ] || continue
    case_run "$id" 'fixture && stamp m' '' "on 2 \$SCRATCH/limited '-d $kib' \$CL -fdata.bin -l20 -A0,2 -tout.bin -M\$(merge_dir)" \
      "$statuses" ANY memory_end
  done 4<<'TABLE'
# just above what MPI needs: no room for the sort
L02 22000 2
# room for some of what the sort asks for, not all
L04 25000 0|2
L05 27000 0|2
TABLE
fi
# long_dir: a directory below the case's, as $long, whose path of 4072
# characters leaves room for the target OUT.BIN in it but not for the
# temporary result beside it.
long_dir() {
  deep_dir "$PWD" 4072
}
# a target whose temporary result cannot be named: refused at the start,
# and no file of the user's beside the target whose name begins as the
# result's would is taken for it (each a cut short name of it)
prefixes() {
  local stem=.TOLBRIKE-cluster.XXXXXX k
  for ((k = 2; k <= ${#stem} && ${#long} + 1 + k <= 4095; k++)); do echo "${stem:0:k}" >"$long/${stem:0:k}"; done
}
case_run L03 'fixture && long_dir && cp -p out.bin "$long/OUT.BIN" && prefixes && stamp m' '' \
  'on 2 '"$SORT"' -t"$long/out.bin"' 3 ANY \
  'unchanged && same_stamp m && [ "$(cat $OUTS/L03.out)" = "Cannot create target file $long/OUT.BIN: its path is too long." ] &&
   grep -qxF "tolbrike-cluster: $long: File name too long" $OUTS/L03.err'
# a merge directory whose rank directories' files would have paths too
# long to make: refused once, at the start, naming the directory given
# and, as the reason, the last rank's directory; nothing made in it.
# Guards against a message that names a rank directory that does not
# exist, from every rank.
case_run L06 'fixture && deep_dir "$PWD" 4070' '' 'on 2 $CLF $REPORT -fdata.bin -l20 -A0,2 -tout.bin -m"$long"' 3 ANY \
  'unchanged && [ -z "$(ls -A "$long")" ] && [ "$(cat $OUTS/L06.out)" = "Cannot use $long as the merge directory: its path is too long." ] &&
   grep -qxF "tolbrike-cluster: $long/TOLBRIKE-R1: File name too long" $OUTS/L06.err'

# ---- Parts ----

# planted_gone NAMES...: each planted link is gone or still the link it
# was; it is removed.
planted_gone() {
  local name
  for name in "$@"; do
    if [ -L "$name" ] && [ "$(readlink "$name")" != ../victim ]; then
      echo "$CASE: $name was changed" >&2
      return 1
    fi
    rm -f "$name"
  done
}
# parts_whole DIR: DIR holds the two parts and their manifest, regular
# files, and nothing else; the parts joined are the stable sort.
parts_whole() {
  parts_listed "$1" && [ "$(parts_of "$1" | wc -l)" = 2 ] || return 1
  # shellcheck disable=SC2046
  cat $(parts_of "$1") >"$OUTS/$CASE.joined"
  sorted_onto "$OUTS/$CASE.joined"
}
# links planted at the staged names of the manifest and of a part, to
# another file: that file stays as it was
case_run P01 'fixture && records victim 20 5 && mkdir parts && ln -s ../victim parts/.manifest.tmp &&
  ln -s ../victim parts/.part.00000.tmp' '' 'on 2 '"$SORT"' --parts parts' 0 "" \
  'same_bytes victim "$(kept victim)" && planted_gone parts/.manifest.tmp parts/.part.00000.tmp && parts_whole parts &&
   nothing_left'
# a relative directory, the ranks in different working directories: the
# parts and the manifest are all in rank 0's
in_two_dirs() {
  local sort=($CLF $REPORT -f$PWD/data.bin -l20 -A0,2 --parts parts)
  "${MPIRUN[@]}" -np 1 --wdir "$PWD/a" "${sort[@]}" : -np 1 --wdir "$PWD/b" "${sort[@]}"
}
case_run P02 'fixture && mkdir a b' '' in_two_dirs 0 "" 'parts_whole a/parts && [ -z "$(ls -A b)" ] && nothing_left'

# ---- A full file system ----

# on_small_fs COMMAND...: runs COMMAND in a private mount namespace where
# small is a tmpfs of 1 MiB holding out.bin, a copy of the old target;
# notes $OUTS/CASE.kept ("kept" when out.bin is still the old target) and
# $OUTS/CASE.left (what small holds after).
on_small_fs() {
  unshare -m bash -c '
    notes=$1 old=$2
    shift 2
    mount -t tmpfs -o size=1m tmpfs small || exit 99
    cp "$old" small/out.bin
    "$@"
    status=$?
    if cmp -s small/out.bin "$old"; then echo kept >"$notes.kept"; fi
    ls -A small >"$notes.left"
    exit $status' _ "$OUTS/$CASE" "$(kept out.bin)" "$@"
}
# a result too large for the target's file system: the writing fails,
# the old target stays, the partial result goes
if unshare -m true 2>/dev/null; then
  case_run F01 'records data.bin 20 60000 && records out.bin 20 7 && mkdir small m' on_small_fs \
    '"${MPIRUN[@]}" -np 2 $CL -fdata.bin -l20 -M$(merge_dir) -tsmall/out.bin' 4 ANY \
    '[ "$(cat "$OUTS/$CASE.kept" 2>/dev/null)" = kept ] && [ "$(cat "$OUTS/$CASE.left")" = out.bin ] && nothing_left'
  # parts too large for their file system: each rank says why, and no
  # part of the job is left
  case_run F02 'records data.bin 20 60000 && records out.bin 20 7 && mkdir small m' on_small_fs \
    '"${MPIRUN[@]}" -np 2 $CL -fdata.bin -l20 -M$(merge_dir) --parts small/pp' 4 ANY \
    'said "Could not write data to temporary merge files.  Aborting sort." && nothing_left'
else
  echo "F01 and F02 skipped: no private mount namespace here (unshare -m)"
fi

# ---- A kill at each step of the ending ----

# Rank 0 gives the result the target's owner and bits, flushes it, renames
# it over the target and flushes the directory. Killed at any of these steps, the target is
# the old file or the complete result, never anything between.
# ending CALLS: from a clean job traced on rank 0, the strace options that
# kill rank 0 at its last call of CALLS on the result (beside the target,
# or once renamed, under the target's name), in $END; the target is put
# back as it was.
ending() {
  local found
  job 2 0 "-y -e trace=$1" $CLF $REPORT -fdata.bin -l20 -A0,2 -M$(merge_dir) -tout.bin >/dev/null
  cp -p "$(kept out.bin)" out.bin
  # strace counts each call of each thread: the number is the call's own
  # among its thread's calls of that kind.
  found=$(awk -v target="$PWD/out.bin>" '{ if (match($2, /^[a-z0-9_]+\(/)) { name = substr($2, 1, RLENGTH - 1)
      n[$1, name]++; if (index($0, ".TOLBRIKE-cluster.") || index($0, target)) last = name " " n[$1, name] } }
    END { print last }' "$OUTS/$CASE.trace")
  [ -n "$found" ] || { echo "$CASE: rank 0 made no call of $1 on the result" >&2; END=""; return 0; }
  END="-e trace=${found% *} -e inject=${found% *}:signal=SIGKILL:when=${found#* }"
  rm -f "$OUTS/$CASE.trace"
}
# killed_whole: the kill came, and the target is whole.
killed_whole() {
  grep -q '+++ killed by SIGKILL' "$OUTS/$CASE.trace" || { echo "$CASE: rank 0 was not killed" >&2; return 1; }
  same_bytes data.bin "$(kept data.bin)" &&
    { cmp -s out.bin "$(kept out.bin)" || as_stable 20 -A0,2 out.bin data.bin; }
}
while read -r -u 4 id calls; do
  [ -n "$id" ] && [ "${id:0:1}" != "#" ] || continue
  case_run "$id" "fixture && ending $calls" '' "job 2 0 \"\$END\" $SORT -tout.bin" "$NONZERO" ANY killed_whole
done 4<<'TABLE'
# as the result is flushed
E01 fsync,fdatasync
# as it is renamed over the target
E02 rename,renameat,renameat2
# as it gets the target's bits, beside it
E03 fchmod,fchmodat,fchown
TABLE

finish
