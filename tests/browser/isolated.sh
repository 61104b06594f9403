#!/bin/sh
# Runs a command on a machine of its own: a private mount namespace whose /etc is an overlay on
# the machine's (what the command writes under /etc lands in a scratch directory, and the
# machine's /etc is never touched), a network namespace with loopback alone (kivo can serve on
# its real port, and nothing can leave), and a process namespace, so that every process the
# command starts ends with it, also when this script is killed. Exits 77 when this machine
# can't make such namespaces.
#   isolated.sh COMMAND [ARG...]
set -eu

if [ "${KIVO_ISOLATED:-}" != inside ]; then
  # As another user, a user namespace maps them to root in it.
  map=""
  [ "$(id -u)" = 0 ] || map=--map-root-user
  command -v unshare >/dev/null && command -v ip >/dev/null || {
    echo "SKIP: isolation needs unshare (util-linux) and ip (iproute2)" >&2
    exit 77
  }
  if ! unshare $map --mount --net --pid --fork --kill-child true 2>/dev/null; then
    echo "SKIP: this machine does not allow private mount, network and process namespaces" >&2
    exit 77
  fi
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  mkdir "$scratch/upper" "$scratch/work"
  status=0
  # unshare dies with this script (the kernel kills it), and its namespaces with it.
  KIVO_ISOLATED=inside KIVO_ETC_UPPER="$scratch/upper" KIVO_ETC_WORK="$scratch/work" \
    setpriv --pdeathsig KILL -- \
    unshare $map --mount --net --pid --fork --kill-child --mount-proc "$0" "$@" || status=$?
  exit $status
fi

ip link set lo up
mount -t overlay kivo-etc -o "lowerdir=/etc,upperdir=$KIVO_ETC_UPPER,workdir=$KIVO_ETC_WORK" /etc
exec "$@"
