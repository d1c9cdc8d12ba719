#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests the run account (TOLBRIKE_REPORT): one line of JSON at the end of
# every run, success or failure, with the figures the plan gives
# (tolbrike-plan, for the forced memory of tolbrike-freemem), the status
# and the stdout message; on standard error for "-"; written under -S; a
# file that cannot be written changes no status and is named once on
# standard error. With tolbrike-cluster built, the same for a job of three
# ranks, whose shares add up to the input.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
need_strace
PY=/usr/bin/python3

# inject HOW FILE COMMAND...: COMMAND under strace, the fault HOW injected
# into the calls on FILE.
inject() {
  local how=$1 file=$2
  shift 2
  strace -f -qq -o "$OUTS/$CASE.trace" -e trace="${how%%:*}" -e inject="$how" -P "$file" -P "$PWD/$file" "$@"
}

# planned F LENGTH COUNT: the plan's passes, merge steps and levels, as
# tolbrike-plan gives them, into P_PASSES, P_STEPS and P_LEVELS, and the
# runs a sort of a mapped input writes, keeping the others in memory, into
# P_WRITTEN.
planned() {
  eval "$("$TOLBRIKE_PLAN" "$@" | awk '$1 == "passes" { print "P_PASSES=" $2 }
    $1 == "merge_steps" { print "P_STEPS=" $2 } $1 == "levels" { print "P_LEVELS=" $2 }
    $1 == "written_runs" { print "P_WRITTEN=" NF - 1 }')"
}

# account FILE [LINES] FIELD=VALUE...: FILE holds LINES lines (1 unless a
# number comes first), each a valid JSON object by python3 -m json.tool,
# with every field of the account; the last one has each FIELD equal to
# the JSON VALUE.
account() {
  local file=$1 lines=1 line
  shift
  if [[ "${1:-}" =~ ^[0-9]+$ ]]; then lines=$1; shift; fi
  [ -f "$file" ] || { echo "$CASE: no account in $file" >&2; return 1; }
  [ "$(wc -l <"$file")" -eq "$lines" ] || { echo "$CASE: $(wc -l <"$file") lines in $file" >&2; return 1; }
  while IFS= read -r line; do
    printf '%s\n' "$line" | "$PY" -m json.tool >/dev/null || { echo "$CASE: not JSON: $line" >&2; return 1; }
  done <"$file"
  tail -n 1 "$file" | "$PY" -c '
import json, sys
got = json.loads(sys.stdin.read())
need = ["program", "status", "signal", "message", "records", "bytes", "record_length", "passes",
        "runs_written", "merge_steps", "merge_levels", "threads", "input", "planned_memory_bytes",
        "peak_memory_bytes", "peak_own_memory_bytes", "seconds"]
bad = [k for k in need if k not in got]
bad += ["seconds." + k for k in ["total"] if k not in got.get("seconds", {})]
for pair in sys.argv[2:]:
    key, value = pair.split("=", 1)
    if json.dumps(got.get(key, "(missing)")) != json.dumps(json.loads(value)):
        bad.append("%s is %s, not %s" % (key, json.dumps(got.get(key, "(missing)")), value))
if bad:
    sys.exit(sys.argv[1] + ": " + "; ".join(bad))
' "$CASE" "$@" || { echo "$CASE: $(tail -n 1 "$file")" >&2; return 1; }
}

# The plans of the cases: 600 records of 100 bytes in one pass, and in
# seven passes and six merge steps over three levels (lib.sh).
planned "$ONE" 100 $P7_RECORDS
ONE_PASS="passes=$P_PASSES merge_steps=$P_STEPS merge_levels=$P_LEVELS runs_written=$((P_PASSES + P_STEPS))"
planned "$P7" 100 $P7_RECORDS
P7_PASSES="passes=$P_PASSES merge_steps=$P_STEPS merge_levels=$P_LEVELS runs_written=$((P_PASSES + P_STEPS))"
# Mapped, the first passes keep their runs in memory: fewer runs written.
P7_MAPPED="passes=$P_PASSES merge_steps=$P_STEPS merge_levels=$P_LEVELS runs_written=$P_WRITTEN"
INPUT="records=$P7_RECORDS bytes=$((P7_RECORDS * 100)) record_length=100"
SORT_FAILED="Could not write data to temporary sort files.  Aborting sort.
"
# The messages as the account gives them, JSON strings.
SORT_FAILED_JSON='"Could not write data to temporary sort files.  Aborting sort.\n"'
GREW_JSON='"Input file data.bin grew while it was sorted.\n"'
NO_INPUT_JSON='"Cannot open input file.\n"'
SETUP='records data.bin 100 $P7_RECORDS'
# The cases that act on the runs of the passes have every pass write its
# run, which a mapped input's first passes keep in memory where they can.
KEEP_NONE="env TOLBRIKE_KEEP_RUNS=0"
# Each case's account goes to r.json in its own directory.
export TOLBRIKE_REPORT=r.json

# id | setup | wrapper | command | status | stdout | after
# a sort of one pass: its figures, mapped, no message
row A01 "$SETUP" '$FM $ONE -fdata.bin -l100 -tout.bin' 0 "" \
  'account r.json program=\"tolbrike\" status=0 signal=null message=null $INPUT $ONE_PASS input=\"mapped\" &&
   in_order 100 "" OUT.BIN data.bin'
# seven passes and a merge of three levels, the records read, not mapped
row A02 "$SETUP" 'env TOLBRIKE_MAP=0 $FM $P7 -fdata.bin -l100' 0 "" \
  'account r.json status=0 $INPUT $P7_PASSES input=\"read\" && in_order 100 "" data.bin "$(kept data.bin)"'
# a write of the third pass fails: status 4 and its message, two runs whole
# (every pass writes its run)
case_run A03 "$SETUP" 'inject write:error=ENOSPC:when=1 TOLBRIKE.002' '$KEEP_NONE $FM $P7 -fdata.bin -l100' 4 "$SORT_FAILED" \
  'account r.json status=4 "message=$SORT_FAILED_JSON" $INPUT passes=7 runs_written=2 merge_steps=0'
# the input grows as run 0 is made: status 5 and its message, no runs left
case_run A04 "$SETUP" "paused TOLBRIKE.000 'head -c 100 \"\$(kept data.bin)\" >>data.bin'" \
  '$KEEP_NONE $FM $P7 -fdata.bin -l100 -tout.bin' 5 "Input file data.bin grew while it was sorted.
" 'account r.json status=5 "message=$GREW_JSON" $INPUT && no_runs'
# the input cannot be opened: status 3, nothing measured
row A05 '' '$TB -fmissing.bin -l100' 3 "Cannot open input file.
" 'account r.json status=3 "message=$NO_INPUT_JSON" records=null bytes=null passes=null'
# The sort's own memory under a data limit of 40 MB, sorting a mapped input
# of 60 MB: peak_memory_bytes counts the input's pages it touched, past
# the limit; peak_own_memory_bytes, the anonymous memory alone, stays
# under it. A sanitizer's shadow memory admits no data limit.
own_memory_within() {
  "$PY" -c '
import json, sys
a = json.loads(open("r.json").read().splitlines()[-1])
own, peak, limit = a["peak_own_memory_bytes"], a["peak_memory_bytes"], int(sys.argv[1]) * 1024
sys.exit(0 if a["input"] == "mapped" and 0 < own < limit < peak else "own %s peak %s limit %s" % (own, peak, limit))
' "$1"
}
if [ -z "${TOLBRIKE_SANITIZED:-}" ]; then
  row A36 'records data.bin 100 600000' \
    'bash -c "ulimit -d 40000 && exec \"\$@\"" _ $TB -fdata.bin -l100 -tout.bin' 0 "" \
    'own_memory_within 40000 && in_order 100 "" OUT.BIN data.bin'
fi
# a stop signal: 128 + 15, the signal, what was known, no message
case_run A06 "$SETUP" 'sent SIGTERM openat TOLBRIKE.003' '$KEEP_NONE $FM $P7 -fdata.bin -l100' 143 "" \
  'account r.json status=143 signal=15 message=null $INPUT passes=7 runs_written=3 && no_runs'
# a command line refused: status 1 after the usage screen
row A07 '' '$TB -fdata.bin' 1 "Both file name and length are required for TOLBRIKE.
$USAGE" 'account r.json status=1 records=null'
# -S silences the messages, not the account, which keeps the message
case_run A08 "$SETUP" 'inject write:error=ENOSPC:when=1 TOLBRIKE.002' '$KEEP_NONE $FM $P7 -fdata.bin -l100 -s' 4 "" \
  'account r.json status=4 "message=$SORT_FAILED_JSON"'
# two sorts append to one log, a line each
row A09 "$SETUP"' && $FM $P7 -fdata.bin -l100' '$FM $P7 -fdata.bin -l100' 0 "" 'account r.json 2 status=0 $P7_MAPPED'
# "-": the account is standard error's last line, standard output the same
row A10 "$SETUP" 'env TOLBRIKE_REPORT=- $FM $P7 -fdata.bin -l100 -tout.bin' 0 "" \
  'tail -n 1 "$OUTS/A10.err" >r.json && account r.json status=0 $P7_MAPPED'
# a FILE that cannot be written: the status stands, one line on stderr
for bad in "A11 nodir/r.json No such file or directory" "A12 /dev/full No space left on device"; do
  read -r id file reason <<<"$bad"
  row "$id" "$SETUP" "env TOLBRIKE_REPORT=$file \$FM \$P7 -fdata.bin -l100" 0 "" \
    "[ \"\$(cat \$OUTS/$id.err)\" = 'tolbrike: $file: $reason' ] && in_order 100 '' data.bin \"\$(kept data.bin)\""
done
# and a failed sort keeps its own status, after its own reason
row A13 '' 'env TOLBRIKE_REPORT=nodir/r.json $TB -fmissing.bin -l100' 3 "Cannot open input file.
" '[ "$(cat "$OUTS/A13.err")" = "tolbrike: MISSING.BIN: No such file or directory
tolbrike: nodir/r.json: No such file or directory" ]'
# a message naming a file whose name is not UTF-8 and holds a quote is
# still a JSON string: the name shown as $'...', its stray byte escaped
# as \xff, the quote and the backslash escaped in JSON
QNAME=$'Q"\xff'
QNAME_JSON="\"Input file \$'Q\\\"\\\\xff' is not a regular file.\\n\""
row A14 'mkdir "$QNAME"' '$TB -f"$QNAME" -l100' 3 ANY 'account r.json status=3 "message=$QNAME_JSON"'
# a message of a thousand bytes none of which is UTF-8, each six bytes in
# the object, still fits it
ODD=$(printf '\xff%.0s' {1..250})
row A15 'mkdir -p "$ODD/$ODD/$ODD/$ODD"' '$TB -f"$ODD/$ODD/$ODD/$ODD" -l100' 3 ANY \
  'account r.json status=3 && ! grep -q "r.json" "$OUTS/A15.err"'
# threads that cannot be started: the account counts those that ran
row A16 'records data.bin 100 20000' \
  'env TOLBRIKE_THREADS=4 strace -f -qq -o /dev/null -e trace=clone,clone3 -e inject=clone,clone3:error=EAGAIN \
   $FM 300000 -fdata.bin -l100 -tout.bin' 0 "" 'account r.json status=0 threads=1 && in_order 100 "" OUT.BIN data.bin'

# A named pipe nobody reads fails at once, and the sort ends as it would
# have, its status its own; one a reader reads gets the line; a stop
# signal's account into a pipe nobody reads does not hold the process
# either. Guards against a sort that never ends, its stop signals held,
# and its lock kept from every later sort in the merge directory.
row A30 "$SETUP && mkfifo pipe" 'env TOLBRIKE_REPORT=pipe timeout 20 $FM $P7 -fdata.bin -l100' 0 "" \
  '[ "$(cat $OUTS/A30.err)" = "tolbrike: pipe: No such device or address" ] && in_order 100 "" data.bin "$(kept data.bin)"'
row A31 "$SETUP && mkfifo pipe && { cat pipe >got.json & }" 'env TOLBRIKE_REPORT=pipe timeout 20 $FM $P7 -fdata.bin -l100' \
  0 "" 'wait; account got.json status=0 $P7_MAPPED'
case_run A32 "$SETUP && mkfifo pipe" 'sent SIGTERM openat TOLBRIKE.003' \
  'env TOLBRIKE_REPORT=pipe timeout 20 $KEEP_NONE $FM $P7 -fdata.bin -l100' 143 "" 'no_runs'
# In a directory every user may write whose sticky bit keeps their files
# apart, a link or a file another user put there is not trusted with the
# account, whatever fs.protected_symlinks and fs.protected_regular say:
# root's sort does not append its line to the file a planted link names,
# nor to another user's file. The status stays the sort's.
if [ "$(id -u)" = 0 ]; then
  PLANTED='mkdir -m 1777 shared && echo old >victim && setpriv --reuid=nobody --regid=nogroup --clear-groups'
  row A33 "$SETUP && $PLANTED ln -s ../victim shared/r.json" 'env TOLBRIKE_REPORT=shared/r.json $FM $P7 -fdata.bin -l100' \
    0 "" '[ "$(cat $OUTS/A33.err)" = "tolbrike: shared/r.json: Permission denied" ] && [ "$(cat victim)" = old ]'
  row A34 "$SETUP && $PLANTED sh -c 'echo theirs >shared/r.json'" \
    'env TOLBRIKE_REPORT=shared/r.json $FM $P7 -fdata.bin -l100' 0 "" \
    '[ "$(cat $OUTS/A34.err)" = "tolbrike: shared/r.json: Permission denied" ] && [ "$(cat shared/r.json)" = theirs ]'
  # the caller's own file there, and a new one, take the line
  row A35 "$SETUP && mkdir -m 1777 shared && : >shared/r.json" 'env TOLBRIKE_REPORT=shared/r.json $FM $P7 -fdata.bin -l100' \
    0 "" 'account shared/r.json status=0'
fi

# waiting_stopped DIR COMMAND...: COMMAND, started while another process
# holds the lock of the merge directory DIR, gets SIGTERM as it waits for
# it (once it has the directory open).
waiting_stopped() {
  local dir=$1 holder sorter
  shift
  # The holder has the lock before the sort starts, on a loaded machine
  # too; a sort that ended all the same ends the wait.
  flock "$dir" sh -c ': >"$1"; sleep 60' sh "$OUTS/$CASE.held" &
  holder=$!
  until [ -e "$OUTS/$CASE.held" ]; do sleep 0.05; done
  "$@" &
  sorter=$!
  until ls -l "/proc/$sorter/fd" 2>/dev/null | grep -q "/$dir\$"; do
    kill -0 "$sorter" 2>/dev/null || break
    sleep 0.05
  done
  kill -TERM "$sorter"
  wait "$sorter" && status=0 || status=$?
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null || true
  return "$status"
}
# a stop signal while the sort waits for the merge directory's lock
case_run A17 "$SETUP && mkdir m" 'waiting_stopped m' '$FM $P7 -fdata.bin -l100 -mm' 143 "" \
  'account r.json status=143 signal=15 && [ ! -e m/TOLBRIKE.000 ]'

# tolbrike-cluster: three ranks, each sorting in several passes; rank 0
# alone writes (one line, though all three share the directory), and the
# shares add up to the job's records.
if [ -n "${TOLBRIKE_CLUSTER:-}" ]; then
  . "$HERE/cluster_lib.sh"
  MPI=(mpirun --oversubscribe -np 3 -x TOLBRIKE_REPORT)
  REPORT=$("$TOLBRIKE_PLAN" --report-for 28 324)
  # ranks_in FILE RANKS: the account has a share of each of RANKS ranks.
  ranks_in() {
    "$PY" -c 'import json, sys; sys.exit(len(json.load(open(sys.argv[1]))["ranks"]) != int(sys.argv[2]))' "$1" "$2" ||
      { echo "$CASE: not $2 ranks in $1" >&2; return 1; }
  }
  # shares_add_up FILE RANKS: the ranks' shares, read and received, add up
  # to the records and bytes of the job.
  shares_add_up() {
    "$PY" -c '
import json, sys
a = json.load(open(sys.argv[1]))
r = a["ranks"]
ok = len(r) == int(sys.argv[2]) and [s["rank"] for s in r] == list(range(len(r)))
ok = ok and sum(s["records_read"] for s in r) == a["records"] == sum(s["records_received"] for s in r)
ok = ok and sum(s["bytes_received"] for s in r) == a["bytes"]
ok = ok and all(set(s["seconds"]) == {"read", "sample", "exchange", "sort", "write"} for s in r)
sys.exit(0 if ok else "shares do not add up: " + json.dumps(a))
' "$1" "$2"
  }
  row C01 'records data.bin 20 3000' '${MPI[@]} $CLF $REPORT -fdata.bin -l20 -tout.bin' 0 "" \
    'account r.json program=\"tolbrike-cluster\" status=0 records=3000 bytes=60000 record_length=20 &&
     shares_add_up r.json 3 && nothing_left'
  # with the machine's memory each rank sorts its records where they
  # landed, in memory: one pass a rank, no run written
  row C04 'records data.bin 20 3000' '${MPI[@]} $CL -fdata.bin -l20 -tout.bin' 0 "" \
    'account r.json status=0 records=3000 passes=3 runs_written=0 merge_steps=0 merge_levels=0 &&
     shares_add_up r.json 3 && nothing_left'
  # the input missing: the ranks agree on 3, and rank 0 has their shares
  row C02 '' '${MPI[@]} $CL -fmissing.bin -l20' 3 "Cannot open input file.
" 'account r.json status=3 "message=$NO_INPUT_JSON" && ranks_in r.json 3'
  # a write of rank 2's sort fails (with the twin's small memory, which
  # has the ranks sort in runs): the account has rank 2's message
  cat >"$SCRATCH/rank2-full" <<'EOF'
#!/usr/bin/env bash
if [ "$OMPI_COMM_WORLD_RANK" = 2 ]; then
  exec strace -f -qq -o /dev/null -e trace=write,pwrite64,writev -e inject=write,pwrite64,writev:error=ENOSPC \
    -P "$PWD/TOLBRIKE-R2/TOLBRIKE.000" "$@"
fi
exec "$@"
EOF
  chmod +x "$SCRATCH/rank2-full"
  row C03 'records data.bin 20 3000' '${MPI[@]} $SCRATCH/rank2-full $CLF $REPORT -fdata.bin -l20 -tout.bin' 4 "$SORT_FAILED" \
    'account r.json status=4 "message=$SORT_FAILED_JSON" && ranks_in r.json 3'
fi

finish
