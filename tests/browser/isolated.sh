#!/bin/sh
# Runs a command on a machine of its own: a private mount namespace where /etc, /var/lib and
# Firefox's installation directory are each an overlay on the machine's (what the command writes
# there lands in a scratch directory, and the machine's own are never touched), a network
# namespace with loopback alone (kivo can serve on its real port, and nothing can leave), and a
# process namespace, so that every process the command starts ends with it, also when this
# script is killed. The command finds each overlaid directory and where its writes went in
# KIVO_OVERLAYS, "DIR=UPPER" pairs separated by spaces. Its home, its XDG directories and its
# TMPDIR are scratch directories too, removed with the rest: what the browsers write for their
# user (crash reports, dconf's cache) stays out of the real user's. Exits 77 when this machine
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
  # The machine's own directories where browser-setup writes (the browsers' trees under /etc,
  # Firefox's installation, kivo's state), each made in its overlay's upper layer, so that the
  # command owns them there. A user's namespace maps its root to the user alone: a directory of
  # the real root's (/etc/chromium, Firefox's defaults/pref) is nobody's in it, which no one
  # there may write in, overlay or not; the upper layer's directory, the user's, is what the
  # overlay shows instead, with the machine's files in it.
  for tree in /etc/chromium /etc/firefox /var/lib/kivo $firefox; do
    [ -d "$tree" ] || continue
    for overlay in $overlays; do
      dir=${overlay%%=*}
      case $tree in "$dir" | "$dir"/*) ;; *) continue ;; esac
      (cd "$dir" && find "./${tree#"$dir"}" -type d -printf '%m %p\n' 2>/dev/null) |
        while read -r mode path; do mkdir -p -m "$mode" "${overlay#*=}/$path"; done
    done
  done
  home=$scratch/home
  mkdir -m 700 "$home" "$home/.config" "$home/.cache" "$home/.local" "$home/.local/share" \
    "$home/.local/state" "$scratch/runtime" "$scratch/tmp"
  status=0
  # unshare dies with this script (the kernel kills it), and its namespaces with it.
  KIVO_ISOLATED=inside KIVO_OVERLAYS="$overlays" HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    XDG_CACHE_HOME="$home/.cache" XDG_DATA_HOME="$home/.local/share" \
    XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$scratch/runtime" TMPDIR="$scratch/tmp" \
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
