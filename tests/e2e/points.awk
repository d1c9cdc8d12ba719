# SPDX-License-Identifier: MIT
# points.awk: names the fault point of each system call in the strace log
# of a clean sort (made with -y, so that descriptors show their paths), as
# the table points.txt says; matrix.sh runs it on every sort it walks.
#
#   awk -v table=points.txt -v input=HOSTPATH -v target=BASENAME -f points.awk LOG
#
# input is the host path of the input, target the last component of the
# target's name. One line a call on the sort's own files and directories:
# the call, its number among all calls of its kind (strace's when=), the
# point, the base name of the file ("#" for the unnamed copy,
# ".TOLBRIKE-copy." for a named one, since its name is new every time),
# and the runs that existed just before it ("-": none). Calls on other
# files (the loader's libraries, /etc, /proc) are left out. A call on the
# sort's files that no row fits is told on the error output, and the
# status is then 1, so that the walk fails rather than lose the point.

function base(p) { if (p == "/") return p; sub(/.*\//, "", p); return p }
function is_run(p) { return base(p) ~ /^TOLBRIKE\.[0-9]+$/ }
function is_copy(p) { return base(p) ~ /^\.TOLBRIKE-copy\./ || base(p) ~ /^#[0-9]+$/ }
function live_runs(   r, s) {
  s = ""
  for (r in live) s = s (s == "" ? "" : " ") r
  return s == "" ? "-" : s
}

# is_kind(K): whether the file of the call at hand is of the kind K that
# the table's column "file" names.
function is_kind(k) {
  if (k == "input") return file == input
  if (k == "run") return is_run(file)
  if (k == "run/w") return (file in mode) && mode[file] == "w"
  if (k == "run/r") return (file in mode) && mode[file] == "r"
  if (k == "result") return fdnum >= 0 && fdnum == result
  if (k == "copy") return is_copy(file)
  # An openat opens a directory with O_DIRECTORY; after that its
  # descriptor is known by its path.
  if (k == "dir") return call == "openat" ? ("O_DIRECTORY" in flag) : (fd != "" && (file in dirfd))
  if (k == "target") return base(file) == target
  return 0
}

# fits(R): whether row R of the table fits the call at hand.
function fits(r,   n, w, i) {
  if (phases[r] != "*" && index("," phases[r] ",", "," phase ",") == 0) return 0
  if (!is_kind(kind[r])) return 0
  if (shows[r] == "-") return 1
  n = split(shows[r], w, ",")
  for (i = 1; i <= n; i++) {
    if (w[i] == "ok") { if (!ok) return 0 }
    else if (w[i] == "failed") { if (ok) return 0 }
    else if (w[i] ~ /^!/) { if (substr(w[i], 2) in flag) return 0 }
    else if (w[i] ~ /^O_/) { if (!(w[i] in flag)) return 0 }
    else if (w[i] != errno) return 0
  }
  return 1
}

# follow(R): what row R says follows from the call: a phase moved to, and
# what the walk remembers of it. What a call that failed made is not
# remembered; a descriptor closed is gone whatever close returned.
function follow(r,   n, w, i) {
  if (then[r] == "-") return
  n = split(then[r], w, ",")
  for (i = 1; i <= n; i++) {
    if (w[i] in is_phase) phase = w[i]
    else if (w[i] == "-result") result = -1
    else if (!ok) continue
    else if (w[i] == "+live") live[base(file)] = 1
    else if (w[i] == "-live") delete live[base(file)]
    else if (w[i] == "+w") mode[file] = "w"
    else if (w[i] == "+r") mode[file] = "r"
    else if (w[i] == "+dir") dirfd[file] = 1
    else if (w[i] == "+result") result = openednum
  }
}

# bad_row TEXT: a row that cannot be read ends the walk before it starts.
function bad_row(text) {
  printf "%s:%d: %s\n", table, line_no, text >"/dev/stderr"
  broken = 1
}

# read_table: the rows of the table, in order, each in the lists of its
# call (rows_of), its words checked.
function read_table(   row, f, n, w, i, got) {
  while ((got = (getline row <table)) > 0) {
    line_no++
    if (row ~ /^[ \t]*(#|$)/) continue
    if (split(row, f) != 6) { bad_row("not six columns: " row); continue }
    rows++
    rows_of[f[1]] = rows_of[f[1]] " " rows
    kind[rows] = f[2]; shows[rows] = f[3]; phases[rows] = f[4]; point[rows] = f[5]; then[rows] = f[6]
    if (!(f[2] in is_file)) bad_row("no such file: " f[2])
    n = split(f[3], w, ",")
    for (i = 1; i <= n; i++)
      if (w[i] !~ /^(-|ok|failed|!?O_[A-Z0-9_]+|E[A-Z0-9]+)$/) bad_row("cannot be shown: " w[i])
    if (f[4] != "*") {
      n = split(f[4], w, ",")
      for (i = 1; i <= n; i++) if (!(w[i] in is_phase)) bad_row("no such phase: " w[i])
    }
    n = split(f[6], w, ",")
    for (i = 1; i <= n; i++)
      if (!(w[i] in is_phase) && w[i] !~ /^(-|\+live|-live|\+w|\+r|\+dir|\+result|-result)$/) bad_row("cannot follow: " w[i])
  }
  if (got < 0) bad_row("cannot be read")
  close(table)
}

BEGIN {
  n = split("start pass merge place copy", w, " ")
  for (i = 1; i <= n; i++) is_phase[w[i]] = 1
  kinds = split("input run run/w run/r result copy dir target", kind_name, " ")
  for (i = 1; i <= kinds; i++) is_file[kind_name[i]] = 1
  read_table()
  if (broken) exit 2
  phase = "start"; result = -1
}

{
  line = $0
  sub(/^[0-9]+ +/, "", line)
  if (line !~ /^[a-z0-9_]+\(/) next
  call = line
  sub(/\(.*/, "", call)
  count[call]++
  # The descriptor a call is made on (number and path), its first quoted
  # name (linkat's second, the new file), the descriptor it opened, and
  # whether it failed and with which errno.
  fd = ""; fdnum = -1
  if (match(line, /^[a-z0-9_]+\([0-9]+<[^>]*>/)) {
    fd = substr(line, RSTART, RLENGTH)
    fdnum = fd
    sub(/^[^(]*\(/, "", fdnum); sub(/<.*/, "", fdnum)
    sub(/^[^<]*</, "", fd)
    sub(/>$/, "", fd)
  }
  name = ""
  if (match(line, /"[^"]*"/)) name = substr(line, RSTART + 1, RLENGTH - 2)
  if (call == "linkat") { split(line, q, "\""); name = q[4] }
  result_text = line
  sub(/.*\) += /, "", result_text)
  opened = ""; openednum = -1
  if (match(result_text, /^[0-9]+<[^>]*>/)) {
    opened = result_text
    openednum = opened; sub(/<.*/, "", openednum)
    sub(/^[^<]*</, "", opened)
    sub(/>.*$/, "", opened)
  }
  ok = result_text !~ /^-1/
  errno = ""
  if (!ok) { split(result_text, res, " "); errno = res[2] }
  # The flags: the upper-case words among the arguments, once the quoted
  # strings (whose data may hold anything) and the paths are taken out.
  args = substr(line, 1, length(line) - length(result_text))
  gsub(/\\./, "", args)
  gsub(/"[^"]*"/, "", args)
  gsub(/<[^>]*>/, "", args)
  split("", flag)
  n = split(args, w, /[^A-Za-z0-9_]+/)
  for (i = 1; i <= n; i++) if (w[i] ~ /^[A-Z][A-Z0-9_]*$/) flag[w[i]] = 1
  # A call that names a file relative to a directory's descriptor is on
  # the file it names.
  if (call == "openat") file = ok ? opened : name
  else if (call ~ /^(renameat|renameat2|linkat|unlinkat)$/ && name != "") file = name
  else if (fd != "") file = fd
  else file = name

  # A call on none of the sort's files is not the sort's to be faulted.
  for (i = 1; i <= kinds; i++) if (is_kind(kind_name[i])) break
  if (i > kinds) next
  n = split(rows_of[call], w, " ")
  for (i = 1; i <= n; i++) if (fits(w[i])) break
  if (i > n) {
    printf "points.awk: %s %d on %s in the phase %s fits no row of %s: %s\n",
      call, count[call], file, phase, table, line >"/dev/stderr"
    unfit++
    next
  }
  r = w[i]
  print call, count[call], point[r], is_copy(file) ? (base(file) ~ /^#/ ? "#" : ".TOLBRIKE-copy.") : base(file), live_runs()
  follow(r)
}

END {
  if (broken) exit 2
  if (unfit) {
    printf "points.awk: %d %s on the sort's files fit no row of %s\n", unfit, unfit == 1 ? "call" : "calls", table >"/dev/stderr"
    exit 1
  }
}
