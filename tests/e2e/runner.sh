
# ---- The sorts the scripts share ----

# The shape of three merge levels: P7_RECORDS records of 100 bytes with a
# report of P7 bytes make 7 passes of 90 records in 3 blocks (runs 0 to 6,
# the last of 60 records), merged two at a time in 6 steps: 0,1 into 7;
# 2,3 into 8; 4,5 into 9; 6,7 into 10; 8,9 into 11; 10,11 into 12.
P7=14100
P7_RECORDS=600
# A run the third merge step makes, and the result.
P7_MERGE_RUN=TOLBRIKE.009
P7_RESULT=TOLBRIKE.012
# A report that holds every input of these scripts in one pass: run 0 is
# the result.
ONE=1000000
# The full fan-in: F16_RECORDS records of 100 bytes with a report of F16
# bytes make 18 passes in 17 blocks of 650 records, and a first merge step
# of 16 runs (runs 0 to 15 into 18; then 16, 17 and 18 into 19).
F16=1110100
F16_RECORDS=190850

# ---- One case ----

# case_run ID SETUP WRAPPER COMMAND STATUS OUTPUT AFTER: one case, in a
# fresh directory of its own, given the mode CASE_MODE first when that is
# set (for cases run as another user). Runs the shell words SETUP, notes
# the directory as it is, then runs the shell words COMMAND under the
# shell words WRAPPER (nothing, or an strace injection, a limit, another
# user), and expects STATUS (or one of several, as 0|7) and exactly OUTPUT
# on standard output (any output for ANY); then the shell words AFTER must
# hold ("unchanged" for "no file was created or changed").
case_run() {
  local id=$1 setup=$2 wrapper=$3 command=$4 want_status=$5 want_out=$6 after=$7
  case_dir "$id"
  [ -z "${CASE_MODE:-}" ] || chmod "$CASE_MODE" .
  eval "$setup"
  take_snapshot
  eval "run $id $wrapper $command"
  expect_status "$id" "$want_status"
  [ "$want_out" = ANY ] || expect_stdout "$id" "$want_out"
  if ! eval "$after"; then fail "$id" "after the run: $after"; fi
  cd "$SCRATCH"
}

# row ID SETUP COMMAND STATUS OUTPUT AFTER: a case run as it is, under no
# wrapper.
row() {
  case_run "$1" "$2" "" "$3" "$4" "$5" "$6"
}

# on_shm: a fresh directory of the case's name under $SHM (made by
# other_fs_scratch), as $shm, for a case that places across file systems.
on_shm() {
  shm=$SHM/$CASE
  mkdir "$shm"
}

# ---- Wrappers of a case's command ----

# tracing COMMAND...: runs COMMAND under strace, which notes every file
# opened in $OUTS/CASE.trace.
tracing() {
  strace -f -qq --seccomp-bpf -e trace=openat -o "$OUTS/$CASE.trace" "$@"
}

# sent SIGNAL CALL FILE COMMAND...: runs COMMAND under strace, which sends
# it SIGNAL when it makes the system call CALL on FILE.
sent() {
  local signal=$1 call=$2 file=$3
  shift 3
  strace -f -qq -o "$OUTS/$CASE.trace" -e trace="$call" -e inject="$call:signal=$signal" -P "$file" "$@"
}

# paused_at CALL N FILE ACTION COMMAND...: runs COMMAND under strace,
# which stops it (SIGSTOP) once it has made its call number N of CALL on
# FILE; the shell words ACTION are run while it is stopped, then it goes
# on. Ends with COMMAND's status.
paused_at() {
  local call=$1 n=$2 file=$3 action=$4 tracer sorter
  shift 4
  strace -f -qq -o "$OUTS/$CASE.trace" -e trace="$call" -e inject="$call:signal=SIGSTOP:when=$n" \
    -P "$file" "$@" &
  tracer=$!
  if sorter=$(stopped_at "$OUTS/$CASE.trace" "$call("); then
    eval "$action"
    kill -CONT "$sorter"
  else
    echo "$CASE: the sort never stopped at $call $n on $file" >&2
  fi
  wait "$tracer"
}

# paused RUN ACTION COMMAND...: as paused_at, stopping the sort as it
# creates the run file RUN.
paused() {
  local made=$1
  shift
  paused_at openat 1 "$made" "$@"
}

# expect_status ID STATUS: the case ended with STATUS, or with one of the
# statuses of "0|7".
expect_status() {
  if [[ "|$2|" != *"|$status|"* ]]; then
    fail "$1" "status $status, expected $2 (output: $(head -c 300 "$OUTS/$1.out"))"
  fi
}
