#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests what a user installs: cmake --install into a scratch prefix puts
# the program and its companions, their man pages (compressed, with the
# version on their title lines) and the bash completion under every
# program's name where they belong, and the library with its header, its
# pkg-config file, its page and its Python module, and nothing else; the
# installed programs run, the pages render without a warning, the
# completion completes; the library exports its calls alone, and a C
# program built against the prefix and the Python module sort with it;
# and the Debian packages (tolbrike, tolbrike-cluster, libtolbrike1,
# libtolbrike-dev, python3-tolbrike) hold the same between them, each with
# its own licence and changelog, name the libraries and the packages they
# need, are hardened, and pass lintian without an error or a warning. CI runs this (tools/test.sh under .ci/run), so the packages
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
MULTIARCH=$(${CXX:-c++} -print-multiarch 2>/dev/null || true)
LIBDIR=lib${MULTIARCH:+/$MULTIARCH}
INSTALLED="bin/tolbrike
bin/tolbrike-check
bin/tolbrike-gen
bin/tolbrike-plan
include/tolbrike.h
lib/python3/dist-packages/tolbrike/__init__.py
$LIBDIR/libtolbrike.so -> libtolbrike.so.1
$LIBDIR/libtolbrike.so.1 -> libtolbrike.so.1.1.0
$LIBDIR/libtolbrike.so.1.1.0
$LIBDIR/pkgconfig/tolbrike.pc
share/bash-completion/completions/tolbrike
share/bash-completion/completions/tolbrike-check -> tolbrike
share/bash-completion/completions/tolbrike-gen -> tolbrike
share/bash-completion/completions/tolbrike-plan -> tolbrike
share/doc/tolbrike/copyright
share/man/man1/tolbrike-check.1.gz
share/man/man1/tolbrike-gen.1.gz
share/man/man1/tolbrike-plan.1.gz
share/man/man1/tolbrike.1.gz
share/man/man3/tolbrike_cancel.3.gz -> tolbrike_sort.3.gz
share/man/man3/tolbrike_sort.3.gz
share/man/man3/tolbrike_version.3.gz -> tolbrike_sort.3.gz"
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
# --help and --version as the GNU tools take them: on standard output,
# status 0; any other spelling keeps the usage screen and status 1.
run I03h "$BIN/tolbrike" -Fx -L1 --help
same I03h "$status:$(sed -n 1p "$OUTS/I03h.out"):$(wc -c <"$OUTS/I03h.err")" \
  "0:TOLBRIKE 1.1.0 -- sorts a file of fixed-length binary records:0"
run I03v "$BIN/tolbrike" --version
same I03v "$status:$(cat "$OUTS/I03v.out")" "0:tolbrike 1.1.0"
for wrong in --HELP --f --help=x; do
  run "I03w $wrong" "$BIN/tolbrike" "$wrong"
  same "I03w $wrong" "$status:$(head -1 "$OUTS/I03w $wrong.out")" "1:Unknown switch: $(tr a-z A-Z <<<"$wrong")"
done
cd "$SCRATCH"

# The library: its calls alone exported, of the version node TOLBRIKE_1,
# under its soname. A C program built against the prefix with pkg-config
# sorts in one process: in place, a missing input refused, into a target,
# a job that is not valid, and, where a data limit can make the sort one
# of several passes, one cancelled from another thread; it writes nothing
# to its standard output or error, and finds the process as it left it.
# The Python module, from the prefix, sorts, raises SortError, and turns
# Ctrl-C into a cancelled sort and KeyboardInterrupt. A sanitizer's
# runtime cannot be loaded into Python, nor live under a data limit: the
# cancelled sorts and the module are left out there.
case_dir L01
LIB=$PREFIX/$LIBDIR/libtolbrike.so.1
same L01 "$(nm -D --defined-only "$LIB" | awk '{print $3}' | sort)" "TOLBRIKE_1
tolbrike_cancel@@TOLBRIKE_1
tolbrike_sort@@TOLBRIKE_1
tolbrike_version@@TOLBRIKE_1"
same L01s "$(objdump -p "$LIB" | awk '$1 == "SONAME" {print $2}')" libtolbrike.so.1
export PKG_CONFIG_PATH=$PREFIX/$LIBDIR/pkgconfig
same L01p "$(pkg-config --modversion tolbrike)" 1.1.0
sanitize=()
[ -n "${TOLBRIKE_SANITIZED:-}" ] && sanitize=("-fsanitize=$TOLBRIKE_SANITIZED")
# shellcheck disable=SC2046  # pkg-config's words are the compiler's
cc -std=c11 -Wall -Wextra -Werror "${sanitize[@]}" "$HERE/../lib/sorts.c" -o sorts \
  $(pkg-config --cflags --libs tolbrike) -Wl,-rpath,"$(pkg-config --variable=libdir tolbrike)" -lpthread
"$TOLBRIKE_GEN" -s 5 2000 in.dat
cp in.dat in.orig
"$TOLBRIKE_GEN" -s 7 400000 big.dat
cp big.dat big.orig
mkdir runs
if [ -n "${TOLBRIKE_SANITIZED:-}" ]; then
  run L02 ./sorts "$PWD"
else
  run L02 bash -c 'ulimit -d 20000 && CANCEL=1 exec ./sorts "$1"' _ "$PWD"
fi
same L02 "$status:$(cat "$OUTS/L02.out" "$OUTS/L02.err")" "0:"
[ "$status" = 0 ] || cat sorts.log >&2 || true
run L02c "$BIN/tolbrike-check" -L100 -D0,10 -A10,5 in.dat in.orig
same L02c "$status" 0
run L02t "$BIN/tolbrike-check" -L100 out.dat in.orig
same L02t "$status" 0
check L02b cmp -s big.dat big.orig
same L02r "$(ls runs)" ""
if [ -z "${TOLBRIKE_SANITIZED:-}" ]; then
  "$TOLBRIKE_GEN" -s 5 2000 in.dat
  run L03 env PYTHONPATH="$PREFIX/lib/python3/dist-packages" CANCEL=1 \
    bash -c 'ulimit -d 60000 && exec python3 "$1" "$2"' _ "$HERE/../lib/sort.py" "$PWD"
  same L03 "$status:$(grep -c '^ok ' "$OUTS/L03.out"):$(grep -v '^ok ' "$OUTS/L03.out" "$OUTS/L03.err" || true)" "0:5:"
  check L03b cmp -s big.dat big.orig
  same L03r "$(ls runs)" ""
else
  echo "L03 left out: built with $TOLBRIKE_SANITIZED, whose runtime Python cannot load"
fi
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
-=-F|-L|-T|-M|-A|-D|-S |--help |--version |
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
LIBRARY_DEB_FILES="lrwxrwxrwx root/root ./usr/$LIBDIR/libtolbrike.so.1 -> libtolbrike.so.1.1.0
-rw-r--r-- root/root ./usr/$LIBDIR/libtolbrike.so.1.1.0
-rw-r--r-- root/root ./usr/share/doc/libtolbrike1/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/libtolbrike1/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/libtolbrike1"
DEV_DEB_FILES="-rw-r--r-- root/root ./usr/include/tolbrike.h
lrwxrwxrwx root/root ./usr/$LIBDIR/libtolbrike.so -> libtolbrike.so.1
-rw-r--r-- root/root ./usr/$LIBDIR/pkgconfig/tolbrike.pc
-rw-r--r-- root/root ./usr/share/doc/libtolbrike-dev/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/libtolbrike-dev/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/libtolbrike-dev
lrwxrwxrwx root/root ./usr/share/man/man3/tolbrike_cancel.3.gz -> tolbrike_sort.3.gz
-rw-r--r-- root/root ./usr/share/man/man3/tolbrike_sort.3.gz
lrwxrwxrwx root/root ./usr/share/man/man3/tolbrike_version.3.gz -> tolbrike_sort.3.gz"
PYTHON_DEB_FILES="-rw-r--r-- root/root ./usr/lib/python3/dist-packages/tolbrike/__init__.py
-rw-r--r-- root/root ./usr/share/doc/python3-tolbrike/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/python3-tolbrike/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/python3-tolbrike"
# The maintainer, as the build was configured.
MAINTAINER=$(sed -n 's/^TOLBRIKE_MAINTAINER:STRING=//p' "$BUILD_DIR/CMakeCache.txt")

# contents PACKAGE: its files and links, "mode owner path [-> target]".
contents() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ {line = $1 " " $2 " " $6; if (NF > 6) line = line " " $7 " " $8; print line}' |
    sort -k3,3
}

# package_checks ID PACKAGE NAME FILES [SECTION]: what each package holds:
# its files, its directories, its fields, its changelog, and lintian's
# verdict.
package_checks() {
  local id=$1 package=$2 name=$3 files=$4 section=${5:-utils}
  same "$id files" "$(contents "$package")" "$files"
  same "$id dirs" "$(dpkg-deb -c "$package" | awk '$1 ~ /^d/ {print $1, $2}' | sort -u)" "drwxr-xr-x root/root"
  same "$id Package" "$(dpkg-deb -f "$package" Package)" "$name"
  same "$id Version" "$(dpkg-deb -f "$package" Version)" "$VERSION"
  same "$id Section" "$(dpkg-deb -f "$package" Section)" "$section"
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
  library_package=$DEB/libtolbrike1_${VERSION}_$ARCH.deb
  dev_package=$DEB/libtolbrike-dev_${VERSION}_$ARCH.deb
  python_package=$DEB/python3-tolbrike_${VERSION}_all.deb
  wanted=$(printf '%s\n' "$(basename "$package")" "$(basename "$library_package")" "$(basename "$dev_package")" \
    "$(basename "$python_package")" | sort)
  if [ -n "${TOLBRIKE_CLUSTER:-}" ]; then
    wanted=$(printf '%s\n%s\n' "$wanted" "$(basename "$cluster_package")" | sort)
  fi
  same D01 "$(find "$DEB" -maxdepth 1 -name '*.deb' -printf '%f\n' | sort)" "$wanted"
  package_checks D01 "$package" tolbrike "$DEB_FILES"
  depends=$(dpkg-deb -f "$package" Depends)
  check D02 grep -q "libc6" <<<"$depends"
  check D02s grep -q "libstdc++6" <<<"$depends"
  check D02m grep -vq "mpi" <<<"$depends"
  same D02r "$(dpkg-deb -f "$package" Recommends)" bash-completion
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
  # The library's packages: the runtime named for the soname, with its
  # symbols and ldconfig's trigger; the development part tied to its
  # version; the module on any architecture, needing the runtime and a
  # Python 3. The library is hardened as the programs are.
  package_checks D08 "$library_package" libtolbrike1 "$LIBRARY_DEB_FILES" libs
  same D08s "$(dpkg-deb -I "$library_package" symbols)" "$(sed 's/@[A-Z_]*@//' "$BUILD_DIR/debian/library/symbols")"
  same D08t "$(dpkg-deb -I "$library_package" triggers)" "activate-noawait ldconfig"
  same D08h "$(dpkg-deb -I "$library_package" shlibs)" "libtolbrike 1 libtolbrike1 (>= $VERSION)"
  check D08d grep -q "libc6" <<<"$(dpkg-deb -f "$library_package" Depends)"
  package_checks D09 "$dev_package" libtolbrike-dev "$DEV_DEB_FILES" libdevel
  same D09d "$(dpkg-deb -f "$dev_package" Depends)" "libtolbrike1 (= $VERSION)"
  package_checks D10 "$python_package" python3-tolbrike "$PYTHON_DEB_FILES" python
  same D10d "$(dpkg-deb -f "$python_package" Depends)" "libtolbrike1 (>= $VERSION), python3:any"
  dpkg-deb -x "$library_package" "$DEB/root"
  same D11 "$(readelf -h "$DEB/root/usr/$LIBDIR/libtolbrike.so.1.1.0" | awk '$1 == "Type:" {print $2}')" DYN
  check D11n grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <(readelf -d "$DEB/root/usr/$LIBDIR/libtolbrike.so.1.1.0")
  check D11r grep -q GNU_RELRO <(readelf -lW "$DEB/root/usr/$LIBDIR/libtolbrike.so.1.1.0")
else
  echo "D01 to D07 left out: dpkg-deb and dpkg-shlibdeps (dpkg-dev) are missing"
fi

finish
