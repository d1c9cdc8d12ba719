#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests nodes-mpirun, the launcher under which the cluster scripts run
# with every rank a node of its own: each rank has a /tmp that no other
# rank and not this machine's /tmp sees, a work directory of its own (rank
# 0 the case's directory, the others their node's /tmp/node), a host name
# of its own, and the shared scratch directory in common; the ranks load
# no transport but TCP and the loopback to themselves, never shared memory.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
. "$HERE/cluster_lib.sh"
export TOLBRIKE_NODES_SHARED=$SCRATCH:$NODES_PROGRAMS
NODES=(timeout 120 "$HERE/nodes-mpirun" --oversubscribe)

# A rank leaves a mark in its /tmp, in its work directory and in the
# shared case directory, waits until every rank's shared mark is there,
# and tells what it sees: its rank, host, work directory, and the marks
# in its /tmp and in its work directory.
cat >"$SCRATCH/look" <<'END'
#!/usr/bin/env bash
r=$OMPI_COMM_WORLD_RANK
touch "/tmp/mark.$r" "$PWD/here.$r" "$1/up.$r"
for _ in $(seq 300); do
  [ "$(find "$1" -name 'up.*' | wc -l)" = "$OMPI_COMM_WORLD_SIZE" ] && break
  sleep 0.1
done
echo "$r $(hostname) $PWD $(cd /tmp && echo mark.*) $(echo here.*)"
END
chmod +x "$SCRATCH/look"
looked() {
  "${NODES[@]}" -np 4 "$SCRATCH/look" "$PWD" | sort
}
case_run N01 '' '' looked 0 "0 node-2 $SCRATCH/N01 mark.0 here.0
1 node-3 /tmp/node mark.1 here.1
2 node-4 /tmp/node mark.2 here.2
3 node-5 /tmp/node mark.3 here.3
" '[ ! -e /tmp/mark.0 ] && [ ! -e /tmp/node ] && [ "$(echo up.*)" = "up.0 up.1 up.2 up.3" ]'

# The transports the ranks of a real job load, as Open MPI reports them
# when asked to tell of its transports (btl) alone.
transports() {
  sed -n 's/.*: found loaded component \([a-z]*\)$/\1/p' "$OUTS/$CASE.err" | sort -u | tr '\n' ' '
}
case_run N02 '' '' '"${NODES[@]}" --mca btl_base_verbose 30 -np 2 $CL --version' 0 "tolbrike-cluster $(
  "$CL" --version | sed 's/.* //')
" '[ "$(transports)" = "self tcp " ]'

finish
