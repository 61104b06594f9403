# Sourced by bench/run and bench/callgrind: the tools they need, the builds, a fixture home,
# starting and stopping servers by pid, and reading their resident memory from /proc.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=${JOBS:-$(nproc)}

# Everything started is stopped by pid and the temp dir goes, however the script ends.
started_pids=()
tmp=$(mktemp -d /tmp/kivo-bench.XXXXXX)
# nginx's workers drop to an unprivileged user when it runs as root; they must reach www/.
chmod 755 "$tmp"

# The one-letter state of PID ("R", "S", "Z"...), empty once it is gone.
state_of() {
  local line
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 0
  line=${line##*) }
  echo "${line%% *}"
}

alive() {
  local state
  state=$(state_of "$1")
  [ -n "$state" ] && [ "$state" != Z ]
}

# stop_pid PID [SECONDS]: TERM, then KILL if it is still there after SECONDS (default 5).
stop_pid() {
  local pid=$1 limit=${2:-5} tries
  kill "$pid" 2>/dev/null || return 0
  for ((tries = 0; tries < limit * 10; tries++)); do
    alive "$pid" || break
    sleep 0.1
  done
  if alive "$pid"; then kill -9 "$pid" 2>/dev/null || true; fi
  # Reaps our own children; for anyone else's it returns at once.
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local i
  # Newest first: clients go before the servers they talk to.
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do stop_pid "${started_pids[i]}"; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# need PACKAGE PROGRAM...: installs the Debian packages whose program is missing, as root,
# or says exactly what to install and stops.
need() {
  local missing=() pair
  for pair in "$@"; do
    command -v "${pair#*:}" >/dev/null 2>&1 || missing+=("${pair%%:*}")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "Installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "The benchmark needs these Debian packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
}

# build DIR [CMAKE ARGS...]: kivo in Release, without the tests.
build_kivo() {
  local dir=$1
  shift
  ./scripts/setup run
  # The compiler's output is shown only when the build fails.
  if ! { cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" &&
    cmake --build "$dir" -j "$jobs"; } >"$tmp/build.log" 2>&1; then
    cat "$tmp/build.log" >&2
    echo "Building kivo in $dir failed." >&2
    exit 1
  fi
}

build_client() {
  client=$tmp/client
  g++ -std=c++20 -O2 -Wall -Wextra -pthread -o "$client" bench/client.cpp
}

# A home that holds only a .gitconfig, so the page shows the same address on every machine.
make_home() {
  home=$tmp/home
  mkdir -p "$home"
  printf '[user]\n\tname = Bench Mark\n\temail = bench@example.com\n' >"$home/.gitconfig"
}

# The open-file limit goes up to what the system allows, for the servers and the clients
# that hold thousands of connections.
raise_file_limit() {
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
}

# wait_ready PORT PID SECONDS: until the server at PORT answers a whole request.
wait_ready() {
  local port=$1 pid=$2 limit=$3 waited=0
  until "$client" get "$port" >/dev/null 2>&1; do
    if ! alive "$pid"; then
      echo "The server on port $port ended before answering." >&2
      return 1
    fi
    waited=$((waited + 1))
    if [ "$waited" -gt $((limit * 10)) ]; then
      echo "The server on port $port did not answer within ${limit}s." >&2
      return 1
    fi
    sleep 0.1
  done
}

# The cores this process may use, one per line, from a list like "0-3,8,10-11".
allowed_cpus() {
  local ranges part
  ranges=$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)
  for part in ${ranges//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}

# The pids whose parent is PID.
children_of() {
  local stat line fields
  for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    read -ra fields <<<"${line##*) }"
    [ "${fields[1]}" = "$1" ] && echo "${stat:6:-5}"
  done
  return 0
}

# The resident memory, in KiB, of all the pids given, added up.
rss_kib() {
  local pid sum=0 value
  for pid in "$@"; do
    value=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    sum=$((sum + ${value:-0}))
  done
  echo "$sum"
}
