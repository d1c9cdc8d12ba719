# SPDX-License-Identifier: MIT
# lib.sh: what the end-to-end scripts share. The sort shapes they use; a
# scratch directory per script (a fresh subdirectory per case); the one
# case runner, case_run, and the wrappers a case's command runs under;
# running a program with its status and output captured; snapshots of a
# directory to show what a run changed; the memory plan and merge schedule
# the program is expected to follow, as tolbrike-plan gives them; and
# checks that note a failure against a case id and let the script go on.
#
# The programs come from the environment, as tests/e2e/CMakeLists.txt sets
# it: TOLBRIKE, TOLBRIKE_FREEMEM, TOLBRIKE_GEN, TOLBRIKE_CHECK,
# TOLBRIKE_PLAN, RANDREC and MODEL.

: "${TOLBRIKE:?set TOLBRIKE to the built tolbrike}"
: "${TOLBRIKE_FREEMEM:?set TOLBRIKE_FREEMEM to the built tolbrike-freemem}"
: "${TOLBRIKE_GEN:?set TOLBRIKE_GEN to the built tolbrike-gen}"
: "${TOLBRIKE_CHECK:?set TOLBRIKE_CHECK to the built tolbrike-check}"
: "${RANDREC:?set RANDREC to the built tolbrike-randrec}"
: "${MODEL:?set MODEL to the built tolbrike-model}"
: "${TOLBRIKE_PLAN:?set TOLBRIKE_PLAN to the built tolbrike-plan}"
TB=$TOLBRIKE
FM=$TOLBRIKE_FREEMEM

export LC_ALL=C
umask 022

# The usage screen, as every rejected command line ends.
USAGE='TOLBRIKE 1.1.0 -- sorts a file of fixed-length binary records

TOLBRIKE -- Usage:
TOLBRIKE -F<File Name> -L<Record Length> [-T<Target Name>]
         [-M<Merge Directory>] [-A<Character Position, Length>]*
         [-D<Character Position, Length>]* -S
-F specifies the original file name, -L specifies the record length.
These two fields are required.

Additionally, you can specify -T for the destination file name,
-M for a directory to store temporary files, -A to sort a field in
ascending order, and -D for descending (starting from 0).
-S can be used to suppress messages.
'

# ---- The sorts the scripts share ----

# The shape of three merge levels: P7_RECORDS records of 100 bytes with a
# report of P7 bytes make 7 passes of 90 records in 3 blocks (runs 0 to 6,
# the last of 60 records), merged two at a time in 6 steps: 0,1 into 7;
# 2,3 into 8; 4,5 into 9; 6,7 into 10; 8,9 into 11; 10,11 into 12.
P7=$("$TOLBRIKE_PLAN" --report-for 100 90)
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
F16=$("$TOLBRIKE_PLAN" --report-for 100 11050)
F16_RECORDS=190850

failures=0
checks=0
scratch_dirs=()

# fail ID TEXT: notes a failed check; the script goes on with the next one.
fail() {
  echo "FAIL $1: $2" >&2
  failures=$((failures + 1))
}

# finish: the script's verdict, as its exit status.
finish() {
  if ((failures > 0)); then
    echo "$failures of $checks checks failed" >&2
    exit 1
  fi
  echo "all $checks checks passed"
}

cleanup() {
  cd /
  local d
  for d in "${scratch_dirs[@]}"; do
    chmod -R u+rwx "$d" 2>/dev/null || true
    rm -rf "$d"
  done
}
trap cleanup EXIT

# new_scratch VARIABLE [PARENT]: makes a scratch directory (under PARENT,
# else the usual temporary directory), removed when the script ends, and
# sets VARIABLE to its physical path, which strace's -P needs.
new_scratch() {
  local d
  if [ $# -gt 1 ]; then d=$(mktemp -d "$2/tolbrike-e2e.XXXXXXXX"); else d=$(mktemp -d); fi
  scratch_dirs+=("$d")
  printf -v "$1" '%s' "$(cd "$d" && pwd -P)"
}

# other_fs_scratch VARIABLE: a scratch directory on /dev/shm, another file
# system than the usual scratch directory, so that a rename between the two
# fails and the result is copied; the script ends if they are one.
other_fs_scratch() {
  new_scratch "$1" /dev/shm
  if [ "$(stat -c %d "${!1}")" = "$(stat -c %d "$SCRATCH")" ]; then
    echo "/dev/shm and $SCRATCH are one file system: no rename would cross" >&2
    exit 1
  fi
}

new_scratch SCRATCH
OUTS=$SCRATCH/.outputs
KEEP=$SCRATCH/.kept
mkdir -p "$OUTS" "$KEEP"

# rights_as_nobody MODE: root passes every access test, so the rows about
# rights run as nobody, under the wrapper $NOBODY (empty for any other
# user), in a scratch directory given MODE so that nobody may enter it.
rights_as_nobody() {
  NOBODY=""
  if [ "$(id -u)" = 0 ]; then
    chmod "$1" "$SCRATCH"
    NOBODY="setpriv --reuid=nobody --regid=nogroup --clear-groups"
  fi
}

# case_dir ID: a fresh, empty directory for one case, made the current one.
case_dir() {
  CASE=$1
  mkdir "$SCRATCH/$1"
  cd "$SCRATCH/$1"
  mkdir -p "$KEEP/$1"
}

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

# deep_dir BASE LENGTH: makes directories below the existing directory
# BASE down to one whose path is LENGTH characters long, and leaves its
# path in $long: room for a name, but not for a longer one, in a path
# near the Linux limit.
deep_dir() {
  long=$1
  while ((${#long} + 201 < $2)); do
    long=$long/$(printf 'D%.0s' $(seq 200))
    mkdir "$long"
  done
  long=$long/$(printf 'E%.0s' $(seq $(($2 - ${#long} - 1))))
  mkdir "$long"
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

# ---- Running and checking ----

need_strace() {
  if ! command -v strace >/dev/null; then
    echo "strace is missing: these tests need it (tools/setup.sh installs it)" >&2
    exit 1
  fi
}

# run ID COMMAND...: runs COMMAND in the current directory, its standard
# output to $OUTS/ID.out and its error output to $OUTS/ID.err; the status
# is left in $status.
run() {
  local id=$1
  shift
  checks=$((checks + 1))
  set +e
  "$@" >"$OUTS/$id.out" 2>"$OUTS/$id.err"
  status=$?
  set -e
}

# stopped_at TRACE NAME: waits (up to 30 seconds) until the process that
# strace notes in TRACE as using NAME is stopped, and prints its pid.
stopped_at() {
  local trace=$1 name=$2 pid state
  for _ in $(seq 600); do
    pid=$(grep -m1 "$name" "$trace" 2>/dev/null | cut -d' ' -f1 || true)
    if [ -n "$pid" ]; then
      state=$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null || true)
      if [ "$state" = t ] || [ "$state" = T ]; then
        echo "$pid"
        return 0
      fi
    fi
    sleep 0.05
  done
  return 1
}

# created_runs ID: the run numbers the traced run created, one a line, in
# the order it created them.
created_runs() {
  grep -o 'TOLBRIKE\.[0-9]*", O_WRONLY|O_CREAT' "$OUTS/$1.trace" |
    sed 's/^TOLBRIKE\.0*\([0-9][0-9]*\)".*/\1/; s/^TOLBRIKE\.0*".*/0/' || true
}

# expect_status ID STATUS: the case ended with STATUS, or with one of the
# statuses of "0|7".
expect_status() {
  if [[ "|$2|" != *"|$status|"* ]]; then
    fail "$1" "status $status, expected $2 (output: $(head -c 300 "$OUTS/$1.out"))"
  fi
}

# expect_stdout ID TEXT: the standard output was exactly TEXT.
expect_stdout() {
  if ! printf '%s' "$2" | cmp -s - "$OUTS/$1.out"; then
    fail "$1" "output differs: got [$(cat "$OUTS/$1.out")], expected [$2]"
  fi
}

# snapshot [EXCLUDED...]: every entry below the current directory with its
# type, permission bits, size, modification time, link target and content
# checksum; the names given are left out. A directory or a named pipe
# shows only its type and bits: a directory's time changes with every run
# file made and removed in it, a pipe's with every write to it.
snapshot() {
  local skip=() name
  for name in "$@"; do skip+=(! -path "./$name"); done
  find . -mindepth 1 "${skip[@]}" \( \( -type d -o -type p \) -printf '%p %y %m\n' -o -printf '%p %y %m %s %T@ %l\n' \) |
    sort
  find . -mindepth 1 -type f "${skip[@]}" -exec sha256sum {} + | sort
}

# take_snapshot: remembers the current directory as it is now.
take_snapshot() {
  snapshot >"$OUTS/$CASE.before"
}

# unchanged [EXCEPT...]: true when nothing in the current directory but the
# names given changed since take_snapshot: no file created, removed or
# altered, no mode or time changed.
unchanged() {
  local before=$OUTS/$CASE.before
  local skip=() name
  for name in "$@"; do skip+=(-e "^\./$name " -e "  \./$name\$"); done
  if [ ${#skip[@]} -gt 0 ]; then
    grep -v "${skip[@]}" "$before" >"$before.less" || true
    before=$before.less
  fi
  if ! snapshot "$@" | cmp -s - "$before"; then
    echo "changed in $CASE: $(snapshot "$@" | diff "$before" - | grep '^[<>]' | head -5 | tr '\n' ' ')" >&2
    return 1
  fi
}

# no_runs [DIR]: true when DIR (the current directory) holds no run file and
# no leftover copy of the result placement.
no_runs() {
  local left
  left=$(find "${1:-.}" -maxdepth 1 -regextype posix-extended \
    \( -regex '.*/TOLBRIKE\.[0-9]+' -o -name '.TOLBRIKE-copy.*' \) -printf '%f ')
  if [ -n "$left" ]; then
    echo "left behind in ${1:-.}: $left" >&2
    return 1
  fi
}

# records NAME LENGTH COUNT [RANDREC OPTIONS...]: writes a file of random
# records and keeps a copy of it, $KEEP/CASE/NAME, to compare with later.
records() {
  local name=$1 length=$2 count=$3
  shift 3
  "$RANDREC" "$@" "$length" "$count" "$name"
  cp -p "$name" "$KEEP/$CASE/${name//\//_}"
}

# kept NAME: the copy that records kept of NAME.
kept() {
  echo "$KEEP/$CASE/${1//\//_}"
}

# in_order LENGTH "KEYS" SORTED INPUT: true when SORTED is INPUT in order.
in_order() {
  local length=$1 keys=$2 sorted=$3 input=$4
  # shellcheck disable=SC2086
  if ! "$TOLBRIKE_CHECK" -L"$length" $keys "$sorted" "$input" >/dev/null 2>"$OUTS/$CASE.check"; then
    echo "$CASE: $(cat "$OUTS/$CASE.check")" >&2
    return 1
  fi
}

# as_modelled REPORT LENGTH "KEYS" SORTED INPUT: true when SORTED is byte
# for byte what the model of the sort makes of INPUT with that free-memory
# report, equal records in the very order the sort must leave them.
as_modelled() {
  local report=$1 length=$2 keys=$3 sorted=$4 input=$5
  # shellcheck disable=SC2086
  if ! "$MODEL" "$report" -L"$length" $keys "$input" "$OUTS/$CASE.model"; then
    echo "$CASE: the model could not sort $input" >&2
    return 1
  fi
  if ! cmp -s "$OUTS/$CASE.model" "$sorted"; then
    echo "$CASE: $sorted is not what the model makes: $(cmp "$OUTS/$CASE.model" "$sorted" 2>&1 | head -1)" >&2
    return 1
  fi
  rm -f "$OUTS/$CASE.model"
}

# same_bytes A B: true when the two files are equal.
same_bytes() {
  if ! cmp -s "$1" "$2"; then
    echo "$CASE: $1 and $2 differ" >&2
    return 1
  fi
}

# mode_of FILE: its permission bits in octal.
mode_of() {
  stat -c %a "$1"
}

# free_for LENGTH RECORDS: the free-memory report that gives a budget of
# exactly RECORDS records of LENGTH bytes, as the test model reckons it.
free_for() {
  "$TOLBRIKE_PLAN" --report-for "$1" "$2"
}

# report_for_budget LENGTH BYTES: the free-memory report that gives a
# budget of BYTES bytes for records of LENGTH bytes (less than none, for a
# plan that cannot work), as the test model reckons it.
report_for_budget() {
  "$TOLBRIKE_PLAN" --report-for-bytes "$1" "$2"
}

# plan F LENGTH COUNT: the memory plan and merge schedule the program makes
# for a free-memory report of F bytes, as tolbrike-plan gives them from the
# test model, into PLAN (ok or refused), MEM (records a pass), PER_BLOCK,
# BLOCKS, PASSES, STEPS (merge steps) and LAST_RUN (the number of the run
# that becomes the target); and where the input is mapped, KEPT (the
# passes that keep their runs in memory) and WRITTEN (the runs the sort
# then writes, in order, between blanks). A refused plan leaves the counts
# 0 and LAST_RUN -1.
plan() {
  local report=$1 length=$2 count=$3 out name value status=0
  PLAN=refused MEM=0 PER_BLOCK=0 BLOCKS=0 PASSES=0 STEPS=0 LAST_RUN=-1 KEPT=0 WRITTEN=""
  # A negative report leaves no budget, as a report of nothing does.
  ((report >= 0)) || report=0
  out=$("$TOLBRIKE_PLAN" "$report" "$length" "$count") ||
    status=$?
  case $status in
  0) PLAN=ok ;;
  1) return 0 ;;
  *)
    echo "tolbrike-plan $report $length $count failed (status $status)" >&2
    exit 1
    ;;
  esac
  while read -r name value; do
    case $name in
    mem_recs) MEM=$value ;;
    recs_blk) PER_BLOCK=$value ;;
    blocks) BLOCKS=$value ;;
    passes) PASSES=$value ;;
    merge_steps) STEPS=$value ;;
    last_run) LAST_RUN=$value ;;
    kept_passes) KEPT=$value ;;
    written_runs) WRITTEN=" $value " ;;
    esac
  done <<<"$out"
}

# dos_path PATH: PATH with backslashes, as a DOS user would type it.
dos_path() {
  echo "${1//\//\\}"
}

# ---- The invariant of a sort that failed or was stopped ----

# run_files DIR: the names of the run files in DIR, in order, on one line.
run_files() {
  find "$1" -maxdepth 1 -regextype posix-extended -regex '.*/TOLBRIKE\.[0-9]+' -printf '%f\n' |
    sort | tr '\n' ' ' | sed 's/ $//'
}

# sorted_copy LENGTH SORTED INPUT: quietly true when SORTED holds the
# records of INPUT, whole records of LENGTH bytes, in order.
sorted_copy() {
  [ -f "$2" ] && "$TOLBRIKE_CHECK" -L"$1" "$2" "$3" >/dev/null 2>&1
}

# records_safe LENGTH INPUT TARGET KEPT_INPUT [KEPT_TARGET]: the promise
# a sort keeps however it ends: the input's records stand whole under a
# name the user gave. Sorted in place, the input's name holds the input as
# it was or its records sorted. Onto a separate target, the input is as it
# was, and the target is the old one byte for byte or the records sorted;
# a target that existed (KEPT_TARGET given) is never gone. A run file alone
# does not count: the user did not name it. INPUT and TARGET are host
# paths; for a sort in place they are the same.
records_safe() {
  local length=$1 input=$2 target=$3 kept_input=$4 kept_target=${5:-}
  if [ "$target" = "$input" ]; then
    if ! cmp -s "$input" "$kept_input" && ! sorted_copy "$length" "$input" "$kept_input"; then
      echo "$CASE: $input holds neither the input as it was nor its records sorted" >&2
      return 1
    fi
    return 0
  fi
  if ! cmp -s "$input" "$kept_input"; then
    echo "$CASE: the input $input was changed" >&2
    return 1
  fi
  if [ -e "$target" ]; then
    if ! sorted_copy "$length" "$target" "$kept_input" &&
      ! { [ -n "$kept_target" ] && cmp -s "$target" "$kept_target"; }; then
      echo "$CASE: $target is neither the old target nor the sorted records" >&2
      return 1
    fi
  elif [ -n "$kept_target" ]; then
    echo "$CASE: the target $target is gone" >&2
    return 1
  fi
}
