#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests the companions as a user meets them: the bash completion of all
# five programs, typed with a TAB into an interactive bash on a terminal,
# among names with blanks, quotes and a dollar sign and under a home
# directory reached by ~; tolbrike-plan's form for users, in sentences and
# as JSON, against its form for scripts; and each program's help against
# the switches its man page lists.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
PYTHON=/usr/bin/python3
# The version, from the first line of the program's usage screen.
VERSION=$("$TB" --help | sed -n 's/^TOLBRIKE \([^ ]*\) -- .*/\1/p' || true)

# same ID GOT WANT: GOT is WANT.
same() {
  checks=$((checks + 1))
  [ "$2" = "$3" ] || fail "$1" "got [$2], expected [$3]"
}

# ---- Completion ----

# typed LINES: each line "ID<tab>TEXT" is typed into one interactive bash
# that has sourced the completion and has history expansion on, in the
# directory of odd names with HOME its home, followed by a TAB; each gives
# "ID<tab>LINE", the line as the TAB left it. A key bound to print the
# line shows it, between <@ and @>.
typed() {
  "$PYTHON" - "$SOURCE/tools/completion/tolbrike" "$SCRATCH/home" "$SCRATCH/names" "$1" <<'EOF'
import os, pty, select, sys, time
completion, home, where, cases = sys.argv[1:5]
pid, fd = pty.fork()
if pid == 0:
    os.chdir(where)
    os.execve("/bin/bash", ["bash", "--norc", "--noprofile", "-i"],
              {"HOME": home, "PATH": "/usr/bin:/bin", "TERM": "dumb", "LC_ALL": "C"})

def read_until(marker):
    got, end = b"", time.time() + 20
    while marker not in got:
        if not select.select([fd], [], [], max(0, end - time.time()))[0]:
            sys.exit("no %r from bash, only %r" % (marker, got[-300:]))
        got += os.read(fd, 65536)
    return got

os.write(fd, b"HISTFILE=/dev/null; set +o history; set -H; bind 'set enable-bracketed-paste off';"
         b" bind 'set bell-style none'; bind -x '\"\\C-x\\C-p\": printf \"<@%s@>\\n\" \"$READLINE_LINE\"';"
         b" . '" + completion.encode() + b"'; echo RE''ADY\n")
read_until(b"READY\r\n")
for line in open(cases, encoding="utf-8"):
    case, text = line.rstrip("\n").split("\t")
    os.write(fd, text.encode() + b"\t\x18\x10")
    got = read_until(b"@>")
    print(case + "\t" + got[got.rindex(b"<@") + 2:got.rindex(b"@>")].decode())
    # Kill the line for the next case.
    os.write(fd, b"\x15")
os.write(fd, b"exit\n")
EOF
}

mkdir "$SCRATCH/home" "$SCRATCH/home/dir1" "$SCRATCH/names" "$SCRATCH/names/my dir"
: >"$SCRATCH/home/file.bin"
(cd "$SCRATCH/names" && touch 'my data.bin' "it's.bin" 'a$b.bin' 'time:1.bin' 'my dir/inner.bin' \
  'hi!x.bin' 'q:r.bin' 'x\y.bin' Dup.bin dup.bin Wide.bin WIDE.BIN)

# ID | typed, before the TAB | the line after it. @HOME@ stands for the
# home directory. A ~ after a switch is written out, since the shell
# expands it only at the start of a word; a name is quoted for the shell,
# within the quote that is open, and that quote is closed behind a file.
completions=$(
  cat <<'EOF'
T01|tolbrike -F~/fi|tolbrike -F@HOME@/file.bin |
T02|tolbrike -M~/di|tolbrike -M@HOME@/dir1/|
T03|tolbrike -F"my da|tolbrike -F"my data.bin" |
T04|tolbrike -Fmy\ da|tolbrike -Fmy\ data.bin |
T05|tolbrike -Fit|tolbrike -Fit\'s.bin |
T06|tolbrike -F'it|tolbrike -F'it'\''s.bin' |
T07|tolbrike -Fa|tolbrike -Fa\$b.bin |
T08|tolbrike -F"a|tolbrike -F"a\$b.bin" |
T09|tolbrike -F$HOME/fi|tolbrike -F@HOME@/file.bin |
T10|tolbrike -Mmy|tolbrike -Mmy\ dir/|
T11|tolbrike -fmy\ dir/|tolbrike -fmy\ dir/inner.bin |
T12|tolbrike -t"my di|tolbrike -t"my dir/"|
T13|tolbrike -Ftime:|tolbrike -Ftime:1.bin |
T14|tolbrike -F~nosuchuser0/x|tolbrike -F~nosuchuser0/x|
T15|tolbrike ~/fi|tolbrike ~/fi|
T16|tolbrike -S|tolbrike -S |
T17|tolbrike -L1|tolbrike -L1|
T18|tolbrike -F"hi|tolbrike -F"hi"\!"x.bin" |
T19|tolbrike -Fq|tolbrike -F./q:r.bin |
T20|tolbrike -Fq:|tolbrike -Fq:|
T21|tolbrike -Fx|tolbrike -Fx|
T22|tolbrike -Fdu|tolbrike -Fdu|
T23|tolbrike -FWi|tolbrike -FWi|
T24|tolbrike -FWI|tolbrike -FWIDE.BIN |
C01|tolbrike-cluster --pa|tolbrike-cluster --parts|
C02|tolbrike-cluster --parts my|tolbrike-cluster --parts my\ dir/|
C03|tolbrike-cluster --parts=~/d|tolbrike-cluster --parts=@HOME@/dir1/|
C04|tolbrike-cluster -F~/fi|tolbrike-cluster -F@HOME@/file.bin |
C05|tolbrike-cluster --he|tolbrike-cluster --help |
C06|tolbrike-cluster -F"my da|tolbrike-cluster -F"my data.bin" |
C07|tolbrike-cluster -Fx|tolbrike-cluster -Fx|
P01|tolbrike-plan --j|tolbrike-plan --json |
P02|tolbrike-plan --me|tolbrike-plan --memory=|
P03|tolbrike-plan -F"my da|tolbrike-plan -F"my data.bin" |
P04|tolbrike-plan -M~/d|tolbrike-plan -M@HOME@/dir1/|
P05|tolbrike-plan --memory |tolbrike-plan --memory |
P06|tolbrike-plan --rep|tolbrike-plan --report-|
P07|tolbrike-plan --report-n|tolbrike-plan --report-now |
P08|tolbrike-plan --report-for-b|tolbrike-plan --report-for-bytes |
P09|tolbrike-plan --report-for 100 |tolbrike-plan --report-for 100 |
P10|tolbrike-plan -Fdu|tolbrike-plan -Fdu|
K01|tolbrike-check -L100 ~/fi|tolbrike-check -L100 ~/file.bin |
K02|tolbrike-check -L100 -c my\ da|tolbrike-check -L100 -c my\ data.bin |
K03|tolbrike-check -L100 --check="my da|tolbrike-check -L100 --check="my data.bin" |
K04|tolbrike-check -L100 -c'it|tolbrike-check -L100 -c'it'\''s.bin' |
K05|tolbrike-check -L100 "my dir/"|tolbrike-check -L100 my\ dir/inner.bin |
K06|tolbrike-check -L |tolbrike-check -L |
K07|tolbrike-check --ver|tolbrike-check --version |
K08|tolbrike-check -L100 --check=~/f|tolbrike-check -L100 --check=@HOME@/file.bin |
K09|tolbrike-check -L100 x|tolbrike-check -L100 x\\y.bin |
K10|tolbrike-check -L100 "hi|tolbrike-check -L100 "hi"\!"x.bin" |
G01|tolbrike-gen 10 a|tolbrike-gen 10 a\$b.bin |
G02|tolbrike-gen my|tolbrike-gen my|
G03|tolbrike-gen -s 7 10 ~/fi|tolbrike-gen -s 7 10 ~/file.bin |
G04|tolbrike-gen --se|tolbrike-gen --seed=|
G05|tolbrike-gen -k |tolbrike-gen -k |
EOF
)
declare -A want
while IFS='|' read -r id text expected; do
  printf '%s\t%s\n' "$id" "$text"
  want[$id]=${expected//@HOME@/$SCRATCH/home}
done <<<"$completions" >"$OUTS/typed"
if ! typed "$OUTS/typed" >"$OUTS/completed" 2>"$OUTS/completed.err"; then
  fail completion "the terminal's bash: $(cat "$OUTS/completed.err")"
fi
while IFS=$'\t' read -r id line; do
  same "$id" "$line" "${want[$id]}"
  unset "want[$id]"
done <"$OUTS/completed"
for id in "${!want[@]}"; do fail "$id" "never completed"; done

# ---- tolbrike-plan's form for users ----

PL=$TOLBRIKE_PLAN
case_dir plan
"$TOLBRIKE_GEN" 600 data.bin
head -c 100 data.bin >one.bin
head -c 1050 data.bin >fragment.bin

# figures JSON: the figures of a plan in JSON, as the form for scripts
# prints them, or "refused MESSAGE".
figures() {
  "$PYTHON" -c '
import json, sys
plan = json.load(open(sys.argv[1]))
if plan["outcome"] == "refused":
    print("refused " + plan["refusal"])
else:
    for name in "budget block_limit recs_blk mem_recs blocks passes fan_in merge_steps levels last_run".split():
        print(name, plan[name])
    print("rewrites %.4f" % plan["rewrites"])
    print("kept_passes", plan["kept_passes"])
    if plan["written_runs"] is not None:
        print("written_runs " + " ".join(str(run) for run in plan["written_runs"]))
    print("merge_directory_peak_bytes", plan["disk"]["merge_directory_peak_bytes"])
' "$1"
}

# The user's form agrees with the form for scripts, for the report the
# program would make now (one pass), for a report of seven passes in three
# levels, and for reports the program refuses; the JSON is valid, and the
# sentences give the same passes, result and room on disk.
for memory in now "$P7" 5100 5200; do
  id=U.$memory
  given=()
  [ "$memory" = now ] || given=(--memory="$memory")
  run "$id.json" "$PL" -Fdata.bin -L100 -A0,10 "${given[@]}" --json
  if ! "$PYTHON" -m json.tool "$OUTS/$id.json.out" >/dev/null 2>"$OUTS/$id.json.err"; then
    fail "$id" "not JSON: $(head -c 300 "$OUTS/$id.json.err")"
    continue
  fi
  report=$("$PYTHON" -c 'import json,sys; print(json.load(open(sys.argv[1]))["free_memory"])' "$OUTS/$id.json.out")
  [ "$memory" = now ] || same "$id.report" "$report" "$memory"
  json_status=$status
  run "$id.script" "$PL" "$report" 100 600
  same "$id.status" "$json_status" "$status"
  same "$id.figures" "$(figures "$OUTS/$id.json.out")" "$(cat "$OUTS/$id.script.out")"
  run "$id.text" "$PL" -Fdata.bin -L100 -A0,10 --memory="$report"
  # The sentences, their lines joined.
  text=$(tr '\n' ' ' <"$OUTS/$id.text.out" | tr -s ' ')
  plan "$report" 100 600
  if [ "$PLAN" = ok ]; then
    peak=60000
    ((STEPS == 0)) || peak=120000
    result=$(printf 'TOLBRIKE.%03d' "$LAST_RUN")
    if [[ $text != *"Passes: $PASSES. "* || $text != *"$result"*"the result"* ||
      $text != *"Disk: the "*" $peak bytes"* ]]; then
      fail "$id.text" "the explanation does not give $PASSES passes, $result, $peak bytes: $text"
    fi
  else
    if [[ $text != *"Refused: "*"$(sed 's/^refused //' "$OUTS/$id.script.out")"* ]]; then
      fail "$id.text" "the explanation does not give the refusal: $text"
    fi
  fi
done

# plan_row ID ARGUMENTS... STATUS ERROR: the user's form ends with STATUS,
# and ERROR, lines and all, is in its error output ("" for none, and then
# no error output).
NL=$'\n'
plan_row() {
  local id=$1 want_status=${*: -2:1} want_err=${*: -1}
  run "$id" "$PL" "${@:2:$#-3}"
  expect_status "$id" "$want_status"
  if [ -z "$want_err" ]; then
    [ ! -s "$OUTS/$id.err" ] || fail "$id" "error output: $(cat "$OUTS/$id.err")"
  elif [[ $(cat "$OUTS/$id.err") != *"$want_err"* ]]; then
    fail "$id" "error output [$(cat "$OUTS/$id.err")] lacks [$want_err]"
  fi
}
# What the program would refuse, the plan refuses, with the program's own
# lines after its own: the program's start-up and command line run here.
REFUSES="tolbrike-plan: tolbrike would refuse this, with status"
plan_row E01 -Fmissing.bin -L100 2 "$REFUSES 3:${NL}Cannot open input file.${NL}tolbrike: MISSING.BIN: No such file or directory"
# a size that is no whole number of records, which tolbrike refuses
plan_row E02 -Ffragment.bin -L100 2 "$REFUSES 6:${NL}Data file size indicates that 100 for a record size is incorrect."
plan_row E03 -F. -L100 2 "$REFUSES 3:"
# the program's switches take their values attached; a number is read as
# the program reads it
plan_row E04 -F data.bin -L100 2 "$REFUSES 1:${NL}tolbrike: -F needs its value attached, as -Fdata.bin"
plan_row E05 -Fdata.bin -L128KB 2 "$REFUSES 6:${NL}Data file size indicates that 128 for a record size is incorrect."
plan_row E06 -Fdata.bin -L100 -X1 2 "$REFUSES 1:${NL}Unknown switch: -X1${NL}tolbrike: unknown switch -X"
plan_row E07 -Fdata.bin -L100 --bogus 2 "unknown option '--bogus'"
# tolbrike checks a key against the -L before it
plan_row E08 -Fdata.bin -A0,10 -L100 2 "tolbrike: the key -A0,10 comes before -L, which it must follow"
plan_row E09 -Fdata.bin -L10 -A5,10 2 "tolbrike: the key -A5,10 ends past the record length 10"
plan_row E10 -L100 2 "Both file name and length are required for TOLBRIKE.${NL}tolbrike: -F, the file to sort, is required"
plan_row E11 -Fdata.bin -L100 --memory=1G 2 "invalid free-memory report '1G'"
plan_row E12 -Fdata.bin -L100 --memory=5100 1 ''
# the places the sort would write, which tolbrike checks before it begins
plan_row E13 -Fdata.bin -L100 -M/nowhere 2 "$REFUSES 3:${NL}Cannot use /NOWHERE as the merge directory: it does not exist."
plan_row E14 -Fdata.bin -L100 -Tnowhere/out.bin 2 "$REFUSES 3:${NL}Cannot create target file NOWHERE/OUT.BIN: its directory does not exist."
# the program's own checks of the places it writes: as another user, a
# merge directory of root's, and root's file in a sticky directory, which
# that user may not rename over; both refused, as tolbrike refuses them.
# Guards against a plan promised where the sort is refused.
if [ "$(id -u)" = 0 ]; then
  mkdir -m 755 roots && mkdir -m 1777 shared && cp data.bin shared/out.bin
  PL_ROOT=$PL PL="$OUTS/as_nobody"
  printf '#!/bin/sh\nexec setpriv --reuid=nobody --regid=nogroup --clear-groups "%s" "$@"\n' "$PL_ROOT" >"$PL"
  chmod 755 "$PL"
  plan_row E15 -Fdata.bin -L100 -Mroots 2 "$REFUSES 3:${NL}Cannot use roots as the merge directory: Permission denied."
  plan_row E16 -Fdata.bin -L100 -Tshared/out.bin -Mshared 2 \
    "$REFUSES 3:${NL}Cannot create target file shared/out.bin:"
  PL=$PL_ROOT
fi
# Room on disk, on a private file system of 8 MB: the plan says plainly
# that the runs do not fit, with status 0 (space may come free), and
# --json gives the free space beside the need; the program says so once on
# standard error before its first pass, goes on (and fails for the room),
# and -S silences it.
on_small() {
  unshare -m bash -c 'mount -t tmpfs -o size=8m tmpfs small && exec "$@"' _ "$@"
}
mkdir small
"$TOLBRIKE_GEN" 200000 big.bin
run R01 on_small "$PL" -Fbig.bin -L100 -Msmall --memory=5000000
expect_status R01 0
checks=$((checks + 1))
grep -q "^Room: it does not fit. The merge directory's file system has 8388608 bytes" "$OUTS/R01.out" ||
  fail R01 "no word of the room: $(cat "$OUTS/R01.out")"
run R01j on_small "$PL" -Fbig.bin -L100 -Msmall --memory=5000000 --json
expect_status R01j 0
checks=$((checks + 1))
"$PYTHON" -c 'import json, sys
d = json.load(open(sys.argv[1]))["disk"]
sys.exit(0 if d["merge_directory_free_bytes"] == 8388608 < d["merge_directory_peak_bytes"] and d["target_directory_free_bytes"] > 0 else 1)' \
  "$OUTS/R01j.out" || fail R01j "the free space: $(cat "$OUTS/R01j.out")"
run R02 on_small "$TB" -Fbig.bin -L100 -Msmall -Tout.bin
expect_status R02 4
checks=$((checks + 1))
[ "$(grep -c '^tolbrike: the merge directory small has 8388608 bytes free, and the runs may take [0-9]* there at their peak; sorting on$' "$OUTS/R02.err")" = 1 ] ||
  fail R02 "the warning: $(cat "$OUTS/R02.err")"
run R02s on_small "$TB" -Fbig.bin -L100 -Msmall -Tout.bin -S
expect_status R02s 4
checks=$((checks + 1))
[ ! -s "$OUTS/R02s.err" ] || fail R02s "not silenced: $(cat "$OUTS/R02s.err")"
rm -f big.bin

# The room on disk of an input of 8 EiB and more, through the form for
# scripts (no file system here holds one): counted exactly, never negative.
run E17 "$PL" 1000000000 100 92233720368547758
same E17.peak "$(grep '^merge_directory_peak_bytes ' "$OUTS/E17.out")" "merge_directory_peak_bytes 18446744073709551600"
# fewer than two records sorted in place are left alone, even with a
# fragment; onto a target they are copied
plan_row N01 -Fone.bin -L100 --json 0 ''
plan_row N02 -Fone.bin -L60 0 ''
plan_row N03 -Fone.bin -L100 -Tcopy.bin --json 0 ''
plan_row N04 -Fdata.bin -l100 -a0,10 -tDATA.out -m. -SILENT --memory 14100 0 ''
outcome() { "$PYTHON" -c 'import json,sys; print(json.load(open(sys.argv[1]))["outcome"])' "$OUTS/$1.out"; }
same N01.outcome "$(outcome N01)" nothing
same N02.text "$(grep -c '^Nothing to sort' "$OUTS/N02.out")" 1
same N03.outcome "$(outcome N03)" copy
# a name that is not UTF-8 is still a JSON string, its stray byte U+FFFD;
# a path of a thousand bytes is not cut from the sentence that names it
cp data.bin $'Q\xff.bin'
plan_row O01 -F$'Q\xff.bin' -L100 --json 0 ''
same O01.json "$("$PYTHON" -m json.tool "$OUTS/O01.out" | grep '"file":')" '    "file": "Q\ufffd.bin",'
LONG=$(printf 'd%.0s' {1..200})
mkdir -p "$LONG/$LONG/$LONG/$LONG/$LONG" && cp data.bin "$LONG/$LONG/$LONG/$LONG/$LONG/x.bin"
plan_row O02 -F"$LONG/$LONG/$LONG/$LONG/$LONG/x.bin" -L100 0 ''
same O02.text "$(tr -d '\n ' <"$OUTS/O02.out" | grep -c "$LONG/x.bin:.*sortedinplacebywholerecords")" 1
# names are taken as tolbrike takes them: upper-cased and found in any
# case, a drive prefix passed over, a backslash a separator; a name that
# several files match ignoring case, a directory as the target and a run
# file of the sort are refused
mkdir x runs && cp data.bin a:b.bin && cp data.bin 'x\y.bin' && cp data.bin Dup.bin && cp data.bin dup.bin
plan_row F01 -FDATA.BIN -L100 0 ''
plan_row F02 -Fdata.bin -L100 '-MC:\tmp' 0 ''
plan_row F03 -Fa:b.bin -L100 2 "$REFUSES 3:${NL}Cannot open input file.${NL}tolbrike: B.BIN: No such file or directory"
plan_row F04 '-Fx\y.bin' -L100 2 "$REFUSES 3:${NL}Cannot open input file.${NL}tolbrike: x/Y.BIN: No such file or directory"
plan_row F05 -Fdup.bin -L100 2 "$REFUSES 3:${NL}Cannot tell which file DUP.BIN means: several names differ from it only in case."
plan_row F06 -Fdata.bin -L100 -T/tmp 2 'Cannot create target file /tmp: it is a directory'
plan_row F07 -Fdata.bin -L100 -Mruns -Truns/TOLBRIKE.000 2 'Target file runs/TOLBRIKE.000 has the name of a temporary file'
ln data.bin runs/TOLBRIKE.001
plan_row F08 -Fdata.bin -L100 -Mruns 2 'Input file data.bin is the temporary file runs/TOLBRIKE.001 of the sort'
cd "$SCRATCH"

# ---- Help and version ----

# options_of PAGE: the switches and options the OPTIONS section of the man
# page PAGE lists, one a line.
options_of() {
  sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$SOURCE/man/$1.1" | awk 'prev == ".TP" { print } { prev = $0 }' |
    grep -o '\\-\(\\-\)\?[A-Za-z][A-Za-z-]*' | sed 's/\\-/-/g' | sort -u
}

# Each companion's --help: status 0, on standard output, and every option
# of its man page in it; --version: status 0, the version.
companions=(check:"$TOLBRIKE_CHECK" gen:"$TOLBRIKE_GEN" plan:"$TOLBRIKE_PLAN")
if [ -n "${TOLBRIKE_CLUSTER:-}" ]; then
  # Open MPI refuses root unless told twice; a program started alone is a
  # job of one rank.
  export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
  companions+=(cluster:"$TOLBRIKE_CLUSTER")
fi
declare -A versions=([check]="tolbrike-check $VERSION" [gen]="tolbrike-gen $VERSION"
  [plan]="tolbrike-plan $VERSION" [cluster]="tolbrike-cluster $VERSION")
case_dir help
for companion in "${companions[@]}"; do
  name=${companion%%:*} program=${companion#*:}
  run "H.$name" "$program" --help
  expect_status "H.$name" 0
  for option in $(options_of "tolbrike-$name"); do
    checks=$((checks + 1))
    grep -qe "$option" "$OUTS/H.$name.out" || fail "H.$name" "the help lacks $option"
  done
  run "V.$name" "$program" --version
  expect_status "V.$name" 0
  same "V.$name.text" "$(cat "$OUTS/V.$name.out")" "${versions[$name]}"
done
# tolbrike's help is its usage screen, on standard output with status 0,
# which names every switch of its page but the two long options; the same
# screen follows a command line it rejects, with status 1.
run H.tolbrike "$TB" --help
expect_status H.tolbrike 0
for option in $(options_of tolbrike | grep -vx -e --help -e --version); do
  checks=$((checks + 1))
  grep -qe "$option" "$OUTS/H.tolbrike.out" || fail H.tolbrike "the usage screen lacks $option"
done
run H.tolbrike.rejected "$TB"
expect_status H.tolbrike.rejected 1
same H.tolbrike.rejected "$(tail -n +2 "$OUTS/H.tolbrike.rejected.out")" "$(cat "$OUTS/H.tolbrike.out")"
run V.tolbrike "$TB" --version
expect_status V.tolbrike 0
same V.tolbrike.text "$(cat "$OUTS/V.tolbrike.out")" "tolbrike $VERSION"
cd "$SCRATCH"

finish
