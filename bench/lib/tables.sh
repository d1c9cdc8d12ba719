# SPDX-License-Identifier: MIT
# bench/lib/tables.sh: the tables of the benchmark. It names the columns of
# the raw times and makes the Markdown tables of --peers and --sweep from
# them, with the lines about the machine and the legends around the tables.

# Results. Progress goes to standard error; the tables go to standard output
# and to <work>/results/<mode>-<date>.txt, as Markdown tables that paste
# into the README. The raw times of every run go beside them, tab-separated
# with a header row naming the columns, to <work>/results/<mode>-<date>.tsv;
# each run's messages are under <work>/LOG. The wall/ours column is the
# program's median wall time over tolbrike's in the same size and case:
# above 1, tolbrike is faster.
#
# The cluster rows. tolbrike-cluster ends, with TOLBRIKE_PROGRESS=1, with
# one line on standard error: the slowest rank's seconds in each of its four
# phases (sample: choosing the splitters; exchange: sending each record to
# its rank; sort: each rank's sort of what it received; write: the slices
# into the result) and the balance, the largest rank's records over the
# mean (1 is even). The raw times carry them in five last columns (balance,
# sample_s, exchange_s, sort_s, write_s), empty for the other programs, and
# a second table under the first gives, per size, case and cluster row, the
# medians of the balance and of the phases, the largest balance of the runs,
# the median wall time, and against cluster1 in the same size and case the
# speed-up (T1/TN) and the efficiency of the ranks (T1/(N*TN)). The nodes
# rows (each rank a node of its own) are in that table too, with their
# median wall time over that of the cluster row of as many ranks beside.

# ---- The raw times ----

# The raw times, one row a run, under a header row that names the columns:
# the mode (peers or sweep), the size and the case, the program (for the
# sweep, the free-memory report in bytes), the run's number, wall, user and
# system seconds, the peak resident kilobytes, the exit status, ok or FAIL,
# and the CPUs the harness saw (nproc), which the thread plot needs; for
# --peers then the cluster rows' balance and their four phases' seconds,
# empty for the other programs.
raw_header() {
  if [ "$1" = limits ]; then
    printf 'mode\tsize\tcase\trow\tfraction\trun\twall_s\tuser_s\tsys_s\tmaxrss_KiB\tstatus\tok'
    printf '\tpasses\truns_written\tthreads\n'
  elif [ "$1" = peers ]; then
    printf 'mode\tsize\tcase\tprogram\trun\twall_s\tuser_s\tsys_s\tmaxrss_KiB\tstatus\tok\tcpus'
    printf '\tbalance\tsample_s\texchange_s\tsort_s\twrite_s\n'
  else
    printf 'mode\tsize\tcase\treport_bytes\trun\twall_s\tuser_s\tsys_s\tmaxrss_KiB\tstatus\tok\tcpus\n'
  fi
}

# The figures of the raw rows of one mode, by group (size, case, program or
# report), the groups in their first order: tries and good runs, and the
# lists of the good runs' figures. stats() gives the median of a list and
# leaves its least and greatest in lo and hi; mdrow() and mdsep() print a
# row and the rule under the header of a Markdown table whose columns have
# the widths w[], negative for a column aligned to the left. The plots
# (bench/lib/plots.sh) read the raw times through it as well.
STATS_AWK='
function stats(list,    a, m, i, j, t) {
  m = split(list, a, " ")
  for (i = 2; i <= m; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]; a[j + 1] = t }
  lo = a[1] + 0; hi = a[m] + 0
  return m % 2 ? a[(m + 1) / 2] + 0 : (a[m / 2] + a[m / 2 + 1]) / 2
}
FNR == 1 && $1 == "mode" { next }
$1 == mode {
  g = $2 SUBSEP $3 SUBSEP $4
  if (!(g in tries)) { order[++groups] = g; gsize[g] = $2; gcase[g] = $3; gprog[g] = $4 }
  tries[g]++
  if ($12 != "") cpus = $12
  if ($11 == "ok") { good[g]++; wall[g] = wall[g] " " $6; user[g] = user[g] " " $7; sys[g] = sys[g] " " $8; rss[g] = rss[g] " " $9 }
  if ($11 == "ok" && $13 != "") {
    phased[g]++; bal[g] = bal[g] " " $13
    for (k = 1; k <= 4; k++) phase[g, k] = phase[g, k] " " $(13 + k)
  }
}
function medians(g) {
  mu = stats(user[g]); ms = stats(sys[g]); mr = stats(rss[g]) / 1024
  mw = stats(wall[g]); wlo = lo; whi = hi
}
function mdrow(n, c, w,    i, line) {
  line = "|"
  for (i = 1; i <= n; i++) line = line " " sprintf("%" w[i] "s", c[i]) " |"
  print line
}
function mdsep(n, w,    i, k, a, dashes, line) {
  line = "|"
  for (i = 1; i <= n; i++) {
    a = w[i] < 0 ? -w[i] : w[i]
    dashes = ""
    for (k = 0; k < a; k++) dashes = dashes "-"
    line = line (w[i] < 0 ? ":" dashes "-|" : "-" dashes ":|")
  }
  print line
}
function size_words(s) {
  if (s ~ /[KkMmGg]$/) return substr(s, 1, length(s) - 1) " " toupper(substr(s, length(s))) "B"
  return s " bytes"
}'

# ---- The tables ----

# The table of the peers: per size, case and program, the good runs of the
# tries, the median wall time with the fastest and the slowest run, the
# medians of user and system time and of peak memory, and the median wall
# time over tolbrike's.
peers_table() {
  awk -F'\t' -v mode=peers "$STATS_AWK"'
  END {
    for (i = 1; i <= groups; i++) {
      g = order[i]
      if (gprog[g] == "tolbrike" && good[g]) ours[gsize[g], gcase[g]] = stats(wall[g])
      if (gprog[g] == "cpsync" && good[g]) floor[gsize[g], gcase[g]] = stats(wall[g])
    }
    n = split("size case program ok wall_s wall_min wall_max user_s sys_s maxrss_MiB wall/ours wall/cpsync", c, " ")
    split("-5 -5 -9 3 6 8 8 6 6 10 9 11", w, " ")
    mdrow(n, c, w); mdsep(n, w)
    for (i = 1; i <= groups; i++) {
      g = order[i]
      c[1] = gsize[g] "B"; c[2] = gcase[g]; c[3] = gprog[g]; c[4] = (good[g] + 0) "/" tries[g]
      if (!good[g]) {
        c[5] = "FAIL"
        for (k = 6; k <= n; k++) c[k] = ""
      } else {
        medians(g)
        o = ours[gsize[g], gcase[g]]
        c[5] = sprintf("%.2f", mw); c[6] = sprintf("%.2f", wlo); c[7] = sprintf("%.2f", whi)
        c[8] = sprintf("%.2f", mu); c[9] = sprintf("%.2f", ms); c[10] = sprintf("%.1f", mr)
        c[11] = (o > 0) ? sprintf("%.2f", mw / o) : "-"
        f = floor[gsize[g], gcase[g]]
        c[12] = (f > 0) ? sprintf("%.2f", mw / f) : "-"
      }
      mdrow(n, c, w)
    }
  }' "$1"
}

# The table of the cluster and nodes rows: per size, case and row, the
# good runs that reported their phases, the median balance and the
# largest, the median of each phase (the slowest rank's), the median wall
# time, and, against cluster1's median in the same size and case, the
# speed-up T1/TN and the efficiency T1/(N*TN); for a nodes row, its median
# over that of the cluster row of as many ranks (wall/clusterN). Prints
# nothing when no such row ran.
cluster_table() {
  awk -F'\t' -v mode=peers "$STATS_AWK"'
  function ranks_of(p) { sub(/^[a-z]+/, "", p); return p + 0 }
  END {
    for (i = 1; i <= groups; i++) {
      g = order[i]
      if (gprog[g] ~ /^cluster[0-9]+$/ && good[g]) same[gsize[g], gcase[g], ranks_of(gprog[g])] = stats(wall[g])
    }
    for (i = 1; i <= groups; i++) if (gprog[order[i]] ~ /^(cluster|nodes)[0-9]+$/) any = 1
    if (!any) exit
    n = split("size case program ranks ok balance bal_max sample_s exchange_s sort_s write_s wall_s T1/TN T1/(N*TN) wall/clusterN", c, " ")
    split("-5 -5 -8 5 3 7 7 8 10 6 7 6 5 9 13", w, " ")
    mdrow(n, c, w); mdsep(n, w)
    for (i = 1; i <= groups; i++) {
      g = order[i]
      if (gprog[g] !~ /^(cluster|nodes)[0-9]+$/) continue
      ranks = ranks_of(gprog[g])
      c[1] = gsize[g] "B"; c[2] = gcase[g]; c[3] = gprog[g]; c[4] = ranks; c[5] = (phased[g] + 0) "/" tries[g]
      for (k = 6; k <= n; k++) c[k] = ""
      if (!phased[g]) c[6] = good[g] ? "-" : "FAIL"
      else {
        c[6] = sprintf("%.3f", stats(bal[g])); c[7] = sprintf("%.3f", hi)
        for (k = 1; k <= 4; k++) c[7 + k] = sprintf("%.2f", stats(phase[g, k]))
      }
      if (good[g]) {
        mw = stats(wall[g]); c[12] = sprintf("%.2f", mw)
        t1 = same[gsize[g], gcase[g], 1]
        if (t1 > 0 && mw > 0) { c[13] = sprintf("%.2f", t1 / mw); c[14] = sprintf("%.2f", t1 / (ranks * mw)) }
        else c[13] = c[14] = "-"
        tn = same[gsize[g], gcase[g], ranks]
        c[15] = gprog[g] ~ /^nodes/ && tn > 0 ? sprintf("%.2f", mw / tn) : "-"
      }
      mdrow(n, c, w)
    }
  }' "$1"
}

# $2 is the number of records of the sweep's file. The plan of each report
# comes from tolbrike-plan, one tab-separated line a report in
# LOG/sweep-plans.tsv: F, then "refused" and the program's message, or the
# plan's figures. A refused plan has no figures in the table; a line under
# it gives the program's message.
sweep_table() {
  local plans=$work/LOG/sweep-plans.tsv F
  : >"$plans"
  for F in $(awk -F'\t' '$1 == "sweep" { print $4 }' "$1" | sort -nu); do
    plan_of "$F" "$2"
    if [ -n "${P[refused]:-}" ]; then
      printf '%s\trefused\t%s\n' "$F" "${P[refused]}" >>"$plans"
    else
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$F" "${P[recs_blk]}" "${P[blocks]}" \
        "${P[passes]}" "${P[mem_recs]}" "${P[fan_in]}" "${P[merge_steps]}" "${P[levels]}" \
        "${P[rewrites]}" >>"$plans"
    fi
  done
  awk -F'\t' -v mode=sweep 'FNR == NR { plan[$1] = $0; next }'"$STATS_AWK"'
  END {
    n = split("F_bytes F_MiB recs_blk blocks passes mem_recs fan_in steps levels rewr ok wall_s wall_min wall_max user_s sys_s maxrss_MiB", c, " ")
    split("11 8 8 6 6 9 6 5 6 5 3 6 8 8 6 6 10", w, " ")
    mdrow(n, c, w); mdsep(n, w)
    for (i = 1; i <= groups; i++) {
      g = order[i]; F = gprog[g] + 0; split(plan[gprog[g]], p, "\t")
      c[1] = sprintf("%.0f", F); c[2] = sprintf("%.2f", F / 1048576)
      if (p[2] == "refused") {
        for (k = 3; k <= 10; k++) c[k] = "-"
        refused[++nrefused] = "At F_bytes " c[1] " the program refuses the plan with status 2, as it must: " p[3]
      } else {
        for (k = 3; k <= 9; k++) c[k] = sprintf("%d", p[k - 1])
        c[10] = sprintf("%.2f", p[9])
      }
      c[11] = (good[g] + 0) "/" tries[g]
      if (!good[g]) {
        c[12] = "FAIL"
        for (k = 13; k <= n; k++) c[k] = ""
      } else {
        medians(g)
        c[12] = sprintf("%.2f", mw); c[13] = sprintf("%.2f", wlo); c[14] = sprintf("%.2f", whi)
        c[15] = sprintf("%.2f", mu); c[16] = sprintf("%.2f", ms); c[17] = sprintf("%.1f", mr)
      }
      mdrow(n, c, w)
    }
    if (nrefused) print ""
    for (i = 1; i <= nrefused; i++) print refused[i]
  }' "$plans" "$1"
}

# ---- The text around the tables ----

# The head of every mode's .txt: the date, the machine, the commit with the
# versions of the peers, and the load at the start.
describe_machine() {
  echo "tolbrike benchmark, $(date -u '+%Y-%m-%d %H:%M:%S UTC'), $(nproc) CPUs, $(awk '/^MemAvailable:/ { printf "%.1f GB", $2 / 1e6 }' /proc/meminfo) available"
  echo "commit $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)$( [ -n "$(git -C "$repo" status --porcelain -- src 2>/dev/null)" ] && echo ' (src/ changed since)'), $(sort --version | head -n 1), $(cobc --version 2>/dev/null | head -n 1)"
  echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg); $runs run(s) a program, medians, and the fastest and slowest wall time"
}

# The end of the .txt of --peers, from raw times $1: the table of the
# programs, the load at the end, the legend, and the cluster rows' table.
peers_summary() {
  echo
  peers_table "$1"
  echo
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "programs: tolbrike -T on every CPU; tolbrikeN = TOLBRIKE_THREADS=N; sort = LC_ALL=C GNU sort, defaults;"
  echo "sortall = --parallel=$(nproc) -S 50%; sort1 = --parallel=1; sort4 = --parallel=4; cobol = GnuCOBOL SORT;"
  echo "numpy = bench/npsort.py, a stable NumPy argsort of the key bytes; readin = cat of the cached input to /dev/null."
  echo "cp = cp --reflink=never; cpsync = cp and sync of the output, the floor (tolbrike flushes its result before it names it)."
  echo "clusterN = tolbrike-cluster under mpirun --oversubscribe --bind-to none -np N, the CPUs divided among the ranks."
  echo "nodesN = the same under tests/e2e/nodes-mpirun -np N: each rank a node of its own (its own /tmp, TCP only), on every CPU;"
  echo "its user_s, sys_s and maxrss_MiB miss much of the ranks': GNU time does not see all of them under this launcher."
  [ -z "${TOLBRIKE_THREADS:-}" ] ||
    echo "TOLBRIKE_THREADS=$TOLBRIKE_THREADS was set for the harness: tolbrike and each rank of tolbrike-cluster ran on that many threads."
  echo "wall_s: the median wall time; wall_min, wall_max: the fastest and the slowest run."
  echo "wall/ours: median wall time over tolbrike's in the same size and case (above 1: tolbrike is faster)."
  echo "wall/cpsync: median wall time over cpsync's in the same size and case (1 is the floor)."
  echo "maxrss_MiB: the peak resident memory; tolbrike's counts the pages of the input it maps, which are the page cache's, not its own."
  cluster_notes "$1"
}

# The table of the cluster rows of raw times $1 with its legend, when they
# hold any.
cluster_notes() {
  local table
  table=$(cluster_table "$1")
  [ -n "$table" ] || return 0
  echo
  echo "$table"
  echo
  echo "balance: the largest rank's records over the mean, the median of the runs (1 is even); bal_max: the largest."
  echo "sample_s, exchange_s, sort_s, write_s: the slowest rank's seconds in each phase, medians."
  echo "T1/TN: cluster1's median wall time over this row's; T1/(N*TN): that over the N ranks (1 is perfect scaling)."
  echo "wall/clusterN: a nodes row's median wall time over that of the cluster row of as many ranks (above 1: the share-nothing launch is slower)."
}

# The end of the .txt of --sweep, from raw times $1 of a file of $2 records:
# the table of the reports, the load at the end, and the legend.
sweep_summary() {
  echo
  sweep_table "$1" "$2"
  echo
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "plan from build/tolbrike-plan, the program's plan as the test model makes it: passes = runs;"
  echo "fan_in = the first merge step's runs; steps = merge steps; levels = merges the result went through;"
  echo "rewr = records the merge writes per input record (0 when one pass needs no merge);"
  echo "wall_s: the median wall time; wall_min, wall_max: the fastest and the slowest run."
}
