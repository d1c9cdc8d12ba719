# SPDX-License-Identifier: MIT
# bench/lib/timing.sh: the timed runs of --peers and --sweep. It runs each
# program under GNU time, checks its output, and writes a row of raw times
# for every run.

# ---- One timed run ----

# The output and the temporary directory of the run in hand, both in the
# work directory, and whether any run has failed, which the harness's status
# tells at its end.
OUT="" TMP="" FAILED=0

# Runs "$@" under GNU time after a fresh temporary directory and a sync;
# the messages go to log $1. Sets T_STATUS and T_WALL T_USER T_SYS (seconds)
# and T_RSS (peak resident kilobytes).
timed() {
  local log=$1 times=$work/LOG/time.txt
  shift
  rm -rf "$TMP" "$OUT"
  mkdir -p "$TMP"
  sync
  T_STATUS=0
  /usr/bin/time -f '%e %U %S %M' -o "$times" "$@" >"$log" 2>&1 || T_STATUS=$?
  # On a failure GNU time puts a line about the status before the figures.
  read -r T_WALL T_USER T_SYS T_RSS < <(tail -n 1 "$times")
}

# The figures of the last line tolbrike-cluster's rank 0 wrote in log $1,
# as TOLBRIKE_PROGRESS=1 asks:
#   tolbrike-cluster: 1000000 records on 4 ranks: read 0.02 s, sample 0.04 s,
#   exchange 0.08 s, sort 0.03 s, write 0.07 s; balance 1.007 (largest rank
#   251857 records, mean 250000)
# Sets PHASES to the balance and four phase times (the reading of the
# shares is left to the line itself), tab-separated, or to five empty
# fields when the log holds no such line (a run that failed).
cluster_phases() {
  PHASES=$(awk '
    /^tolbrike-cluster: [0-9]+ records on [0-9]+ ranks: / {
      line = $0
      for (i = 1; i <= 5; i++) f[i] = ""
      n = split("sample exchange sort write balance", name, " ")
      for (i = 1; i <= n; i++)
        if (match(line, name[i] " [0-9.]+")) f[i] = substr(line, RSTART + length(name[i]) + 1, RLENGTH - length(name[i]) - 1)
    }
    END { printf "%s\t%s\t%s\t%s\t%s", f[5], f[1], f[2], f[3], f[4] }' "$1")
}

# Checks the output of program $1 in case $2 on input $3; appends the
# reason to log $4 and returns 1 when it is wrong. The whole-record case
# keeps its first correct output as REF.DAT, which every later one must
# equal byte for byte.
check_output() {
  local prog=$1 name=$2 in=$3 log=$4 keys
  if [ "$(stat -c '%s %i %y' "$in")" != "$INPUT_STAMP" ]; then
    echo "check: the input changed" >>"$log"
    FAILED=1
    die "program $prog changed the input $in; the rest of the runs would be wrong"
  fi
  [ "$T_STATUS" -eq 0 ] || { echo "check: exit status $T_STATUS" >>"$log"; return 1; }
  # The read of the input writes nothing.
  [ "$prog" != readin ] || return 0
  [ -f "$OUT" ] || { echo "check: no output" >>"$log"; return 1; }
  if [ "$prog" = cp ] || [ "$prog" = cpsync ] || [ "$prog" = cpsync-cold ]; then
    cmp "$OUT" "$in" >>"$log" 2>&1 || return 1
    return 0
  fi
  read -ra keys <<<"${T_KEYS[$name]}"
  "$build/tolbrike-check" "-L$RECORD" "${keys[@]}" "$OUT" "$in" >>"$log" 2>&1 || return 1
  if [ "$name" = whole ]; then
    if [ -f "$work/REF.DAT" ]; then
      cmp "$OUT" "$work/REF.DAT" >>"$log" 2>&1 || return 1
    else
      mv "$OUT" "$work/REF.DAT"
      echo "check: kept as the reference of the whole-record case" >>"$log"
    fi
  fi
  return 0
}

# ---- The runs of the modes ----

# time_peers RAW TXT: every program in every case of every size, interleaved,
# a row of RAW each run (the columns that raw_header, in bench/lib/tables.sh,
# names). The plan that tolbrike makes of each size with the memory free now
# goes to standard error and to TXT.
time_peers() {
  local raw=$1 txt=$2
  local size bytes records kind file c rep prog log status F
  for size in "${size_list[@]}"; do
    bytes=$(size_bytes "$size")
    records=$((bytes / RECORD))
    F=$(free_report_now)
    plan_of "$F" "$records"
    if [ -n "${P[refused]:-}" ]; then
      echo "$size: tolbrike refuses the plan with the memory free now (report $((F / 1000000)) MB): ${P[refused]}"
    else
      echo "$size: tolbrike plans about ${P[passes]} pass(es) of ${P[blocks]} blocks with the memory free now (report $((F / 1000000)) MB)"
    fi | tee -a "$txt" >&2
    for kind in $INPUT_KINDS; do
      local todo=()
      for c in "${case_list[@]}"; do [ "${DATA[$c]}" = "$kind" ] && todo+=("$c"); done
      [ ${#todo[@]} -gt 0 ] || continue
      file=$work/INPUT-$size-$kind.DAT
      # A cluster row's ranks hold their received records and their sorted
      # copy as well: two times the size more.
      if [ -f "$file" ]; then need_space $(((3 + 2 * cluster) * bytes)); else need_space $(((4 + 2 * cluster) * bytes)); fi
      make_input "$kind" "$records" "$file"
      for c in "${todo[@]}"; do
        rm -f "$work/REF.DAT"
        for rep in $(seq 1 "$runs"); do
          for prog in "${program_list[@]}"; do
            log=$work/LOG/$size-$c-$prog-$rep.log
            program_command "$prog" "$c" "$file"
            note "$size $c $prog run $rep"
            timed "$log" "${CMD[@]}"
            if check_output "$prog" "$c" "$file" "$log"; then status=ok; else status=FAIL FAILED=1; fi
            [ "$status" = ok ] || note "  FAILED: see $log"
            PHASES=$'\t\t\t\t'
            if [[ $prog == cluster* || $prog == nodes* ]]; then
              cluster_phases "$log"
              [ "${PHASES%%$'\t'*}" != "" ] || note "  no phase report of tolbrike-cluster in $log"
            fi
            printf 'peers\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$size" "$c" "$prog" "$rep" \
              "$T_WALL" "$T_USER" "$T_SYS" "$T_RSS" "$T_STATUS" "$status" "$(nproc)" "$PHASES" >>"$raw"
            rm -rf "$OUT" "$TMP"
          done
        done
        rm -f "$work/REF.DAT"
      done
      drop_input "$file"
    done
  done
}

# time_sweep RAW TXT: build/tolbrike-freemem on the sweep's input with
# free-memory reports from --sweep-from up by factors of 4 until one passes
# the input's size, a row of RAW each run; a line that names the sweep goes
# to TXT. A report whose plan cannot work must make the program refuse it.
time_sweep() {
  local raw=$1 txt=$2
  local bytes records file F rep log status keys fs=()
  bytes=$(size_bytes "$sweep_size")
  records=$((bytes / RECORD))
  F=$sweep_from
  while :; do
    fs+=("$F")
    [ "$F" -le "$bytes" ] || break
    F=$((F * 4))
  done
  echo "sweep of build/tolbrike-freemem F on $sweep_size ($records records), case $sweep_case (${T_KEYS[$sweep_case]:-whole records})" >>"$txt"
  file=$work/INPUT-$sweep_size-${DATA[$sweep_case]}.DAT
  # The whole-record case keeps a reference output as well.
  local room=$((3 * bytes))
  [ "$sweep_case" != whole ] || room=$((4 * bytes))
  [ ! -f "$file" ] || room=$((room - bytes))
  need_space "$room"
  make_input "${DATA[$sweep_case]}" "$records" "$file"
  read -ra keys <<<"${T_KEYS[$sweep_case]}"
  for rep in $(seq 1 "$runs"); do
    for F in "${fs[@]}"; do
      log=$work/LOG/sweep-$sweep_size-$F-$rep.log
      note "sweep $sweep_size F=$F run $rep"
      timed "$log" "$build/tolbrike-freemem" "$F" "-F$file" "-L$RECORD" "-T$OUT" "-M$TMP" "${keys[@]}"
      plan_of "$F" "$records"
      if [ -n "${P[refused]:-}" ]; then
        # The plan cannot work: the program must say so with status 2.
        if [ "$T_STATUS" -eq 2 ] && [ ! -e "$OUT" ]; then status=ok; else status=FAIL FAILED=1; fi
      elif check_output tolbrike "$sweep_case" "$file" "$log"; then
        status=ok
      else
        status=FAIL FAILED=1
      fi
      [ "$status" = ok ] || note "  FAILED: see $log"
      printf 'sweep\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$sweep_size" "$sweep_case" "$F" "$rep" \
        "$T_WALL" "$T_USER" "$T_SYS" "$T_RSS" "$T_STATUS" "$status" "$(nproc)" >>"$raw"
      rm -rf "$OUT" "$TMP"
    done
  done
  rm -f "$work/REF.DAT"
  drop_input "$file"
}
