# SPDX-License-Identifier: MIT
# bench/lib/inputs.sh: the inputs the programs sort and the work directory
# that holds them. It turns a size into bytes, checks the work directory's
# names and free space, and generates each input or keeps the one there.

# ---- The sizes ----

# Bytes of a size: 100M is 100000000.
size_bytes() {
  local n=${1%[KkMmGg]} unit=${1:${#1}-1}
  [[ $n =~ ^[0-9]+$ ]] || die "bad size $1"
  case $unit in
  [Kk]) n=$((n * 1000)) ;;
  [Mm]) n=$((n * 1000000)) ;;
  [Gg]) n=$((n * 1000000000)) ;;
  esac
  if [ $((n % RECORD)) -ne 0 ] || [ "$n" -lt $((2 * RECORD)) ]; then
    die "size $1 is not a multiple of $RECORD bytes, or below two records"
  fi
  echo "$n"
}

# ---- The work directory ----

# Disk needed in the work directory, at most, while a size runs: about four
# times the size with --peers (the input, the whole-record case's reference
# output, and a program's output with its temporary files, up to twice the
# size while tolbrike merges its last runs), three times with --sweep.
#   100M: 0.4 GB    1G: 4 GB    4G: 16 GB    16G: 64 GB
# With a cluster row, about six times: the ranks also hold what they
# received, the records with their 8-byte input positions (1.08 times the
# size), and sort it into a sorted copy beside it, with their runs between.
#   100M: 0.6 GB    1G: 6 GB    4G: 24 GB    16G: 96 GB
# The other inputs (equal, three, one) take the place of the random one, not
# more room; with --keep the inputs of every size stay (up to four times
# each size). The script refuses to start a size that the free space cannot
# hold.

# tolbrike upper-cases its arguments and finds each component of a path
# ignoring case, so no component of the work directory may share its name,
# ignoring case, with another entry of its parent; the harness's own files
# are named in upper case, so that each is found exactly.
check_work_dir() {
  local parent=/ comp count entry name
  local -a comps
  IFS=/ read -ra comps <<<"${work#/}"
  for comp in "${comps[@]}"; do
    [ -n "$comp" ] || continue
    count=0
    for entry in "${parent%/}"/* "${parent%/}"/.[!.]* "${parent%/}"/..?*; do
      [ -e "$entry" ] || [ -L "$entry" ] || continue
      name=${entry##*/}
      [ "${name^^}" != "${comp^^}" ] || count=$((count + 1))
    done
    [ "$count" -le 1 ] ||
      die "$parent holds several names that differ from $comp only in case; tolbrike, which upper-cases its arguments, could take another one"
    parent=${parent%/}/$comp
  done
}

# Refuses to go on when the work directory has less than $1 bytes free.
need_space() {
  local avail
  avail=$(df -B1 --output=avail "$work" | tail -n 1 | tr -d ' ')
  [ "$avail" -ge "$1" ] ||
    die "$work has $((avail / 1000000)) MB free; this step needs $(($1 / 1000000)) MB"
}

# ---- The inputs ----

# The inputs, in the order they are made, and tolbrike-gen's options for
# each: random keys, or keys drawn from 1000, 3 or a single value.
INPUT_KINDS="random equal three one"
declare -A GEN_ARGS=([random]="" [equal]="-k 1000" [three]="-k 3" [one]="-k 1")

# Generates input $3 of $2 records (with the keys of kind $1, of
# INPUT_KINDS), or keeps the one a --keep run left there. INPUT_STAMP is
# what the file must still look like after every run.
INPUT_STAMP=""
make_input() {
  local kind=$1 records=$2 file=$3 gen_args
  read -ra gen_args <<<"${GEN_ARGS[$kind]}"
  local recipe="tolbrike-gen ${gen_args[*]} $records"
  if [ -f "$file" ] && [ -f "$file.recipe" ] && [ "$(cat "$file.recipe")" = "$recipe" ] &&
    [ "$(stat -c %s "$file")" -eq $((records * RECORD)) ]; then
    note "using the kept input $file ($recipe)"
  else
    rm -f "$file" "$file.recipe"
    note "generating $file: $recipe"
    "$build/tolbrike-gen" "${gen_args[@]}" "$records" "$file"
    echo "$recipe" >"$file.recipe"
  fi
  INPUT_STAMP=$(stat -c '%s %i %y' "$file")
}

# Removes input $1 and its recipe, unless --keep keeps them for the next
# invocation.
drop_input() {
  [ "$keep" -eq 1 ] || rm -f "$1" "$1.recipe"
}
