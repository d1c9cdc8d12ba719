#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests what a user installs: cmake --install into a scratch prefix puts
# the program and its companions, their man pages (compressed, with the
# version on their title lines) and the bash completion under every
# program's name where they belong and nothing else; the installed programs
# run, the pages render without a warning, the completion completes; and
# the Debian packages, tolbrike and tolbrike-cluster, hold the same between
# them, each with its own licence and changelog, name the libraries and
# the package they need, are hardened, and pass lintian without an error
# or a warning. CI runs this (tools/test.sh under .ci/run), so the packages
# are built and held to lintian on every run.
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

# The files, exactly, and the links with their targets: no test program
# among them, the licence among them; tolbrike-cluster where MPI was found.
INSTALLED="bin/tolbrike
bin/tolbrike-check
bin/tolbrike-gen
bin/tolbrike-plan
share/bash-completion/completions/tolbrike
share/bash-completion/completions/tolbrike-check -> tolbrike
share/bash-completion/completions/tolbrike-gen -> tolbrike
share/bash-completion/completions/tolbrike-plan -> tolbrike
share/doc/tolbrike/copyright
share/man/man1/tolbrike-check.1.gz
share/man/man1/tolbrike-gen.1.gz
share/man/man1/tolbrike-plan.1.gz
share/man/man1/tolbrike.1.gz"
PAGES="tolbrike tolbrike-check tolbrike-gen tolbrike-plan"
if [ -n "${TOLBRIKE_CLUSTER:-}" ]; then
  INSTALLED=$(printf '%s\n%s\n' "$INSTALLED" "bin/tolbrike-cluster
share/bash-completion/completions/tolbrike-cluster -> tolbrike
share/man/man1/tolbrike-cluster.1.gz" | sort)
  PAGES+=" tolbrike-cluster"
fi
# listing DIR: the files and links under DIR, one a line, sorted.
listing() {
  (cd "$1" && find . \( -type f -printf '%P\n' \) -o \( -type l -printf '%P -> %l\n' \) | sort)
}
same I01 "$(listing "$PREFIX")" "$INSTALLED"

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
run I03p "$BIN/tolbrike-plan" --report-for 100 90
same I03p "$status" 0
cd "$SCRATCH"

# The pages: compressed at the highest level, with neither a name nor a
# time in the header (gzip -9n, as Debian wants them); the version on the
# title line; they render without a warning, as installed and as
# configured in the build tree; and man finds them under the prefix.
for page in $PAGES; do
  file=$PREFIX/share/man/man1/$page.1.gz
  same "I04 gzip $page" "$(od -An -tx1 -N10 "$file" | tr -d ' ')" 1f8b0800000000000203
  title=$(zcat "$file" | grep '^\.TH')
  upper=$(tr a-z A-Z <<<"$page")
  check "I04 title $page" grep -Eqx \
    "\\.TH $upper 1 \"[0-9]{4}-[0-9]{2}-[0-9]{2}\" \"tolbrike 1\\.1\\.0\" \"User Commands\"" <<<"$title"
  same "I04 $page" "$(zcat "$file" | groff -man -ww -z 2>&1)" ""
  if command -v man >/dev/null; then
    for source in "$file" "$BUILD_DIR/man/$page.1"; do
      same "I04 man -l $source" "$(MANWIDTH=80 man --warnings -l "$source" 2>&1 >/dev/null)" ""
    done
    same "I04 man $page" "$(MANPATH=$PREFIX/share/man man -w "$page")" "$file"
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

# The Debian packages: between them the same files under /usr, and the
# licence, the changelog and lintian's overrides of each; every directory
# and file root's, with the usual modes.
VERSION=1.1.0-1
ARCH=$(dpkg --print-architecture 2>/dev/null || true)
DEB_FILES="-rwxr-xr-x root/root ./usr/bin/tolbrike
-rwxr-xr-x root/root ./usr/bin/tolbrike-check
-rwxr-xr-x root/root ./usr/bin/tolbrike-gen
-rwxr-xr-x root/root ./usr/bin/tolbrike-plan
-rw-r--r-- root/root ./usr/share/bash-completion/completions/tolbrike
lrwxrwxrwx root/root ./usr/share/bash-completion/completions/tolbrike-check -> tolbrike
lrwxrwxrwx root/root ./usr/share/bash-completion/completions/tolbrike-gen -> tolbrike
lrwxrwxrwx root/root ./usr/share/bash-completion/completions/tolbrike-plan -> tolbrike
-rw-r--r-- root/root ./usr/share/doc/tolbrike/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/tolbrike/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/tolbrike
-rw-r--r-- root/root ./usr/share/man/man1/tolbrike-check.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/tolbrike-gen.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/tolbrike-plan.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/tolbrike.1.gz"
CLUSTER_DEB_FILES="-rwxr-xr-x root/root ./usr/bin/tolbrike-cluster
lrwxrwxrwx root/root ./usr/share/bash-completion/completions/tolbrike-cluster -> tolbrike
-rw-r--r-- root/root ./usr/share/doc/tolbrike-cluster/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/tolbrike-cluster/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/tolbrike-cluster
-rw-r--r-- root/root ./usr/share/man/man1/tolbrike-cluster.1.gz"
# The maintainer, as the build was configured.
MAINTAINER=$(sed -n 's/^TOLBRIKE_MAINTAINER:STRING=//p' "$BUILD_DIR/CMakeCache.txt")

# contents PACKAGE: its files and links, "mode owner path [-> target]".
contents() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ {line = $1 " " $2 " " $6; if (NF > 6) line = line " " $7 " " $8; print line}' |
    sort -k3,3
}

# package_checks ID PACKAGE NAME FILES: what each package holds: its
# files, its directories, its fields, its changelog, and lintian's verdict.
package_checks() {
  local id=$1 package=$2 name=$3 files=$4
  same "$id files" "$(contents "$package")" "$files"
  same "$id dirs" "$(dpkg-deb -c "$package" | awk '$1 ~ /^d/ {print $1, $2}' | sort -u)" "drwxr-xr-x root/root"
  same "$id Package" "$(dpkg-deb -f "$package" Package)" "$name"
  same "$id Version" "$(dpkg-deb -f "$package" Version)" "$VERSION"
  same "$id Section" "$(dpkg-deb -f "$package" Section)" utils
  same "$id Priority" "$(dpkg-deb -f "$package" Priority)" optional
  same "$id Maintainer" "$(dpkg-deb -f "$package" Maintainer)" "$MAINTAINER"
  check "$id not localhost" grep -vq localhost <<<"$MAINTAINER"
  # A summary and a long description of more than one line.
  check "$id Description" test "$(dpkg-deb -f "$package" Description | wc -l)" -gt 3
  # The changelog: of this version, from the maintainer, in the form
  # dpkg reads, compressed with neither a name nor a time.
  local log=$DEB/$name.changelog
  dpkg-deb --fsys-tarfile "$package" | tar -xO "./usr/share/doc/$name/changelog.Debian.gz" >"$log.gz"
  same "$id changelog gzip" "$(od -An -tx1 -N10 "$log.gz" | tr -d ' ')" 1f8b0800000000000203
  zcat "$log.gz" >"$log"
  local field fields=""
  for field in Source Version Maintainer; do fields+="$(dpkg-parsechangelog -l "$log" -S $field)/"; done
  same "$id changelog" "$fields" "tolbrike/$VERSION/$MAINTAINER/"
  # lintian, on the package as Debian would check it: no error and no
  # warning (it warns when run as root, which says nothing of the package).
  if command -v lintian >/dev/null; then
    same "$id lintian" "$(lintian --tag-display-limit 0 "$package" 2>&1 |
      grep -vx 'running with root privileges is not recommended!')" ""
  else
    echo "$id lintian left out: lintian is missing"
  fi
}

# hardened ID BINARY: built as Debian's hardening asks: a position-
# independent executable, its relocations read-only and bound at start,
# its stack guarded, and (but under a sanitizer) libc's checked calls.
hardened() {
  local id=$1 binary=$2
  same "$id PIE" "$(readelf -h "$binary" | awk '$1 == "Type:" {print $2}')" DYN
  check "$id BIND_NOW" grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <(readelf -d "$binary")
  check "$id RELRO" grep -q GNU_RELRO <(readelf -lW "$binary")
  check "$id stack" grep -q __stack_chk_fail <(readelf --dyn-syms -W "$binary")
  if [ -z "${TOLBRIKE_SANITIZED:-}" ]; then
    check "$id fortify" grep -Eq '__[a-z]+_chk\b' <(readelf --dyn-syms -W "$binary" | grep -v __stack_chk)
    # hardening-check (devscripts) agrees; control-flow protection it
    # cannot find, as the C library's own start files lack it.
    if command -v hardening-check >/dev/null; then
      check "$id hardening-check" hardening-check --quiet --nocfprotection "$binary"
    fi
  fi
}

if command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null; then
  new_scratch DEB
  "$CPACK" -G DEB -B "$DEB" --config "$BUILD_DIR/CPackConfig.cmake" >"$OUTS/cpack.log" 2>&1
  package=$DEB/tolbrike_${VERSION}_$ARCH.deb
  cluster_package=$DEB/tolbrike-cluster_${VERSION}_$ARCH.deb
  wanted=$(basename "$package")
  if [ -n "${TOLBRIKE_CLUSTER:-}" ]; then
    wanted=$(printf '%s\n%s\n' "$wanted" "$(basename "$cluster_package")" | sort)
  fi
  same D01 "$(find "$DEB" -maxdepth 1 -name '*.deb' -printf '%f\n' | sort)" "$wanted"
  package_checks D01 "$package" tolbrike "$DEB_FILES"
  depends=$(dpkg-deb -f "$package" Depends)
  check D02 grep -q "libc6" <<<"$depends"
  check D02s grep -q "libstdc++6" <<<"$depends"
  check D02m grep -vq "mpi" <<<"$depends"
  same D02r "$(dpkg-deb -f "$package" Recommends)" ""
  dpkg-deb -x "$package" "$DEB/root"
  run D03 "$DEB/root/usr/bin/tolbrike"
  same D03 "$status" 1
  for program in tolbrike tolbrike-check tolbrike-gen tolbrike-plan; do
    hardened "D04 $program" "$DEB/root/usr/bin/$program"
  done
  if [ -n "${TOLBRIKE_CLUSTER:-}" ]; then
    package_checks D05 "$cluster_package" tolbrike-cluster "$CLUSTER_DEB_FILES"
    # The MPI library, by the package that holds the one the program loads.
    mpi_library=$(ldd "$TOLBRIKE_CLUSTER" | awk '$1 ~ /^libmpi\.so/ {print $3}')
    mpi_package=$(dpkg -S "$(readlink -f "$mpi_library")" | sed 's/[:,].*//')
    depends=$(dpkg-deb -f "$cluster_package" Depends)
    check D06 grep -q "^tolbrike (= $VERSION), " <<<"$depends"
    check D06m grep -Eq "(^|, )$mpi_package( |,|$)" <<<"$depends"
    same D06r "$(dpkg-deb -f "$cluster_package" Recommends)" openmpi-bin
    dpkg-deb -x "$cluster_package" "$DEB/root"
    hardened "D07 tolbrike-cluster" "$DEB/root/usr/bin/tolbrike-cluster"
  fi
else
  echo "D01 to D07 left out: dpkg-deb and dpkg-shlibdeps (dpkg-dev) are missing"
fi

finish
