#!/usr/bin/env bash
# Tests the order in which the result placement makes the sorted records
# durable, so that a power failure at any moment leaves them whole: the
# result run is flushed to the disk before it is renamed over a file under
# the target's name, which is never deleted first, and then the directory
# is flushed. A copy across file systems is made without a name, flushed,
# named and then renamed over the target, and the run is deleted only
# after that; the run itself, which the copy replaces, is not flushed.
# With no file under the target's name nothing can be lost, and the result
# is not flushed.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_strace

other_fs_scratch SHM

# 600 records of 100 bytes: with a report of 14100 bytes, 7 passes merged
# into run 12; with 1000000 bytes, one pass and run 0 is the result.
P7=14100
ONE=1000000

# events ID: the calls of the traced sort that matter to durability, one a
# line: every fsync and fdatasync, every rename and link, and every unlink that is
# not of a run consumed by a merge step or of the stale file a new run
# replaces. Files are named by role: result
# (the run that becomes the target), copy (the placement's copy, unnamed
# while it is written), here or
# shm (a directory), else by their last component; a failed call ends in
# its errno.
events() {
  local trace=$OUTS/$1.trace result
  result=$(grep -o 'TOLBRIKE\.[0-9]*", O_WRONLY|O_CREAT' "$trace" | tail -1 | cut -d'"' -f1)
  awk -v result="$result" -v here="$PWD" -v shm="$shm" '
    function role(p) {
      if (p == here) return "here"
      if (p == shm) return "shm"
      sub(/.*\//, "", p)
      if (p == result) return "result"
      if (p ~ /^\.TOLBRIKE-copy\./ || p ~ /^#[0-9]+/) return "copy"
      return p
    }
    function failed(   e) {
      if (!match($0, /= -1 [A-Z]+/)) return ""
      e = substr($0, RSTART + 5, RLENGTH - 5)
      return " " e
    }
    {
      sub(/^[0-9]+ +/, "")
      if ($0 ~ /^(fsync|fdatasync)\(/) {
        p = $0; sub(/^[a-z]+\([0-9]+</, "", p); sub(/>.*/, "", p)
        print substr($0, 1, index($0, "(") - 1) " " role(p) failed()
      } else if ($0 ~ /^linkat\(/) {
        split($0, q, "\"")
        print "link copy " role(q[4]) failed()
      } else if ($0 ~ /^rename\(/) {
        split($0, q, "\"")
        print "rename " role(q[2]) " " role(q[4]) failed()
      } else if ($0 ~ /^unlink\(/) {
        split($0, q, "\"")
        n = q[2]; sub(/.*\//, "", n)
        # Runs consumed by a merge, and the stale file a run replaces.
        if (n ~ /^TOLBRIKE\.[0-9]+$/ && (n != result || $0 ~ /= -1 ENOENT/)) next
        print "unlink " role(q[2]) failed()
      }
    }' "$trace" | tr '\n' '|' | sed 's/|$//'
}

# order_case ID SETUP COMMAND EVENTS RESULT AFTER: in a fresh directory
# (and $shm, a fresh one of the same name on /dev/shm), runs the shell
# words SETUP, then COMMAND traced; it must sort with status 0, and its
# durability events (above, "|" between them) must be exactly EVENTS.
# RESULT is where the sorted records must be, AFTER what must hold too.
order_case() {
  local id=$1 setup=$2 command=$3 want=$4 result=$5 after=$6 got
  case_dir "$id"
  shm=$SHM/$id
  mkdir "$shm"
  eval "$setup"
  eval "run $id strace -f -qq -y -o \"$OUTS/$id.trace\" -e trace=fsync,fdatasync,rename,linkat,unlink,openat $command"
  expect_status "$id" 0
  eval "result=$result"
  got=$(events "$id")
  [ "$got" = "$want" ] || fail "$id" "durability events [$got], expected [$want]"
  sorted_copy 100 "$result" "$(kept data.bin)" || fail "$id" "$result is not the input sorted"
  if ! eval "$after"; then fail "$id" "after the run: $after"; fi
  cd "$SCRATCH"
}

# in place after merging: flushed, renamed over the input, the directory
# flushed; nothing is deleted, and nothing before the result is flushed
order_case D01 'records data.bin 100 600' '$FM $P7 -fdata.bin -l100' \
  'fsync result|rename result data.bin|fsync here' data.bin 'no_runs'
# in place in one pass: run 0 is the result, in the same order
order_case D02 'records data.bin 100 600' '$FM $ONE -fdata.bin -l100' \
  'fsync result|rename result data.bin|fsync here' data.bin 'no_runs'
# a separate target that does not exist yet: nothing to lose, no flush of
# the result; the directory is still flushed
order_case D03 'records data.bin 100 600' '$FM $P7 -fdata.bin -l100 -tout.bin' \
  'rename result OUT.BIN|fsync here' OUT.BIN \
  'same_bytes data.bin $(kept data.bin) && no_runs'
# an existing separate target: flushed before it replaces the old target
order_case D04 'records data.bin 100 600 && records OUT.BIN 100 5' '$FM $P7 -fdata.bin -l100 -tout.bin' \
  'fsync result|rename result OUT.BIN|fsync here' OUT.BIN \
  'same_bytes data.bin $(kept data.bin) && no_runs'
# runs in another directory, in place: the same order, the run there
order_case D05 'records data.bin 100 600 && mkdir runs' '$FM $P7 -fdata.bin -l100 -mruns' \
  'fsync result|rename result data.bin|fsync here' data.bin 'no_runs runs'
# an existing target on /dev/shm: the rename cannot cross; the copy is
# flushed and named before it is renamed over the target, the directory
# after, and only then is the run deleted
order_case D06 'records data.bin 100 600 && records $shm/OUT.BIN 100 5' '$FM $P7 -fdata.bin -l100 -t$shm/out.bin' \
  'rename result OUT.BIN EXDEV|fsync copy|link copy copy|rename copy OUT.BIN|fsync shm|unlink result' \
  '$shm/OUT.BIN' 'same_bytes data.bin $(kept data.bin) && no_runs'
# a new target on /dev/shm: the copy is flushed all the same before it
# takes the target's name
order_case D07 'records data.bin 100 600' '$FM $P7 -fdata.bin -l100 -t$shm/out.bin' \
  'rename result OUT.BIN EXDEV|fsync copy|link copy copy|rename copy OUT.BIN|fsync shm|unlink result' \
  '$shm/OUT.BIN' 'same_bytes data.bin $(kept data.bin) && no_runs'
# in place with the runs on /dev/shm: the input stands under its name
# until the flushed copy replaces it, and the run goes last
order_case D08 'records data.bin 100 600' '$FM $P7 -fdata.bin -l100 -m$shm' \
  'rename result data.bin EXDEV|fsync copy|link copy copy|rename copy data.bin|fsync here|unlink result' \
  data.bin 'no_runs $shm'

finish
