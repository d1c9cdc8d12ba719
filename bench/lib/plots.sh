# SPDX-License-Identifier: MIT
# bench/lib/plots.sh: the SVG plots of --peers, which gnuplot draws from the
# raw times. Their awk reads the raw times with the functions of the tables
# (STATS_AWK, in bench/lib/tables.sh).

# Plots. --peers draws two SVG plots of each size beside the tables, with
# gnuplot, and names them on standard error when it ends:
#   <work>/results/peers-<date>-<size>.svg          every program's median
#       wall time in each case, a bar each, from the fastest to the slowest
#       run marked on it
#   <work>/results/peers-<date>-threads-<size>.svg  the thread sweep: wall
#       time against tolbrike's threads (tolbrike1, 2, 4, 8, and tolbrike on
#       every CPU) in each case, with GNU sort's times as level lines
# The second is drawn only when the programs hold two thread counts or more.
# A time axis is logarithmic when the times on it differ by more than 10
# times. Each plot's gnuplot script, its data inline, is kept beside it
# (.gp), to be changed and drawn again by hand.

# The plots are gnuplot scripts that awk writes from the raw times, each
# with its data inline, kept beside its SVG (the same name, .gp) so that a
# plot can be changed and drawn again by hand: gnuplot <name>.gp.

# Colours: tolbrike's in blues, darker with more threads; tolbrike-cluster's
# in greens, darker with more ranks, and in teals with each rank a node of
# its own; GNU sort's in oranges; COBOL's purple; cp's greys. The cases each have one colour of their own in the thread
# plot.
PLOT_AWK='
function colour(p) {
  if (p == "tolbrike") return "#08306b"
  if (p == "tolbrike1") return "#c6dbef"
  if (p == "tolbrike2") return "#9ecae1"
  if (p == "tolbrike4") return "#6baed6"
  if (p == "tolbrike8") return "#2171b5"
  if (p == "sort") return "#f16913"
  if (p == "sortall") return "#a63603"
  if (p == "sort1") return "#fdae6b"
  if (p == "sort4") return "#fd8d3c"
  if (p == "cluster1") return "#c7e9c0"
  if (p == "cluster2") return "#a1d99b"
  if (p == "cluster4") return "#41ab5d"
  if (p == "cluster8") return "#006d2c"
  if (p == "nodes2") return "#80cdc1"
  if (p == "nodes4") return "#35978f"
  if (p == "nodes8") return "#01665e"
  if (p == "cobol") return "#807dba"
  if (p == "cp") return "#bdbdbd"
  if (p == "cpsync") return "#636363"
  if (p == "readin") return "#e0e0e0"
  if (p == "numpy") return "#e7298a"
  return "#000000"
}
function case_colour(c) {
  if (c == "whole") return "#1f77b4"
  if (c == "key") return "#d62728"
  if (c == "desc") return "#2ca02c"
  if (c == "multi") return "#9467bd"
  if (c == "equal") return "#ff7f0e"
  if (c == "three") return "#8c564b"
  if (c == "one") return "#e377c2"
  return "#000000"
}
function label(p) {
  if (p == "tolbrike") return "tolbrike, all " cpus " CPUs"
  if (p == "tolbrike1") return "tolbrike, 1 thread"
  if (p ~ /^tolbrike[0-9]+$/) return "tolbrike, " substr(p, 9) " threads"
  if (p == "sort") return "GNU sort (its defaults)"
  if (p == "sortall") return "GNU sort --parallel=" cpus " -S 50%"
  if (p == "sort1") return "GNU sort --parallel=1"
  if (p == "sort4") return "GNU sort --parallel=4"
  if (p == "cluster1") return "tolbrike-cluster, 1 rank"
  if (p ~ /^cluster[0-9]+$/) return "tolbrike-cluster, " substr(p, 8) " ranks"
  if (p ~ /^nodes[0-9]+$/) return "tolbrike-cluster, " substr(p, 6) " nodes (TCP)"
  if (p == "cobol") return "GnuCOBOL SORT"
  if (p == "cp") return "cp"
  if (p == "cpsync") return "cp + sync (the floor)"
  if (p == "readin") return "read of the input"
  if (p == "numpy") return "NumPy stable argsort"
  return p
}
# The short names of the configurations of GNU sort in the legend of the
# thread plot, where each follows its case on a row of its own.
function short_label(p) {
  if (p == "sortall") return "GNU sort, all CPUs"
  if (p == "sort1") return "GNU sort, 1 thread"
  if (p == "sort4") return "GNU sort, 4 threads"
  return "GNU sort"
}
function sort_kind(p) {
  if (p == "sortall") return "all CPUs"
  if (p == "sort1") return "1 thread"
  if (p == "sort4") return "4 threads"
  return "its defaults"
}
function case_words(c) {
  if (c == "whole") return "whole (no keys)"
  if (c == "key") return "key (-A0,10)"
  if (c == "desc") return "desc (-D0,10)"
  if (c == "multi") return "multi (3 keys)"
  if (c == "equal") return "equal (1000 keys)"
  if (c == "three") return "three (3 keys)"
  if (c == "one") return "one (1 key)"
  return c
}
function header(out, width, height) {
  print "set terminal svg size " width "," height " font \"Helvetica,13\" background rgb \"white\""
  print "set encoding utf8"
  print "set termoption noenhanced"
  print "set output \"" out "\""
  print "set border 3 lc rgb \"#444444\""
  print "set tics nomirror"
  print "set grid ytics mytics lc rgb \"#dddddd\" lw 1, lc rgb \"#eeeeee\" lw 1"
}
function floor(x) {
  return x == int(x) ? x : x < 0 ? int(x) - 1 : int(x)
}
# The range of a time axis from its least and greatest values: logarithmic,
# from the step of 1, 2 or 5 times a power of 10 below the least, when they
# differ by more than 10 times, else linear from 0. Its top is the greatest
# times logroom or linroom, which leaves room for the figures over the
# bars. Sets base (the bottom) and logy. GNU time gives hundredths of a
# second, so a time of 0 counts as 0.01 here.
function time_axis(least, most, logroom, linroom) {
  if (least < 0.01) least = 0.01
  if (most < least) most = least
  if (most > 10 * least) {
    print "set logscale y 10"
    base = 10 ^ floor(log(least * 0.9) / log(10))
    if (5 * base <= least * 0.9) base *= 5
    else if (2 * base <= least * 0.9) base *= 2
    print "set yrange [" base ":" most * logroom "]"
    # Every step of 1, 2 and 5 is labelled: the bottom is one of them, and
    # the decades alone would leave most of a short axis bare.
    tics = ""
    for (d = 10 ^ floor(log(base) / log(10)); d <= most * logroom; d *= 10)
      for (f = 1; f <= 5; f += f == 1 ? 1 : 3)
        if (d * f >= base * 0.999 && d * f <= most * logroom) tics = tics (tics != "" ? ", " : "") "\"" sprintf("%g", d * f) "\" " sprintf("%g", d * f)
    print "set ytics (" tics ")"
    print "set ylabel \"wall time, seconds (log scale)\""
    logy = 1
  } else {
    base = 0
    print "set yrange [0:" most * linroom "]"
    print "set ylabel \"wall time, seconds\""
    logy = 0
  }
}'

# plot_programs RAW SIZE SVG: the bars of every program in every case of
# one size, grouped by case; the bar is the median wall time, the whisker
# runs from the fastest run to the slowest, the figure on top is the median.
# Returns 1 when the size has no good run to draw.
plot_programs() {
  local gp=${3%.svg}.gp
  awk -F'\t' -v mode=peers -v size="$2" -v out="$3" -v cpus="$(nproc)" "$STATS_AWK$PLOT_AWK"'
  END {
    for (i = 1; i <= groups; i++) {
      g = order[i]
      if (gsize[g] != size) continue
      if (!(gcase[g] in ci)) { ci[gcase[g]] = nc; cname[nc++] = gcase[g] }
      if (!(gprog[g] in pj)) { pj[gprog[g]] = np; pname[np++] = gprog[g] }
      if (tries[g] > nruns) nruns = tries[g]
      if (!good[g]) continue
      med[g] = stats(wall[g]); mlo[g] = lo; mhi[g] = hi; drawn++
      if (least == "" || lo < least) least = lo
      if (hi > most) most = hi
    }
    if (!drawn) exit 1
    header(out, 1100, 600)
    print "set title \"Sorting " size_words(size) " of 100-byte records: wall time, median of " nruns " run(s)\\nbar: the median; whisker: the fastest to the slowest run\""
    print "set xlabel \"case\""
    time_axis(least, most, 3, 1.15)
    xt = ""
    for (k = 0; k < nc; k++) xt = xt (k ? ", " : "") "\"" case_words(cname[k]) "\" " k
    print "set xtics (" xt ") scale 0"
    print "set xrange [-0.55:" nc - 0.45 "]"
    print "set key outside right top vertical Left reverse samplen 1.5 spacing 1.3 title \"program\""
    print "set style fill solid 1.0 border lc rgb \"#555555\""
    # Each program is a data block of its bars: x, median, fastest, slowest.
    # A whisker is drawn over a wider white one, which keeps it apart from
    # a dark bar.
    width = 0.9 / np
    for (j = 0; j < np; j++) {
      print "$P" j " << EOD"
      for (k = 0; k < nc; k++) {
        g = size SUBSEP cname[k] SUBSEP pname[j]
        if (g in med) printf "%.4f %.4f %.4f %.4f\n", k + (j - (np - 1) / 2) * width, med[g], mlo[g], mhi[g]
        else if (g in tries) failed[++nfailed] = sprintf("%.4f", k + (j - (np - 1) / 2) * width)
      }
      print "EOD"
    }
    above = logy ? "($4 * 1.08)" : "($4 + " most * 0.015 ")"
    plot = "plot"
    for (j = 0; j < np; j++) {
      plot = plot (j ? ", \\\n     " : " ") "$P" j " using 1:2:($1 - " width * 0.45 "):($1 + " width * 0.45 "):(" base "):2 with boxxyerror fc rgb \"" colour(pname[j]) "\" title \"" label(pname[j]) "\""
      plot = plot ", \\\n     $P" j " using 1:3:(0):($4 - $3) with vectors heads size screen 0.006,90 lc rgb \"white\" lw 3.5 notitle"
      plot = plot ", \\\n     $P" j " using 1:3:(0):($4 - $3) with vectors heads size screen 0.006,90 lc rgb \"#222222\" lw 1.2 notitle"
      plot = plot ", \\\n     $P" j " using 1:" above ":(sprintf(\"%.2f\", $2)) with labels rotate by 90 left font \",10\" notitle"
    }
    if (nfailed) {
      print "$FAILED << EOD"
      for (k = 1; k <= nfailed; k++) print failed[k]
      print "EOD"
      plot = plot ", \\\n     $FAILED using 1:(" (logy ? base * 1.1 : most * 0.02) "):(\"FAIL\") with labels rotate by 90 left tc rgb \"#cc0000\" font \",11\" notitle"
    }
    print plot
  }' "$1" >"$gp" || return 1
  draw "$gp"
}

# plot_threads RAW SIZE SVG: wall time against tolbrike's threads, a line a
# case (tolbrikeN at N threads, tolbrike at every CPU; the whisker from the
# fastest to the slowest run), with GNU sort's median in the same case as a
# level line. Returns 1 when no case holds two thread counts.
plot_threads() {
  local gp=${3%.svg}.gp
  awk -F'\t' -v mode=peers -v size="$2" -v out="$3" -v cpus="$(nproc)" "$STATS_AWK$PLOT_AWK"'
  END {
    for (i = 1; i <= groups; i++) {
      g = order[i]
      if (gsize[g] != size || !good[g]) continue
      p = gprog[g]; c = gcase[g]
      if (p == "tolbrike") t = cpus
      else if (p ~ /^tolbrike[0-9]+$/) t = substr(p, 9) + 0
      else if (p ~ /^sort/) t = -1
      else continue
      if (!(c in ci)) { ci[c] = nc; cname[nc++] = c }
      if (tries[g] > nruns) nruns = tries[g]
      m = stats(wall[g])
      if (least == "" || lo < least) least = lo
      if (hi > most) most = hi
      if (t < 0) {
        if (!(p in vi)) { vi[p] = nv; vname[nv++] = p }
        refwall[c, p] = m
        continue
      }
      # The points of a case in the order of their threads.
      n = ++npts[c]
      for (k = n; k > 1 && pt[c, k - 1] > t; k--) { pt[c, k] = pt[c, k - 1]; pm[c, k] = pm[c, k - 1]; pline[c, k] = pline[c, k - 1] }
      pt[c, k] = t; pm[c, k] = m; pline[c, k] = sprintf("%d %.4f %.4f %.4f", t, m, lo, hi)
      if (!(t in maxat) || m > maxat[t]) maxat[t] = m
      if (t > tmax) tmax = t
      if (!((c, t) in seen)) { seen[c, t] = 1; if (++nthreads[c] >= 2) enough = 1 }
    }
    if (!enough) exit 1
    xmax = (tmax > cpus ? tmax : cpus) * 1.25
    # The figure of a point goes above it when it is the slowest of the
    # cases at its threads, else below, which keeps close lines legible.
    # The legend goes under the plot, a row a case: its line, then its
    # level lines. gnuplot fills the legend a column at a time, so the
    # plots go in the order of the columns, with a blank entry where a case
    # lacks a line; a column takes about 340 pixels.
    header(out, 340 * (nv + 1) + 100 > 1000 ? 340 * (nv + 1) + 100 : 1000, 600 + 24 * nc)
    # The title names the thread counts drawn, not a range that suggests
    # every count between, and the kinds of GNU sort of the level lines.
    ncounts = 0
    for (t = 1; t <= tmax; t++) if (t in maxat) tcount[++ncounts] = t
    counts = ""
    for (n = 1; n <= ncounts; n++)
      counts = counts (n == 1 ? "" : n == ncounts ? " and " : ", ") tcount[n] (tcount[n] == cpus ? " (every CPU)" : "")
    kinds = ""
    for (v = 0; v < nv; v++) kinds = kinds (v ? ", " : "") sort_kind(vname[v])
    print "set title \"tolbrike on " counts " threads, " size_words(size) " of 100-byte records: wall time, median of " nruns " run(s)\\nwhisker: the fastest to the slowest run; level lines: GNU sort in the same case (" kinds ")\""
    print "set xlabel \"threads (TOLBRIKE_THREADS; the last is every CPU), log scale\""
    time_axis(least, most, 2, 1.1)
    print "set logscale x 2"
    print "set xrange [0.8:" xmax "]"
    xt = ""
    for (t = 1; t <= 8; t *= 2) if (t != cpus) xt = xt (xt != "" ? ", " : "") "\"" t "\" " t
    xt = xt (xt != "" ? ", " : "") "\"" cpus " (all)\" " cpus
    print "set xtics (" xt ")"
    print "set key below maxrows " nc " Left reverse samplen 3 spacing 1.2 width 1"
    print "set errorbars small"
    blank = "NaN with lines lc rgb \"white\" title \" \""
    plot = "plot"
    for (k = 0; k < nc; k++) {
      c = cname[k]
      if (!npts[c]) { plot = plot (k ? ", \\\n     " : " ") blank; continue }
      print "$T" k " << EOD"
      for (n = 1; n <= npts[c]; n++) {
        m = pm[c, n]
        if (m == maxat[pt[c, n]]) y = logy ? m * 1.12 : m + most * 0.03
        else y = logy ? m / 1.12 : m - most * 0.03
        print pline[c, n], y
      }
      print "EOD"
      plot = plot (k ? ", \\\n     " : " ") "$T" k " using 1:2:3:4 with yerrorlines lw 2 pt 7 ps 0.8 lc rgb \"" case_colour(c) "\" title \"tolbrike, " case_words(c) "\""
      plot = plot ", \\\n     $T" k " using 1:5:(sprintf(\"%.2f\", $2)) with labels left offset 0.8,0 font \",10\" tc rgb \"" case_colour(c) "\" notitle"
    }
    for (v = 0; v < nv; v++) {
      dash = vname[v] == "sort" ? 2 : vname[v] == "sortall" ? 3 : vname[v] == "sort4" ? 5 : 4
      for (k = 0; k < nc; k++) {
        c = cname[k]
        if (!((c, vname[v]) in refwall)) { plot = plot ", \\\n     " blank; continue }
        print "$R" k "_" v " << EOD"
        print "0.8 " refwall[c, vname[v]]
        print xmax " " refwall[c, vname[v]]
        print "EOD"
        plot = plot ", \\\n     $R" k "_" v " using 1:2 with lines dt " dash " lw 1.5 lc rgb \"" case_colour(c) "\" title \"" short_label(vname[v]) ": " sprintf("%.2f", refwall[c, vname[v]]) " s\""
      }
    }
    print plot
  }' "$1" >"$gp" || return 1
  draw "$gp"
}

# Runs gnuplot on script $1; a plot that fails is left out, with a word on
# standard error, since the tables are already written.
draw() {
  gnuplot "$1" 2>>"$work/LOG/gnuplot.log" && return 0
  note "gnuplot failed on $1 (see $work/LOG/gnuplot.log); that plot is left out"
  return 1
}

# peers_plots RAW: both plots of every size in the raw times RAW, beside it
# (RAW without .tsv, then -SIZE.svg and -threads-SIZE.svg); sets PLOTS to
# the files drawn.
PLOTS=()
peers_plots() {
  local base=${1%.tsv} size svg
  PLOTS=()
  [ "$plots" -eq 1 ] || return 0
  for size in $(awk -F'\t' '$1 == "peers" && !seen[$2]++ { print $2 }' "$1"); do
    svg=$base-$size.svg
    if plot_programs "$1" "$size" "$svg"; then PLOTS+=("$svg"); fi
    svg=$base-threads-$size.svg
    if plot_threads "$1" "$size" "$svg"; then PLOTS+=("$svg"); fi
  done
}

# Names the plots peers_plots drew.
note_plots() {
  if [ ${#PLOTS[@]} -gt 0 ]; then
    note "plots: ${PLOTS[*]}"
  elif [ "$plots" -eq 0 ]; then
    note "plots: none (gnuplot is missing)"
  else
    note "plots: none (no good run to draw)"
  fi
}
