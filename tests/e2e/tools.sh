#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests the companions tolbrike-check and tolbrike-gen as their callers use
# them: help and version, an output that cannot be written, numbers checked whole, the checker's order alone
# (-c) and against the input, by keys ascending and descending mixed, in
# every form the values may take, and the generator's file, byte for byte.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

CK=$TOLBRIKE_CHECK
GN=$TOLBRIKE_GEN
NL=$'\n'

# fixtures: the small files the checker's cases read, in the case's
# directory. Records of 3 bytes: sorted3.bin in order, input3.bin its
# records shuffled, unsorted3.bin out of order at record 2, partial3.bin
# two records and two bytes, changed3.bin, dropped3.bin and doubled3.bin
# in order but other records than input3.bin's. Records of 4 bytes:
# keyed.bin in order by -D2,1 -A0,2 and by no other of the keys tried,
# least of all by whole records; keyed_in.bin its records shuffled;
# whole4.bin the same records in whole-record order. Records of 1 byte:
# high.bin in unsigned order, a byte above 127 last. s and i: one record
# of 4 bytes each, for the command lines that must be refused before they
# are read.
fixtures() {
  printf 'aaabbbccc' >sorted3.bin
  printf 'cccaaabbb' >input3.bin
  printf 'aaacccbbbddd' >unsorted3.bin
  printf 'aaabbbcc' >partial3.bin
  printf 'aaabbbccd' >changed3.bin
  printf 'aaaccc' >dropped3.bin
  printf 'aaaaaaccc' >doubled3.bin
  printf 'ab9xzz9aaa1zbb1a' >keyed.bin
  printf 'bb1aaa1zzz9aab9x' >keyed_in.bin
  printf 'aa1zab9xbb1azz9a' >whole4.bin
  printf 'a\200' >high.bin
  : >empty.bin
  printf 'aaaa' >s
  cp s i
}

# err_is TEXT: the case's error output was exactly TEXT.
err_is() {
  if ! printf '%s' "$1" | cmp -s - "$OUTS/$CASE.err"; then
    echo "$CASE: error output [$(cat "$OUTS/$CASE.err")], expected [$1]" >&2
    return 1
  fi
}

# err_has TEXT: the case's error output holds TEXT.
err_has() {
  if ! grep -qF -- "$1" "$OUTS/$CASE.err"; then
    echo "$CASE: error output [$(cat "$OUTS/$CASE.err")] lacks [$1]" >&2
    return 1
  fi
}

# out_starts TEXT: the case's standard output begins with TEXT.
out_starts() {
  if [ "$(head -c ${#1} "$OUTS/$CASE.out")" != "$1" ]; then
    echo "$CASE: output [$(head -c 200 "$OUTS/$CASE.out")] does not begin with [$1]" >&2
    return 1
  fi
}

# rejected PROGRAM [VALUE]: the error output is one line from PROGRAM,
# naming VALUE in quotes when given, and then the pointer to --help.
rejected() {
  local program=$1 first second lines
  lines=$(wc -l <"$OUTS/$CASE.err")
  first=$(sed -n 1p "$OUTS/$CASE.err")
  second=$(sed -n 2p "$OUTS/$CASE.err")
  if [ "$lines" != 2 ] || [[ $first != "$program: "* ]] || [ "$second" != "Try '$program --help'." ] ||
    { [ $# -gt 1 ] && [[ $first != *"'$2'"* ]]; }; then
    echo "$CASE: not a refusal${2+ naming '$2'}: [$(cat "$OUTS/$CASE.err")]" >&2
    return 1
  fi
}

# sha_is FILE SUM: FILE's SHA-256 is SUM.
sha_is() {
  local got
  got=$(sha256sum "$1" | cut -d' ' -f1)
  if [ "$got" != "$2" ]; then
    echo "$CASE: $1 has the checksum $got, expected $2" >&2
    return 1
  fi
}

# Help and version: on standard output, status 0, nothing on error output.
row V01 '' '$CK --help' 0 ANY 'out_starts "Usage: tolbrike-check -L LEN" && err_is ""'
row V02 '' '$CK -h' 0 ANY 'out_starts "Usage: tolbrike-check -L LEN" && err_is ""'
row V03 '' '$CK --version' 0 "tolbrike-check 1.1.0$NL" 'err_is ""'
row V04 '' '$CK -V' 0 "tolbrike-check 1.1.0$NL" 'err_is ""'
row V05 '' '$GN --help' 0 ANY 'out_starts "Usage: tolbrike-gen [-s SEED] [-k KEYS] N FILE" && err_is "" && unchanged'
row V06 '' '$GN -h' 0 ANY 'out_starts "Usage: tolbrike-gen" && err_is "" && unchanged'
row V07 '' '$GN --version' 0 "tolbrike-gen 1.1.0$NL" 'err_is "" && unchanged'
row V08 '' '$GN -V' 0 "tolbrike-gen 1.1.0$NL" 'err_is "" && unchanged'
# What cannot be written ends in trouble, never in 0. to_full COMMAND...:
# COMMAND with its standard output on /dev/full, a disk that is full.
to_full() { "$@" >/dev/full; }
case_run V10 '' to_full '$GN --version' 1 "" 'err_is "tolbrike-gen: write error: No space left on device$NL"'
case_run V11 '' to_full '$CK --help' 2 "" 'err_is "tolbrike-check: write error: No space left on device$NL"'
case_run V12 '' to_full '"$TOLBRIKE_PLAN" 14100 100 600' 2 "" \
  'err_is "tolbrike-plan: write error: No space left on device$NL"'
# help asked for among the switches of a check still only helps
row V09 fixtures '$CK -L3 --help unsorted3.bin input3.bin' 0 ANY 'out_starts "Usage: tolbrike-check"'

# Bad command lines: status 2, one line naming what is wrong and the
# pointer to --help, nothing on standard output, no file made. The files s
# and i exist and hold one record of 4 bytes, so that a checker that read a
# number loosely and went on would end otherwise.
# refuse ID CK|GN "ARGUMENTS" [VALUE]: one such row, of the checker or the
# generator, whose refusal must name VALUE when it is given.
refuse() {
  local id=$1 program=$2 arguments=$3 name=tolbrike-check named=""
  shift 3
  [ "$program" = CK ] || name=tolbrike-gen
  [ $# -eq 0 ] || named=" $(printf '%q' "$1")"
  row "$id" fixtures "\"\$$program\" $arguments" 2 "" "rejected $name$named && unchanged"
}
# a length with a letter after it is not 10
refuse R01 CK '-L4x s i' 4x
refuse R02 CK '-L "" s i' ''
refuse R03 CK '-L-4 s i' -4
refuse R04 CK '-L abc s i' abc
refuse R05 CK '-L0 s i' 0
# the sort's record length is a signed 16-bit number
refuse R06 CK '-L32768 s i' 32768
refuse R07 CK '-L 18446744073709551620 s i' 18446744073709551620
refuse R08 CK '--length=4x s i' 4x
refuse R09 CK '-L4 -A0,2x s i' 0,2x
# a key without its length is no key of length 0 or 1
refuse R10 CK '-L4 -A1 s i' 1
refuse R11 CK '-L4 -A0, s i' 0,
refuse R12 CK '-L4 -A,2 s i' ,2
refuse R13 CK '-L4 -D-1,2 s i' -1,2
refuse R14 CK '-L4 -A0,0 s i' 0,0
refuse R15 CK '-L4 -A 1x,2 s i' 1x,2
refuse R16 CK '-L4 --descending=0,99999999999999999999 s i' 0,99999999999999999999
# a key reaching past the record, also when a later -L shortens it
refuse R17 CK '-L4 -A3,2 s i' 3,2
refuse R18 CK '-A0,2 -L1 s i' 0,2
# 41 keys are one too many
refuse R19 CK "-L4 $(printf -- '-A0,1 %.0s' {1..41}) s i" 0,1
refuse R20 CK 's i'
refuse R21 CK '-L4 s'
refuse R22 CK '-L4 s i i'
refuse R23 CK '-L4 -c s i'
refuse R24 CK '-L4 -c' -c
refuse R25 CK '-L4 --bogus s i' --bogus
refuse R26 CK '-L4 -x s i' -x
refuse R27 CK '--check=s --length=4x' 4x
refuse G20 GN '10x f' 10x
refuse G21 GN '"" f' ''
refuse G22 GN '-s abc 1 f' abc
refuse G23 GN '-s -1 1 f' -1
refuse G24 GN '--seed=7x 1 f' 7x
refuse G25 GN '-k 0 1 f' 0
refuse G26 GN '-k 5x 1 f' 5x
refuse G27 GN '--keys= 1 f' ''
refuse G28 GN '18446744073709551616 f' 18446744073709551616
refuse G29 GN '1'
refuse G30 GN '1 f g'
refuse G31 GN '-s' -s
refuse G32 GN '-x 1 f' -x

# -c FILE: the order alone; silent when it holds, the first record out of
# order named by number and byte when not. Records all of one byte value
# are counted, and a file that is one byte value throughout, such as the
# zeros a crash leaves of unflushed data, is in order but warned of.
row C01 fixtures '$CK -L3 -c sorted3.bin' 0 "sorted3.bin: 3 records in order, 3 of them all one byte value$NL" 'err_is ""'
row C10 'fixtures && head -c 3000 /dev/zero >zeros.bin' '$CK -L100 -c zeros.bin' 0 \
  "zeros.bin: 30 records in order, 30 of them all one byte value$NL" \
  'err_is "tolbrike-check: warning: zeros.bin: every byte of its 30 records is 0x00, as in a file whose data never reached the disk$NL"'
row C11 fixtures '$CK -L4 -c whole4.bin' 0 "" 'err_is ""'
row C02 fixtures '$CK -L3 -c unsorted3.bin' 1 "" \
  'err_is "tolbrike-check: unsorted3.bin: record 2 (byte 6) is out of order: it orders before record 1$NL"'
# descending by the whole record, the sorted file is out of order at once
row C03 fixtures '$CK -L3 -D0,3 -c sorted3.bin' 1 "" 'err_has "sorted3.bin: record 1 (byte 3) is out of order"'
# a partial record is no valid result, even when the whole records are in order
row C04 fixtures '$CK -L3 -c partial3.bin' 1 "" 'err_has "partial record of 2 bytes"'
row C05 fixtures '$CK -L3 -c missing.bin' 2 "" 'err_has "missing.bin: No such file or directory"'
row C06 'fixtures && mkdir dir' '$CK -L3 -c dir' 2 "" 'err_has "dir: Is a directory"'
row C07 fixtures '$CK -L3 -c empty.bin' 0 "" 'err_is ""'
# bytes compare unsigned: 0x80 orders after "a"
row C08 fixtures '$CK -L1 -c high.bin' 0 "" 'err_is ""'
row C09 fixtures '$CK -L1 -D0,1 -c high.bin' 1 "" 'err_has "record 1 (byte 1) is out of order"'

# Keys: keyed.bin is in order by -D2,1 -A0,2 and out of order by the whole
# record and by every other of these key lists, each first wrong at its own
# record, so a checker that ignored the keys, a direction or their
# precedence would answer otherwise.
row K01 fixtures '$CK -L4 -D2,1 -A0,2 -c keyed.bin' 0 "" 'err_is ""'
# records equal by the keys may stand in any order
row K02 fixtures '$CK -L4 -D2,1 -c keyed.bin' 0 "" 'err_is ""'
row K03 fixtures '$CK -L4 -c keyed.bin' 1 "" 'err_has "keyed.bin: record 2 (byte 8) is out of order"'
row K04 fixtures '$CK -L4 -A2,1 -A0,2 -c keyed.bin' 1 "" 'err_has "keyed.bin: record 2 (byte 8) is out of order"'
row K05 fixtures '$CK -L4 -D2,1 -D0,2 -c keyed.bin' 1 "" 'err_has "keyed.bin: record 1 (byte 4) is out of order"'
row K06 fixtures '$CK -L4 -A0,2 -D2,1 -c keyed.bin' 1 "" 'err_has "keyed.bin: record 2 (byte 8) is out of order"'
# in whole-record order, out of order by the keys
row K07 fixtures '$CK -L4 -c whole4.bin' 0 "" 'err_is ""'
row K08 fixtures '$CK -L4 -D2,1 -A0,2 -c whole4.bin' 1 "" 'err_has "whole4.bin: record 1 (byte 4) is out of order"'

# SORTED INPUT: in order and the same records, in one line on standard
# output; other records, however few, are found.
row P01 fixtures '$CK -L3 sorted3.bin input3.bin' 0 \
  "sorted3.bin: 3 records in order, the same records as input3.bin$NL" 'err_is ""'
row P02 fixtures '$CK -L3 changed3.bin input3.bin' 1 "" 'err_has "changed3.bin holds other records than input3.bin"'
row P03 fixtures '$CK -L3 dropped3.bin input3.bin' 1 "" 'err_has "(2 records against 3)"'
# as many records, one doubled in place of another
row P04 fixtures '$CK -L3 doubled3.bin input3.bin' 1 "" 'err_has "(3 records against 3)"'
row P05 fixtures '$CK -L3 unsorted3.bin unsorted3.bin' 1 "" \
  'err_is "tolbrike-check: unsorted3.bin: record 2 (byte 6) is out of order: it orders before record 1$NL"'
row P06 fixtures '$CK -L3 partial3.bin partial3.bin' 1 "" 'err_has "partial3.bin: ends in a partial record of 2 bytes"'
row P07 fixtures '$CK -L3 sorted3.bin missing.bin' 2 "" 'err_has "missing.bin: No such file or directory"'
row P08 fixtures '$CK -L4 -D2,1 -A0,2 keyed.bin keyed_in.bin' 0 \
  "keyed.bin: 4 records in order, the same records as keyed_in.bin$NL" 'err_is ""'
row P09 fixtures '$CK -L4 -D2,1 -A0,2 whole4.bin keyed_in.bin' 1 "" 'err_has "whole4.bin: record 1 (byte 4)"'

# The forms the values take: attached (as every script calls the checker),
# separate, and the long names with "=" and with a blank, each giving the
# same answers.
forms=(
  "F1|-L4 -D2,1 -A0,2|-ckeyed.bin|-cwhole4.bin"
  "F2|-L 4 -D 2,1 -A 0,2|-c keyed.bin|-c whole4.bin"
  "F3|--length=4 --descending=2,1 --ascending=0,2|--check=keyed.bin|--check=whole4.bin"
  "F4|--length 4 --descending 2,1 --ascending 0,2|--check keyed.bin|--check whole4.bin"
)
for form in "${forms[@]}"; do
  IFS='|' read -r id switches sorted unsorted <<<"$form"
  row "$id.1" fixtures "\$CK $switches keyed.bin keyed_in.bin" 0 \
    "keyed.bin: 4 records in order, the same records as keyed_in.bin$NL" 'err_is ""'
  row "$id.2" fixtures "\$CK $switches $sorted" 0 "" 'err_is ""'
  row "$id.3" fixtures "\$CK $switches $unsorted" 1 "" 'err_has "whole4.bin: record 1 (byte 4) is out of order"'
  # the files may come first, getopt taking the switches after them
  row "$id.4" fixtures "\$CK keyed.bin keyed_in.bin $switches" 0 \
    "keyed.bin: 4 records in order, the same records as keyed_in.bin$NL" 'err_is ""'
done

# The generator's file, byte for byte as the tests that use it expect
# (SEVEN_THREE is -s 7 -k 3, DEFAULT no options: seed 1, keys of any value),
# whatever the form and place of the options.
SEVEN_THREE=149c909dcf46de98bb694649f812958c48f600c0c4fe55ed575433881c62b02d
DEFAULT=022d0fed6a6fc67b9df7a6ba4606ca3626ff20cd4d346756ee5cdac287558d8a
row G01 '' '$GN -s 7 -k 3 20 f' 0 "" 'err_is "" && sha_is f $SEVEN_THREE'
row G02 '' '$GN 20 f' 0 "" 'err_is "" && sha_is f $DEFAULT'
row G03 '' '$GN -s 1 20 f' 0 "" 'sha_is f $DEFAULT'
row G04 '' '$GN --seed=7 --keys=3 20 f' 0 "" 'sha_is f $SEVEN_THREE'
row G05 '' '$GN -s7 -k3 20 f' 0 "" 'sha_is f $SEVEN_THREE'
row G06 '' '$GN 20 f -s 7 -k 3' 0 "" 'sha_is f $SEVEN_THREE'
row G07 '' '$GN -s 7 -k 3 0 f' 0 "" '[ -f f ] && [ ! -s f ]'
row G08 '' '$GN 20 nowhere/f' 1 "" 'err_has "nowhere/f: No such file or directory" && unchanged'

finish
