# SPDX-License-Identifier: MIT
# bench/lib/limits.sh: the sort past memory, --limits. For each size, case
# and fraction of the input (1/2, 1/8 and 1/64 by default), tolbrike is
# timed with that much memory given three ways: a free-memory report
# through build/tolbrike-freemem, a data limit (ulimit -d), and a memory
# cgroup of that limit (v1 or v2, as the machine has; as root only), its
# input dropped from the page cache first, as a file not read for a while
# would be. Beside them: GNU sort with a buffer of the same size (-S), and
# cp with the output flushed, cached and not (cpsync, cpsync-cold), the
# floor of a sort that flushes its result. Each tolbrike run's account
# (TOLBRIKE_REPORT) gives the passes, the runs it wrote and the threads
# it sorted on, which the table shows.

# The rows of the mode, each between blanks.
LIMIT_ROWS=" freemem ulimit cgroup sort cpsync cpsync-cold "

# The cgroup of the cgroup rows, made once, or empty where none can be
# made; CGROUP_LIMIT names the file that takes its limit.
CGROUP="" CGROUP_LIMIT=""
make_bench_cgroup() {
  [ "$(id -u)" -eq 0 ] || { note "not root: the cgroup rows are left out"; return 0; }
  if [ -d /sys/fs/cgroup/memory ] && [ -w /sys/fs/cgroup/memory ]; then
    CGROUP=/sys/fs/cgroup/memory/tolbrike-bench.$$ CGROUP_LIMIT=memory.limit_in_bytes
  elif grep -qw memory /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
    grep -qw memory /sys/fs/cgroup/cgroup.subtree_control || echo +memory >/sys/fs/cgroup/cgroup.subtree_control
    CGROUP=/sys/fs/cgroup/tolbrike-bench.$$ CGROUP_LIMIT=memory.max
  else
    note "no memory cgroup can be made here: the cgroup rows are left out"
    return 0
  fi
  mkdir "$CGROUP"
  trap 'rmdir "$CGROUP" 2>/dev/null || true' EXIT
}

# The command of row $1 with memory $2 bytes, case $3, input $4: sets CMD
# (empty where the row cannot run here).
limit_command() {
  local row=$1 memory=$2 name=$3 in=$4 keys
  read -ra keys <<<"${T_KEYS[$name]}"
  local sort_cmd=("$build/tolbrike" "-F$in" "-L$RECORD" "-T$OUT" "-M$TMP" "${keys[@]}")
  case $row in
  freemem)
    CMD=(env "TOLBRIKE_REPORT=$work/LOG/account.json" "$build/tolbrike-freemem" "$memory" "${sort_cmd[@]:1}") ;;
  ulimit)
    CMD=(env "TOLBRIKE_REPORT=$work/LOG/account.json" bash -c 'ulimit -d "$0" && exec "$@"' $((memory / 1024))
      "${sort_cmd[@]}") ;;
  cgroup)
    CMD=()
    [ -n "$CGROUP" ] || return 0
    echo "$memory" >"$CGROUP/$CGROUP_LIMIT"
    CMD=(env "TOLBRIKE_REPORT=$work/LOG/account.json" bash -c 'dd if="$1" iflag=nocache count=0 status=none &&
      echo $$ >"$0/cgroup.procs" && shift && exec "$@"' "$CGROUP" "$in" "${sort_cmd[@]}") ;;
  sort)
    read -ra keys <<<"${S_KEYS[$name]}"
    CMD=(env LC_ALL=C TMPDIR="$TMP" sort "${keys[@]}" -S "$((memory / 1024))K" -o "$OUT" "$in") ;;
  cpsync)
    CMD=(sh -c 'cp --reflink=never "$1" "$2" && sync "$2"' sh "$in" "$OUT") ;;
  cpsync-cold)
    CMD=(sh -c 'dd if="$1" iflag=nocache count=0 status=none && cp --reflink=never "$1" "$2" && sync "$2"' sh
      "$in" "$OUT") ;;
  esac
}

# The passes, runs written and threads of the account of the run just
# timed, tab-separated; three empty fields where there is none.
account_figures() {
  local account=$work/LOG/account.json
  if [ -s "$account" ]; then
    tail -n 1 "$account" | awk '{
      match($0, /"passes":[0-9]+/); p = substr($0, RSTART + 9, RLENGTH - 9)
      match($0, /"runs_written":[0-9]+/); r = substr($0, RSTART + 15, RLENGTH - 15)
      match($0, /"threads":[0-9]+/); t = substr($0, RSTART + 10, RLENGTH - 10)
      printf "%s\t%s\t%s", p, r, t }'
  else
    printf '\t\t'
  fi
  rm -f "$account"
}

# time_limits RAW TXT: every row at every fraction of every size and case,
# interleaved, a row of RAW each run (mode, size, case, row, the fraction's
# divisor, run, then the times and checks of a --peers row, and the
# account's passes, runs written and threads).
time_limits() {
  local raw=$1 txt=$2 size bytes records kind file c rep row fraction memory log status
  make_bench_cgroup
  local shown="" f
  for f in "${fraction_list[@]}"; do shown+="${shown:+, }1/$f"; done
  echo "rows at $shown of the input; the cgroup rows' input dropped from the cache first" >>"$txt"
  for size in "${size_list[@]}"; do
    bytes=$(size_bytes "$size")
    records=$((bytes / RECORD))
    for kind in $INPUT_KINDS; do
      local todo=()
      for c in "${case_list[@]}"; do [ "${DATA[$c]}" = "$kind" ] && todo+=("$c"); done
      [ ${#todo[@]} -gt 0 ] || continue
      file=$work/INPUT-$size-$kind.DAT
      if [ -f "$file" ]; then need_space $((3 * bytes)); else need_space $((4 * bytes)); fi
      make_input "$kind" "$records" "$file"
      for c in "${todo[@]}"; do
        for rep in $(seq 1 "$runs"); do
          for fraction in "${fraction_list[@]}"; do
            memory=$((bytes / fraction))
            for row in $LIMIT_ROWS; do
              # The copies take no memory to speak of: once a run.
              [[ $row != cpsync* ]] || [ "$fraction" = "${fraction_list[0]}" ] || continue
              limit_command "$row" "$memory" "$c" "$file"
              [ ${#CMD[@]} -gt 0 ] || continue
              log=$work/LOG/limits-$size-$c-$row-$fraction-$rep.log
              rm -f "$work/LOG/account.json"
              note "$size $c $row 1/$fraction run $rep"
              timed "$log" "${CMD[@]}"
              # Too little memory for any plan is refused before anything
              # is written, as it must be: no failure of the run.
              if [ "$T_STATUS" -eq 2 ] && grep -q '^Not enough free memory' "$log" && [ ! -e "$OUT" ]; then
                status=refused
              elif check_output "$row" "$c" "$file" "$log"; then
                status=ok
              else
                status=FAIL FAILED=1
                note "  FAILED: see $log"
              fi
              printf 'limits\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$size" "$c" "$row" "$fraction" \
                "$rep" "$T_WALL" "$T_USER" "$T_SYS" "$T_RSS" "$T_STATUS" "$status" "$(account_figures)" >>"$raw"
              rm -rf "$OUT" "$TMP"
            done
          done
        done
      done
      drop_input "$file"
    done
  done
}

# limits_table RAW: per size, case, fraction and row, the good runs of the
# tries ("refused" where every try was refused for want of memory, as the
# program must refuse a plan that cannot work), the median wall time with
# the fastest and the slowest, the median
# over cpsync's of the same size and case (cpsync-cold's for the cgroup
# rows, whose input is not cached), and the passes, runs written and
# threads of tolbrike's last good run.
limits_table() {
  awk -F'\t' '
  function median(list,    a, m, i, j, t) {
    m = split(list, a, " ")
    for (i = 2; i <= m; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]; a[j + 1] = t }
    lo = a[1] + 0; hi = a[m] + 0
    return m % 2 ? a[(m + 1) / 2] + 0 : (a[m / 2] + a[m / 2 + 1]) / 2
  }
  $1 == "limits" {
    g = $2 SUBSEP $3 SUBSEP $5 SUBSEP $4
    if (!(g in tries)) { order[++n] = g; gs[g] = $2; gc[g] = $3; gf[g] = $5; gr[g] = $4 }
    tries[g]++
    if ($12 == "refused") refused[g]++
    if ($12 == "ok") { good[g]++; wall[g] = wall[g] " " $7; passes[g] = $13; runs[g] = $14; threads[g] = $15 }
  }
  END {
    print "| size | case | memory | row | ok | wall_s | wall_min | wall_max | /cpsync | passes | runs_written | threads |"
    print "|:-----|:-----|-------:|:----|---:|-------:|---------:|---------:|--------:|-------:|-------------:|--------:|"
    for (i = 1; i <= n; i++) {
      g = order[i]
      floor_row = gr[g] == "cgroup" ? "cpsync-cold" : "cpsync"
      f = gs[g] SUBSEP gc[g] SUBSEP 2 SUBSEP floor_row
      for (k in gf) if (gs[k] == gs[g] && gc[k] == gc[g] && gr[k] == floor_row) f = k
      base = good[f] ? median(wall[f]) : 0
      if (!good[g]) {
        printf "| %s | %s | 1/%s | %s | 0/%d | %s | | | | | | |\n", gs[g], gc[g], gf[g], gr[g], tries[g],
          refused[g] == tries[g] ? "refused" : "FAIL"
        continue
      }
      w = median(wall[g])
      ratio = base > 0 ? sprintf("%.2f", w / base) : "-"
      memory = gr[g] ~ /^cpsync/ ? "-" : "1/" gf[g]
      printf "| %s | %s | %s | %s | %d/%d | %.2f | %.2f | %.2f | %s | %s | %s | %s |\n", gs[g], gc[g], memory, gr[g],
        good[g], tries[g], w, lo, hi, ratio, passes[g], runs[g], threads[g]
    }
  }' "$1"
}
