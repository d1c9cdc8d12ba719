#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests what a user installs: cmake --install into a scratch prefix puts
# the program, the checker, the generator, their man pages and the bash
# completion where they belong and nothing else; the installed programs
# run, the pages render without a warning, the completion completes; and
# the Debian package holds the same, with its library dependencies.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
: "${BUILD_DIR:?set BUILD_DIR to the build tree}"
: "${CMAKE:=cmake}"
: "${CPACK:=cpack}"

# check ID TEST...: one check; TEST is a command that must succeed.
check() {
  local id=$1
  shift
  checks=$((checks + 1))
  if ! "$@"; then fail "$id" "$*"; fi
}

# same ID GOT WANT: one check that two texts are equal.
same() {
  checks=$((checks + 1))
  [ "$2" = "$3" ] || fail "$1" "got [$2], expected [$3]"
}

new_scratch PREFIX
"$CMAKE" --install "$BUILD_DIR" --prefix "$PREFIX" >"$OUTS/install.log"
BIN=$PREFIX/bin

# The files, exactly: no test program among them, the licence among them;
# tolbrike-cluster where MPI was found.
INSTALLED="bin/tolbrike
bin/tolbrike-check
bin/tolbrike-gen
share/bash-completion/completions/tolbrike
share/doc/tolbrike/copyright
share/man/man1/tolbrike-check.1
share/man/man1/tolbrike-gen.1
share/man/man1/tolbrike.1"
PAGES="tolbrike tolbrike-check tolbrike-gen"
if [ -n "${TOLBRIKE_CLUSTER:-}" ]; then
  INSTALLED=$(printf '%s\nbin/tolbrike-cluster\nshare/man/man1/tolbrike-cluster.1\n' "$INSTALLED" | sort)
  PAGES+=" tolbrike-cluster"
fi
same I01 "$(cd "$PREFIX" && find . -type f -printf '%P\n' | sort)" "$INSTALLED"

# The installed programs sort, check and tell their version.
case_dir I02
"$BIN/tolbrike-gen" -s 5 2000 data.bin
cp data.bin input.bin
run I02 "$BIN/tolbrike" -Fdata.bin -L100 -A0,10
same I02 "$status" 0
run I02c "$BIN/tolbrike-check" -L100 -A0,10 -c data.bin
same I02c "$status" 0
run I02u "$BIN/tolbrike-check" -L100 -A0,10 -c input.bin
same I02u "$status" 1
run I02s "$BIN/tolbrike-check" -L100 -A0,10 data.bin input.bin
same I02s "$status" 0
run I03 "$BIN/tolbrike"
same I03 "$(sed -n 2p "$OUTS/I03.out")" "TOLBRIKE 1.1.0 -- sorts a file of fixed-length binary records"
same I03c "$("$BIN/tolbrike-check" --version | head -1)" "tolbrike-check 1.1.0"
same I03g "$("$BIN/tolbrike-gen" --version | head -1)" "tolbrike-gen 1.1.0"
cd "$SCRATCH"

# The pages render without a warning, and man finds them under the prefix.
for page in $PAGES; do
  same "I04 $page" "$(groff -man -ww -z "$PREFIX/share/man/man1/$page.1" 2>&1)" ""
  if command -v man >/dev/null; then
    same "I04 man $page" "$(MANPATH=$PREFIX/share/man man -w "$page")" "$PREFIX/share/man/man1/$page.1"
    check "I04 name $page" grep -q "^NAME" <(MANPATH=$PREFIX/share/man MANWIDTH=80 man "$page" 2>/dev/null)
  fi
done

# The completion: WORD completes to the replies, each ended by | here.
case_dir I05
mkdir runs
: >data.bin >dear.bin >'my file.dat'
completes() {
  bash -c '. "$1"; COMP_WORDS=(tolbrike "$2"); COMP_CWORD=1; _tolbrike; for r in "${COMPREPLY[@]}"; do printf "%s|" "$r"; done' \
    _ "$PREFIX/share/bash-completion/completions/tolbrike" "$1"
}
while IFS='=' read -r word want; do
  same "I05 $word" "$(completes "$word")" "$want"
done <<'EOF'
-Fda=-Fdata.bin |
-fd=-fdata.bin |-fdear.bin |
-Tmy=-Tmy\ file.dat |
-Fr=-Fruns/|
-Mr=-Mruns/|
-Md=
-L1=
-=-F|-L|-T|-M|-A|-D|-S |
EOF
cd "$SCRATCH"

# The Debian package: the same files under /usr, the libraries it needs
# named, and the program in it runs.
if command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null; then
  new_scratch DEB
  "$CPACK" -G DEB -B "$DEB" --config "$BUILD_DIR/CPackConfig.cmake" >"$OUTS/cpack.log" 2>&1
  package=$(find "$DEB" -maxdepth 1 -name 'tolbrike_1.1.0_*.deb')
  check D01 test -f "$package"
  same D01f "$(dpkg-deb -c "$package" | awk '$1 !~ /^d/ {print $6}' | sed 's,^\./usr/,,' | sort)" "$INSTALLED"
  depends=$(dpkg-deb -f "$package" Depends)
  check D02 grep -q "libc6" <<<"$depends"
  check D02s grep -q "libstdc++6" <<<"$depends"
  dpkg-deb -x "$package" "$DEB/root"
  run D03 "$DEB/root/usr/bin/tolbrike"
  same D03 "$status" 1
else
  echo "D01 to D03 left out: dpkg-deb and dpkg-shlibdeps (dpkg-dev) are missing"
fi

finish
