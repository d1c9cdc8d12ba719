#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests the order in which the result placement makes the sorted records
# durable, so that a power failure at any moment leaves them whole: the
# result run is flushed to the disk before it is renamed to the target's
# name, whether or not a file stands there (a user who trusts the status
# may remove the input), and again once it has its owner and bits; the old
# file is never deleted first, and then the directory is flushed. A run in
# another directory is flushed where it lies and only then moved beside
# the target, so that a kill leaves a hidden copy there for no more than
# an instant. A copy across file systems is made without a name, flushed,
# named and then renamed over the target, and the run is deleted only
# after that; the run itself, which the copy replaces, is not flushed.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_strace

other_fs_scratch SHM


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
  awk -v result="$result" -v here="$PWD" -v shm="${shm:-}" '
    function role(p) {
      if (p == here) return "here"
      if (p == shm) return "shm"
      sub(/.*\//, "", p)
      if (p == result) return "result"
      if (p ~ /^\.TOLBRIKE-copy\./ || p ~ /^#[0-9]+/) return "copy"
      if (p ~ /^\.TOLBRIKE-result\./) return "result"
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
      } else if ($0 ~ /^renameat\(/) {
        split($0, q, "\"")
        print "rename " role(q[2]) " " role(q[4]) failed()
      } else if ($0 ~ /^renameat2\(/) {
        split($0, q, "\"")
        print "move " role(q[2]) " " role(q[4]) failed()
      } else if ($0 ~ /^unlink\(/) {
        split($0, q, "\"")
        n = q[2]; sub(/.*\//, "", n)
        # Runs consumed by a merge, and the stale file a run replaces.
        if (n ~ /^TOLBRIKE\.[0-9]+$/ && (n != result || $0 ~ /= -1 ENOENT/)) next
        print "unlink " role(q[2]) failed()
      }
    }' "$trace" | tr '\n' '|' | sed 's/|$//'
}

# durably COMMAND...: runs COMMAND under strace, which notes the calls
# that events reads.
durably() {
  strace -f -qq -y -o "$OUTS/$CASE.trace" -e trace=fsync,fdatasync,renameat,renameat2,linkat,unlink,openat "$@"
}

# made_durable EVENTS RESULT: the case's durability events (above, "|"
# between them) were exactly EVENTS, and RESULT holds the input sorted.
made_durable() {
  local want=$1 result=$2 got
  got=$(events "$CASE")
  if [ "$got" != "$want" ]; then
    echo "$CASE: durability events [$got], expected [$want]" >&2
    return 1
  fi
  sorted_copy 100 "$result" "$(kept data.bin)" || { echo "$CASE: $result is not the input sorted" >&2 && return 1; }
}

# Each case sorts with status 0, its calls noted; on_shm makes $shm, a
# fresh directory of the case's name on /dev/shm.

# in place after merging: flushed, given its bits and flushed again,
# renamed over the input, the directory flushed; nothing is deleted, and
# nothing before the result is flushed
case_run D01 'records data.bin 100 600' durably '$FM $P7 -fdata.bin -l100' 0 ANY \
  'made_durable "fsync result|fsync result|rename result data.bin|fsync here" data.bin && no_runs'
# in place in one pass: run 0 is the result, in the same order
case_run D02 'records data.bin 100 600' durably '$FM $ONE -fdata.bin -l100' 0 ANY \
  'made_durable "fsync result|fsync result|rename result data.bin|fsync here" data.bin && no_runs'
# a separate target that does not exist yet: flushed all the same, since
# after status 0 the input may go
case_run D03 'records data.bin 100 600' durably '$FM $P7 -fdata.bin -l100 -tout.bin' 0 ANY \
  'made_durable "fsync result|fsync result|rename result OUT.BIN|fsync here" OUT.BIN && same_bytes data.bin $(kept data.bin) && no_runs'
# an existing separate target: flushed before it replaces the old target
case_run D04 'records data.bin 100 600 && records OUT.BIN 100 5' durably '$FM $P7 -fdata.bin -l100 -tout.bin' 0 ANY \
  'made_durable "fsync result|fsync result|rename result OUT.BIN|fsync here" OUT.BIN && same_bytes data.bin $(kept data.bin) && no_runs'
# runs in another directory, in place: the run is flushed, then moved
# beside the target, never over a file there, then given its bits there,
# flushed again and renamed
case_run D05 'records data.bin 100 600 && mkdir runs' durably '$FM $P7 -fdata.bin -l100 -mruns' 0 ANY \
  'made_durable "fsync result|move result result|fsync result|rename result data.bin|fsync here" data.bin && no_runs runs'
# an existing target on /dev/shm: no rename can cross; the copy is
# flushed and named before it is renamed over the target, the directory
# after, and only then is the run deleted
case_run D06 'on_shm && records data.bin 100 600 && records $shm/OUT.BIN 100 5' durably \
  '$FM $P7 -fdata.bin -l100 -t$shm/out.bin' 0 ANY \
  'made_durable "fsync copy|link copy copy|rename copy OUT.BIN|fsync shm|unlink result" \
     $shm/OUT.BIN && same_bytes data.bin $(kept data.bin) && no_runs'
# a new target on /dev/shm: the copy is flushed all the same before it
# takes the target's name
case_run D07 'on_shm && records data.bin 100 600' durably '$FM $P7 -fdata.bin -l100 -t$shm/out.bin' 0 ANY \
  'made_durable "fsync copy|link copy copy|rename copy OUT.BIN|fsync shm|unlink result" \
     $shm/OUT.BIN && same_bytes data.bin $(kept data.bin) && no_runs'
# in place with the runs on /dev/shm: the input stands under its name
# until the flushed copy replaces it, and the run goes last
case_run D08 'on_shm && records data.bin 100 600' durably '$FM $P7 -fdata.bin -l100 -m$shm' 0 ANY \
  'made_durable "fsync copy|link copy copy|rename copy data.bin|fsync here|unlink result" \
     data.bin && no_runs $shm'

finish
