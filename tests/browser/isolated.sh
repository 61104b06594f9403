#!/bin/sh
# Runs a command on a machine of its own: a private mount namespace where /etc, /var/lib and
# Firefox's installation directory are each an overlay on the machine's (what the command writes
# there lands in a scratch directory, and the machine's own are never touched), a network
# namespace with loopback alone (kivo can serve on its real port, and nothing can leave), and a
# process namespace, so that every process the command starts ends with it, also when this
# script is killed. The command finds each overlaid directory and where its writes went in
# KIVO_OVERLAYS, "DIR=UPPER" pairs separated by spaces. Exits 77 when this machine can't make
# such namespaces.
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
  # Firefox's installation, as browser-setup finds it: where its autoconfiguration goes.
  firefox=$(dpkg-query -L firefox-esr 2>/dev/null | sed -n 's|/defaults/pref$||p' | head -n 1) ||
    firefox=""
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  overlays=""
  for dir in /etc /var/lib $firefox; do
    upper=$scratch/$(echo "$dir" | tr / _)
    mkdir "$upper" "$upper.work"
    overlays="$overlays${overlays:+ }$dir=$upper"
  done
  status=0
  # unshare dies with this script (the kernel kills it), and its namespaces with it.
  KIVO_ISOLATED=inside KIVO_OVERLAYS="$overlays" \
    setpriv --pdeathsig KILL -- \
    unshare $map --mount --net --pid --fork --kill-child --mount-proc "$0" "$@" || status=$?
  exit $status
fi

ip link set lo up
for overlay in $KIVO_OVERLAYS; do
  dir=${overlay%%=*}
  upper=${overlay#*=}
  mount -t overlay kivo-overlay -o "lowerdir=$dir,upperdir=$upper,workdir=$upper.work" "$dir"
done
exec "$@"
