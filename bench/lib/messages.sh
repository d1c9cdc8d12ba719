# SPDX-License-Identifier: MIT
# bench/lib/messages.sh: the two kinds of message every part of the
# benchmark gives, both on standard error. die ends the harness with status 2;
# note tells of its progress and goes on.

die() {
  echo "run.sh: $*" >&2
  exit 2
}
note() {
  echo "$*" >&2
}
