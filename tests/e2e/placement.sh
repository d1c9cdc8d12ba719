#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests how the sorted result is put under the target name: across file
# systems (a target or a merge directory on /dev/shm, where the rename
# cannot go and the result is copied instead), keeping the permission bits
# of the file replaced, replacing an existing target, and runs kept in
# another directory with -M.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_strace

other_fs_scratch SHM
new_scratch ELSEWHERE

# renames COMMAND...: runs COMMAND, noting its renames in $OUTS/CASE.renames.
renames() {
  strace -f -qq -o "$OUTS/$CASE.renames" -e trace=rename,renameat,renameat2 "$@"
}

# opens COMMAND...: runs COMMAND, noting the files it opens in $OUTS/CASE.trace.
opens() {
  strace -f -qq -o "$OUTS/$CASE.trace" -e trace=openat "$@"
}

# crossed: the result lay on the other file system, so the copy placed it.
crossed() {
  grep -q '^[0-9]* *renameat(.*TOLBRIKE-copy\.' "$OUTS/$CASE.renames" ||
    { echo "$CASE: the result was not copied across file systems" >&2 && return 1; }
}

# no_copy_left DIR: no half-made copy of the placement in DIR.
no_copy_left() {
  [ -z "$(find "$1" -maxdepth 1 -name '.TOLBRIKE-copy.*')" ] || { echo "$CASE: a copy was left in $1" >&2 && return 1; }
}

# Each case sorts with status 0 and prints nothing; on_shm makes $shm, a
# fresh directory of the case's name on /dev/shm.

# a target on /dev/shm, the run on the disk: the result is copied there,
# a new file with the usual bits, nothing left behind on either side
case_run P01 'on_shm && records data.bin 100 3000 -a 4' '' 'renames $FM $ONE -fdata.bin -l100 -A0,3 -T$shm/out.bin' 0 "" \
  'crossed && unchanged && in_order 100 -A0,3 $shm/OUT.BIN data.bin && [ "$(mode_of $shm/OUT.BIN)" = 644 ] &&
   no_runs && no_copy_left $shm && [ "$(ls -A $shm)" = OUT.BIN ]'
# after several passes and merges, onto an existing private target there
case_run P02 'on_shm && records data.bin 100 600 -a 3 && records $shm/OUT.BIN 10 7 && chmod 600 $shm/OUT.BIN' '' \
  'renames $FM $P7 -fdata.bin -l100 -D5,10 -T$shm/out.bin' 0 "" \
  'crossed && unchanged && in_order 100 -D5,10 $shm/OUT.BIN data.bin && [ "$(mode_of $shm/OUT.BIN)" = 600 ] &&
   no_runs && no_copy_left $shm'
# in place with the runs on /dev/shm: the copy replaces the input, which
# keeps its bits
case_run P03 'on_shm && records data.bin 100 600 && chmod 640 data.bin' '' 'renames $FM $P7 -fdata.bin -l100 -M$shm' 0 "" \
  'crossed && unchanged data.bin && in_order 100 "" data.bin $(kept data.bin) && [ "$(mode_of data.bin)" = 640 ] &&
   no_runs $shm && no_copy_left . && [ -z "$(ls -A $shm)" ]'
# in place on one file system: the rename keeps the input's bits
case_run P04 'records data.bin 100 600 -a 2 && chmod 640 data.bin' '' '$FM $P7 -fdata.bin -l100 -A90,10' 0 "" \
  'unchanged data.bin && in_order 100 -A90,10 data.bin $(kept data.bin) && [ "$(mode_of data.bin)" = 640 ] && no_runs'
# a private input sorted in place stays private
case_run P05 'records data.bin 100 600 && chmod 600 data.bin' '' '$FM $ONE -fdata.bin -l100' 0 "" \
  'unchanged data.bin && in_order 100 "" data.bin $(kept data.bin) && [ "$(mode_of data.bin)" = 600 ] && no_runs'
# an existing separate target, longer and of other bits, is replaced
# whole and keeps its bits; the input is untouched
case_run P06 'records data.bin 100 600 && records OUT.BIN 1000 100 && chmod 604 OUT.BIN' '' \
  '$FM $P7 -fdata.bin -l100 -tout.bin' 0 "" \
  'unchanged OUT.BIN && in_order 100 "" OUT.BIN data.bin && [ "$(mode_of OUT.BIN)" = 604 ] && no_runs'
# a new target gets the bits a new file gets under the user's umask
case_run P07 'records data.bin 100 600' '' 'bash -c "umask 027 && exec \"\$@\"" _ $FM $P7 -fdata.bin -l100 -tout.bin' 0 "" \
  'unchanged OUT.BIN && in_order 100 "" OUT.BIN data.bin && [ "$(mode_of OUT.BIN)" = 640 ] && no_runs'
# -M names another directory: every run is made there and removed there,
# and nothing but the input changes here
case_run P08 'records data.bin 100 600 -a 5' '' 'opens env TOLBRIKE_KEEP_RUNS=0 $FM $P7 -fdata.bin -l100 -A0,2 -D2,2 -M$ELSEWHERE' 0 "" \
  'unchanged data.bin && in_order 100 "-A0,2 -D2,2" data.bin $(kept data.bin) && no_runs && no_runs $ELSEWHERE &&
   [ "$(created_runs $CASE | wc -l)" = 13 ] &&
   [ -z "$(grep -o "\"[^\"]*TOLBRIKE\.[0-9]*\", O_WRONLY|O_CREAT" "$OUTS/$CASE.trace" | grep -v "^\"$ELSEWHERE/")" ]'
# A target given as a symbolic link is the file the link names: the
# result takes that file's place, in its directory, and the link stays; so
# for an input sorted in place through a link. A link to what the caller's
# standard output is (a file, a pipe) is that file, placed as such or
# refused as a pipe is. Guards against a link replaced by a regular file,
# the file it named left unsorted, and /dev/stdout made a file of records.
case_run P20 'records data.bin 100 600 && mkdir elsewhere && records elsewhere/real.dat 100 5 && ln -s elsewhere/real.dat link.dat' \
  '' '$FM $P7 -fdata.bin -l100 -tlink.dat' 0 "" \
  '[ -L link.dat ] && [ "$(readlink link.dat)" = elsewhere/real.dat ] && in_order 100 "" elsewhere/real.dat data.bin'
case_run P21 'records data.bin 100 600 && mkdir elsewhere && mv data.bin elsewhere/real.dat && cp elsewhere/real.dat "$(kept data.bin)" && ln -s elsewhere/real.dat data.bin' \
  '' '$FM $P7 -fdata.bin -l100' 0 "" \
  '[ -L data.bin ] && in_order 100 "" elsewhere/real.dat "$(kept data.bin)"'
case_run P22 'records data.bin 100 600 && ln -s /proc/self/fd/1 mystdout' '' \
  'bash -c "exec \"\$@\" >out.txt" _ $FM $P7 -fdata.bin -l100 -tmystdout' 0 "" \
  '[ -L mystdout ] && [ -f out.txt ] && in_order 100 "" out.txt data.bin'
case_run P23 'records data.bin 100 600 && ln -s /proc/self/fd/1 mystdout' '' \
  'bash -c "\"\$@\" | cat >piped.txt" _ $FM $P7 -fdata.bin -l100 -tmystdout' 0 "" \
  '[ -L mystdout ] && [ "$(cat piped.txt)" = "Cannot create target file mystdout: it is not a regular file." ]'
# In a sticky directory every user may write, a link another user planted
# is not followed, as target or as input, whoever runs the sort: refused
# with status 3, the file it names untouched. The caller's own link is.
if [ "$(id -u)" = 0 ]; then
  PLANT='mkdir -m 1777 shared && records victim.bin 100 5 && setpriv --reuid=nobody --regid=nogroup --clear-groups ln -s ../victim.bin'
  case_run P24 "records data.bin 100 600 && $PLANT shared/out.bin" '' '$FM $P7 -fdata.bin -l100 -tshared/out.bin' 3 \
    "Cannot create target file shared/out.bin: it is another user's link in a directory that every user may write.
" 'unchanged victim.bin data.bin'
  case_run P25 "$PLANT shared/in.bin" '' '$FM $P7 -fshared/in.bin -l100 -tout.bin' 3 "Cannot open input file.
" 'unchanged victim.bin && [ ! -e OUT.BIN ] && [ "$(cat $OUTS/P25.err)" = "tolbrike: shared/in.bin: Permission denied" ]'
  case_run P26 'records data.bin 100 600 && mkdir -m 1777 shared && records victim.bin 100 5 && ln -s ../victim.bin shared/out.bin' \
    '' '$FM $P7 -fdata.bin -l100 -tshared/out.bin' 0 "" '[ -L shared/out.bin ] && in_order 100 "" victim.bin data.bin'
fi
# acl FILE access|default [ENTRIES]: sets FILE's POSIX ACL of that kind from
# ENTRIES ("u::rw-,u:65534:r--,g::---,m::r--,o::---", entries in the kernel's
# order), through its extended attribute, so that no acl package is
# needed; without ENTRIES prints it in that form, or "none".
acl() {
  python3 - "$@" <<'PY'
import errno, os, struct, sys
path, kind = sys.argv[1], sys.argv[2]
name = "system.posix_acl_" + kind
OBJ, NAMED = {"u": 1, "g": 4, "m": 16, "o": 32}, {"u": 2, "g": 8}
def bits(p):
    return (4 if p[0] == "r" else 0) | (2 if p[1] == "w" else 0) | (1 if p[2] == "x" else 0)
if len(sys.argv) > 3:
    value = struct.pack("<I", 2)
    for entry in sys.argv[3].split(","):
        t, who, p = entry.split(":")
        value += struct.pack("<HHI", NAMED[t] if who else OBJ[t], bits(p), int(who) if who else 0xFFFFFFFF)
    os.setxattr(path, name, value)
    sys.exit(0)
try:
    value = os.getxattr(path, name)
except OSError as e:
    if e.errno != errno.ENODATA:
        raise
    print("none")
    sys.exit(0)
letter = {1: "u", 2: "u", 4: "g", 8: "g", 16: "m", 32: "o"}
out = []
for at in range(4, len(value), 8):
    tag, p, who = struct.unpack("<HHI", value[at:at + 8])
    out.append("%s:%s:%s%s%s" % (letter[tag], who if tag in (2, 8) else "", "r" if p & 4 else "-",
                                  "w" if p & 2 else "-", "x" if p & 1 else "-"))
print(",".join(out))
PY
}
# An ACL that names a user the group may not match, and a mask under which
# the owning group gets nothing: shown as -rw-r-----+.
NAMED_ACL="u::rw-,u:65534:r--,g::---,m::r--,o::---"
# A merge directory whose default ACL every run made there inherits.
WIDE_RUNS='mkdir runs && acl runs default "u::rwx,u:65534:rwx,g::rwx,m::rwx,o::---"'
# made_like DIR NAME: a file made there by open(2) with mode 0666, as a
# program that creates a file would, for what a new target should get.
made_like() {
  python3 -c 'import os, sys; os.close(os.open(sys.argv[1], os.O_CREAT | os.O_WRONLY, 0o666))' "$1"
}
# The result keeps the ACL of the file it replaces, sorted in place or onto
# an existing target, through a run moved from a merge directory whose
# default ACL it inherited, and through a copy across file systems; a new
# target takes what its directory's default ACL gives a new file, and in a
# directory without one no ACL, whatever the runs inherited. Guards against
# an ACL dropped, its mask made the group's rights.
case_run P27 "records data.bin 100 600 && chmod 640 data.bin && acl data.bin access $NAMED_ACL && $WIDE_RUNS" \
  '' '$FM $P7 -fdata.bin -l100 -mruns' 0 "" \
  '[ "$(acl data.bin access)" = "$NAMED_ACL" ] && [ "$(mode_of data.bin)" = 640 ] && in_order 100 "" data.bin "$(kept data.bin)"'
case_run P28 "records data.bin 100 600 && records OUT.BIN 100 5 && acl OUT.BIN access $NAMED_ACL && on_shm" \
  '' '$FM $P7 -fdata.bin -l100 -tout.bin -m$shm' 0 "" \
  '[ "$(acl OUT.BIN access)" = "$NAMED_ACL" ] && [ "$(mode_of OUT.BIN)" = 640 ] && in_order 100 "" OUT.BIN data.bin'
case_run P29 "records data.bin 100 600 && mkdir out && acl out default u::rwx,u:65534:r-x,g::r-x,m::rwx,o::--- && made_like out/ref && $WIDE_RUNS" \
  '' '$FM $P7 -fdata.bin -l100 -tout/out.bin -mruns' 0 "" \
  '[ "$(acl out/OUT.BIN access)" = "$(acl out/ref access)" ] && [ "$(acl out/OUT.BIN access)" != none ] &&
   [ "$(mode_of out/OUT.BIN)" = "$(mode_of out/ref)" ] && in_order 100 "" out/OUT.BIN data.bin'
case_run P30 "records data.bin 100 600 && made_like ref && $WIDE_RUNS" '' '$FM $P7 -fdata.bin -l100 -tout.bin -mruns' 0 "" \
  '[ "$(acl OUT.BIN access)" = none ] && [ "$(mode_of OUT.BIN)" = "$(mode_of ref)" ] && in_order 100 "" OUT.BIN data.bin'
# An ACL that cannot be set (a file system that refuses it, here strace):
# the result is no wider than the old file, its group bits what group::
# and the mask allowed together (r--, not the mask's rw-), and stderr says
# so; the records are placed.
case_run P31 'records data.bin 100 600 && acl data.bin access u::rw-,u:65534:rw-,g::r--,m::rw-,o::---' \
  'strace -f -qq -o /dev/null -e trace=fsetxattr -e inject=fsetxattr:error=EOPNOTSUPP' '$FM $P7 -fdata.bin -l100' 0 "" \
  '[ "$(mode_of data.bin)" = 640 ] && [ "$(acl data.bin access)" = none ] && in_order 100 "" data.bin "$(kept data.bin)" &&
   [ "$(cat $OUTS/P31.err)" = "tolbrike: $SCRATCH/P31/data.bin: cannot give it its ACL: Operation not supported; its group bits are narrowed instead" ]'

# A result moved beside the target is flushed before the move: a sort
# killed in that flush leaves nothing beside the target. Killed in the
# short flush after the move, it leaves a hidden file in flight, which the
# next sort onto a target there removes, as it removes any such file of
# this user's that nobody holds locked; one held locked (a sort placing its
# result), another user's, or a name not of the kind stays.
# Guards against a full hidden copy of the records that no sort removes.
killed_in_flush() {
  strace -f -qq -o /dev/null -e trace=fsync -e inject=fsync:signal=SIGKILL:when=$1 \
    "$FM" "$P7" -fdata.bin -l100 -tout.bin -mruns >/dev/null 2>&1 || true
}
case_run P32 'records data.bin 100 600 && mkdir runs && killed_in_flush 1 && ls -A >first.ls && killed_in_flush 2 && ls -A >second.ls &&
    : >.TOLBRIKE-copy.Old001 && : >.TOLBRIKE-result.Held01 && : >.TOLBRIKE-result.Theirs && chown nobody .TOLBRIKE-result.Theirs &&
    : >.TOLBRIKE-result.toolong1 && rm -f runs/*' \
  'flock .TOLBRIKE-result.Held01' '$FM $P7 -fdata.bin -l100 -tout.bin -mruns' 0 "" \
  '! grep -q TOLBRIKE first.ls && [ "$(grep -c "^\.TOLBRIKE-result\.......$" second.ls)" = 1 ] &&
   [ "$(ls -A | grep TOLBRIKE | tr "\n" " ")" = ".TOLBRIKE-result.Held01 .TOLBRIKE-result.Theirs .TOLBRIKE-result.toolong1 " ] &&
   in_order 100 "" OUT.BIN data.bin'
# -M with a drive and backslashes, to a directory beside the input
case_run P09 'records data.bin 100 600 && mkdir runs' '' '$FM $P7 -fdata.bin -l100 -tout.bin -MC:RUNS\\' 0 "" \
  'unchanged OUT.BIN && in_order 100 "" OUT.BIN data.bin && no_runs runs && [ -z "$(ls -A runs)" ]'

finish
