# SPDX-License-Identifier: MIT
# cluster_lib.sh: what the scripts of tolbrike-cluster share, sourced after
# lib.sh: the programs, Open MPI's leave to run as root, the launcher of
# the ranks (mpirun, or a node of their own each), the stable reference
# sort to compare with, and the check that a job left nothing of its own
# behind.
: "${TOLBRIKE_CLUSTER:?set TOLBRIKE_CLUSTER to the built tolbrike-cluster}"
: "${TOLBRIKE_CLUSTER_FREEMEM:?set TOLBRIKE_CLUSTER_FREEMEM to the built tolbrike-cluster-freemem}"
CL=$TOLBRIKE_CLUSTER
CLF=$TOLBRIKE_CLUSTER_FREEMEM
# Open MPI refuses root unless told twice.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
# The directories of the programs and of these scripts, which every node
# must see as the shared file system holds them on a cluster, also where
# they lie under /tmp (a clone built there).
NODES_PROGRAMS=$(dirname "$CL"):$(dirname "$CLF"):$HERE
# What starts the ranks: mpirun, the ranks processes of this one machine;
# or with TOLBRIKE_LAUNCH=nodes, nodes-mpirun, each rank a node of its own
# with a private /tmp and work directory, over TCP, the scratch directory
# alone shared between them, as a parallel file system.
LAUNCH=${TOLBRIKE_LAUNCH:-mpirun}
case $LAUNCH in
mpirun) LAUNCHER=mpirun ;;
nodes)
  LAUNCHER=$HERE/nodes-mpirun
  export TOLBRIKE_NODES_SHARED=$SCRATCH:$NODES_PROGRAMS
  ;;
*)
  echo "TOLBRIKE_LAUNCH=$LAUNCH: mpirun or nodes" >&2
  exit 1
  ;;
esac

# stable LENGTH "KEYS" INPUT: the stable sort of INPUT, $OUTS/CASE.stable.
stable() {
  # shellcheck disable=SC2086
  "$MODEL" stable -L"$1" $2 "$3" "$OUTS/$CASE.stable"
}

# as_stable LENGTH "KEYS" SORTED INPUT: SORTED is the stable sort of INPUT.
as_stable() {
  stable "$1" "$2" "$4"
  if ! cmp -s "$OUTS/$CASE.stable" "$3"; then
    echo "$CASE: $3 is not the stable sort: $(cmp "$OUTS/$CASE.stable" "$3" 2>&1 | head -1)" >&2
    return 1
  fi
}

# parts_of DIR: the parts that DIR/manifest names, as paths, in order.
parts_of() {
  awk -v dir="$1" '$1 == "part" { print dir "/" $3 }' "$1/manifest"
}

# parts_listed DIR: DIR holds its manifest and the parts it names, regular
# files, and nothing else.
parts_listed() {
  local want
  want=$( (echo "$1/manifest"; parts_of "$1") | sort | tr '\n' ' ')
  [ "$(find "$1" -mindepth 1 | sort | tr '\n' ' ')" = "$want" ] && [ -z "$(find "$1" -mindepth 1 ! -type f)" ] ||
    { echo "$CASE: $1 holds $(find "$1" -mindepth 1 -printf '%y %f, '), the manifest names $want" >&2; return 1; }
}

# nothing_left [SPARED]: no rank directory, no result beside the target,
# no staged part or manifest and no run file remain, but under the
# directory SPARED, a killed rank's own.
nothing_left() {
  local left spared=()
  [ -z "${1:-}" ] || spared=(-path "./$1" -prune -o)
  left=$(find . "${spared[@]}" \( -name 'TOLBRIKE-R*' -o -name '.TOLBRIKE-cluster.*' -o -name '.manifest*' \
    -o -name '.part.*' -o -regex '.*/TOLBRIKE\.[0-9]+' \) -print)
  [ -z "$left" ] || { echo "$CASE: left behind: $left" >&2; return 1; }
}
