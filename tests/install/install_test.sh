#!/bin/sh
# Checks what installing kivo puts on a machine, in throw-away directories under the build
# tree: install_test.sh CHECK BUILD_DIR CMAKE CPACK, CHECK one of files, man, unit, package,
# service, make-install and make-uninstall.
# Exits 0 on success, 77 when a tool the check needs is optional and absent, 1 on failure.
set -eu

check=$1
build=$2
cmake=$3
cpack=$4

export LC_ALL=C.UTF-8
source=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$check" = service-manager ]; then
  work=$5 # inside check_service's namespace, which cleans up
else
  work=$(mktemp -d "$build/install-test.XXXXXX")
  trap 'rm -rf "$work"' EXIT INT TERM
fi

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Each installed file, its mode and path, relative to the prefix.
expected_files() {
  cat <<EOF
755 bin/kivo
644 lib/systemd/user/kivo.service
644 share/doc/kivo/changelog.gz
644 share/doc/kivo/copyright
644 share/doc/kivo/examples/chromium/kivo.json
644 share/doc/kivo/examples/firefox/defaults/pref/kivo.js
644 share/doc/kivo/examples/firefox/kivo.cfg
644 share/doc/kivo/examples/firefox/locked/kivo.cfg
644 share/doc/kivo/examples/firefox/locked/policies.json
644 share/doc/kivo/examples/firefox/policies.json
644 share/man/man1/kivo.1.gz
EOF
}

# "mode path" for every entry under $1 that is not a directory, sorted.
listed_files() {
  (cd "$1" && find . ! -type d -printf '%m %P\n' | LC_ALL=C sort -k2)
}

same_lines() { # what expected actual
  if [ "$2" != "$3" ]; then
    printf 'expected:\n%s\nactual:\n%s\n' "$2" "$3" >&2
    fail "$1"
  fi
}

exec_start() {
  sed -n 's/^ExecStart=//p' "$1"
}

install_into() { # destdir prefix
  DESTDIR=$1 "$cmake" --install "$build" --prefix "$2" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "install with prefix $2 failed"; }
}

check_files() {
  for prefix in /usr/local /opt/kivo; do
    root=$work/root$(echo "$prefix" | tr / _)
    # A directory that stood before, empty, as a shared one would.
    (umask 022 && mkdir -p "$root$prefix/share/man/man1")
    install_into "$root" "$prefix"
    # Listed from DESTDIR itself, so that nothing lands outside the prefix either.
    same_lines "files under $prefix" "$(expected_files | sed "s| | ${prefix#/}/|")" \
      "$(listed_files "$root")"
    dirs=$(find "$root" -type d ! -perm 755 -printf '%m %P\n')
    [ -z "$dirs" ] || fail "directories not 755: $dirs"
    [ "$(head -c 4 "$root$prefix/bin/kivo" | od -An -c | tr -d ' ')" = '177ELF' ] ||
      fail "bin/kivo is not a program"
    # The unit runs the program where it will be after DESTDIR is dropped.
    same_lines "ExecStart under $prefix" "$prefix/bin/kivo" \
      "$(exec_start "$root$prefix/lib/systemd/user/kivo.service")"
  done

  # Uninstalling removes the files of the last install and the directories it made, once
  # empty, and leaves a neighbour, the directory holding it, and the directories that stood
  # before alone.
  touch "$root/opt/kivo/bin/neighbour"
  DESTDIR=$root "$cmake" -P "$build/uninstall.cmake" >"$work/uninstall.log" 2>&1 ||
    { cat "$work/uninstall.log" >&2; fail "uninstall failed"; }
  same_lines "files left after uninstall" "644 bin/neighbour" "$(listed_files "$root/opt/kivo")"
  same_lines "directories left after uninstall" "$(printf '%s\n' opt opt/kivo opt/kivo/bin \
    opt/kivo/share opt/kivo/share/man opt/kivo/share/man/man1)" \
    "$(cd "$root" && find . -mindepth 1 -type d -printf '%P\n' | LC_ALL=C sort)"
}

check_man() {
  command -v man >/dev/null || fail "man is missing (scripts/setup test installs man-db)"
  page=$build/kivo.1.gz
  MANWIDTH=80 man --warnings -l "$page" >"$work/page.txt" 2>"$work/warnings.txt" ||
    { cat "$work/warnings.txt" >&2; fail "man could not render $page"; }
  [ ! -s "$work/warnings.txt" ] || { cat "$work/warnings.txt" >&2; fail "man warned"; }
  for heading in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES 'EXIT STATUS' EXAMPLES; do
    grep -q "^$heading\$" "$work/page.txt" || fail "the page has no $heading section"
  done
  # shellcheck disable=SC2088 # the page's own words, not a path to expand
  for text in '-p port' HOME /etc/os-release '~/.gitconfig' 'Web server is available at' \
              'systemctl --user enable --now kivo' 'journalctl --user -u kivo' \
              'loginctl enable-linger' 'make browser-setup' /etc/chromium/policies/managed \
              'set one with: git config --file ~/.gitconfig user.email you@example.com'; do
    grep -qF -- "$text" "$work/page.txt" || fail "the page does not mention $text"
  done
  # At 80 columns no line runs over, and no word is broken across two with a hyphen.
  width=$(LC_ALL=C.UTF-8 wc -L <"$work/page.txt")
  [ "$width" -le 80 ] || fail "the page is $width columns wide at MANWIDTH=80"
  broken=$(grep -E '(‐|[[:alpha:]]-)$' "$work/page.txt" || true)
  [ -z "$broken" ] || fail "words broken across lines: $broken"
  # The NAME line is what whatis and apropos index.
  lexgrog "$page" | grep -qF '"kivo - ' || fail "lexgrog can't read the NAME section"
}

check_unit() {
  if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze is not installed, the unit is not verified"
    exit 77
  fi
  # Installed without DESTDIR, so the program that ExecStart names really is there, and
  # with MANPATH set so is the manual page in Documentation.
  prefix=$work/prefix
  install_into "" "$prefix"
  runtime=$work/runtime
  mkdir -m 700 "$runtime"
  MANPATH=$prefix/share/man XDG_RUNTIME_DIR=$runtime systemd-analyze --user verify \
    "$prefix/lib/systemd/user/kivo.service" >"$work/verify.txt" 2>&1 ||
    { cat "$work/verify.txt" >&2; fail "systemd-analyze rejected the unit"; }
  # Unknown or misspelt settings are only warnings, and just as wrong.
  [ ! -s "$work/verify.txt" ] || { cat "$work/verify.txt" >&2; fail "systemd-analyze warned"; }
}

check_package() {
  for tool in dpkg-deb dpkg-shlibdeps; do
    command -v $tool >/dev/null || fail "$tool is missing (scripts/setup test installs dpkg-dev)"
  done
  "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" \
    >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
  version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
  deb=$work/package/kivo_${version}_$(dpkg --print-architecture).deb
  [ -f "$deb" ] || { ls "$work/package" >&2; fail "no package kivo_${version}_*.deb"; }

  contents=$(dpkg-deb --contents "$deb" |
    awk '$1 !~ /^d/ { sub(/^\.\/usr\//, "", $6); print $1, $2, $6 }' | LC_ALL=C sort -k3)
  same_lines "package contents" "$(cat <<EOF
-rwxr-xr-x root/root bin/kivo
-rw-r--r-- root/root lib/systemd/user/kivo.service
-rw-r--r-- root/root share/doc/kivo/changelog.gz
-rw-r--r-- root/root share/doc/kivo/copyright
-rw-r--r-- root/root share/doc/kivo/examples/chromium/kivo.json
-rw-r--r-- root/root share/doc/kivo/examples/firefox/defaults/pref/kivo.js
-rw-r--r-- root/root share/doc/kivo/examples/firefox/kivo.cfg
-rw-r--r-- root/root share/doc/kivo/examples/firefox/locked/kivo.cfg
-rw-r--r-- root/root share/doc/kivo/examples/firefox/locked/policies.json
-rw-r--r-- root/root share/doc/kivo/examples/firefox/policies.json
-rw-r--r-- root/root share/man/man1/kivo.1.gz
EOF
)" "$contents"

  for field in Package:kivo Version:$version Section:web; do
    [ "$(dpkg-deb --field "$deb" "${field%%:*}")" = "${field#*:}" ] ||
      fail "package field ${field%%:*} is not ${field#*:}"
  done
  dpkg-deb --field "$deb" Maintainer | grep -q '<.*@.*>' || fail "the maintainer has no address"
  depends=$(dpkg-deb --field "$deb" Depends)
  for library in libc6; do
    echo "$depends" | grep -q "\\b$library (>= " || fail "Depends lacks $library: $depends"
  done

  mkdir "$work/unpacked"
  dpkg-deb --extract "$deb" "$work/unpacked"
  same_lines "ExecStart in the package" /usr/bin/kivo \
    "$(exec_start "$work/unpacked/usr/lib/systemd/user/kivo.service")"
  gzip -t "$work/unpacked/usr/share/man/man1/kivo.1.gz" || fail "the manual page is not gzip"
  grep -q '^ Copyright 2026 the kivo developers$' "$work/unpacked/usr/share/doc/kivo/copyright" &&
    grep -q '^License: MIT$' "$work/unpacked/usr/share/doc/kivo/copyright" ||
    fail "the copyright file lacks the MIT licence"
  if command -v readelf >/dev/null; then
    ! readelf -S "$work/unpacked/usr/bin/kivo" | grep -q '\.debug_info' ||
      fail "the packaged program is not stripped"
  fi
  # The newest changelog entry is the version packaged.
  gzip -dc "$work/unpacked/usr/share/doc/kivo/changelog.gz" | head -n 1 |
    grep -qF "kivo ($version) " || fail "the changelog's newest entry is not version $version"
  # The licence at the top of the source tree is the one the package carries.
  same_lines "LICENSE against the copyright file" "$(cat "$source/LICENSE")" \
    "$(licence_in "$work/unpacked/usr/share/doc/kivo/copyright")"

  if command -v lintian >/dev/null; then
    # Its temporary files in this check's directory: lintian leaves one behind in TMPDIR.
    TMPDIR=$work lintian --fail-on error,warning --display-info --no-tag-display-limit "$deb" \
      >"$work/lintian.txt" 2>&1 ||
      { cat "$work/lintian.txt" >&2; fail "lintian found errors or warnings"; }
    # Missing hardening is only information to lintian, and a fault here.
    ! grep ' hardening-' "$work/lintian.txt" >&2 || fail "the program is not hardened"
  else
    echo "lintian is not installed: the package is not checked against Debian's policy"
  fi
}

# The MIT licence paragraph of a machine-readable copyright file, as plain text.
licence_in() {
  awk 'previous == "" && /^License: MIT$/ { inside = 1; previous = $0; next }
       inside && /^[^ ]/ { inside = 0 }
       inside { sub(/^ /, ""); if ($0 == ".") $0 = ""; print }
       { previous = $0 }' "$1"
}

# `make install` installs what is built and never builds as root; it strips as the package
# does. Run as root, or as root of a user namespace.
check_make_install() {
  if [ "$(id -u)" = 0 ]; then
    as_root=
  elif unshare --user --map-root-user true 2>/dev/null; then
    as_root="unshare --user --map-root-user"
  else
    echo "SKIP: neither root nor a user namespace to be root in"
    exit 77
  fi
  tree=$work/tree
  mkdir "$tree"
  cp "$source/Makefile" "$tree/"
  $as_root make -C "$tree" install DESTDIR="$work/root" >"$work/make.txt" 2>&1 &&
    fail "make install as root without a build succeeded"
  grep -qF 'then run `sudo make install`' "$work/make.txt" ||
    { cat "$work/make.txt" >&2; fail "make install did not say to build first"; }
  [ ! -e "$tree/build" ] || fail "make install as root started a build"
  [ ! -e "$work/root" ] || fail "make install as root without a build installed something"

  mkdir "$tree/build"
  ln -s "$build" "$tree/build/release"
  $as_root make -C "$tree" install DESTDIR="$work/root" PREFIX=/usr/local >"$work/make.txt" 2>&1 ||
    { cat "$work/make.txt" >&2; fail "make install with a build failed"; }
  # A source changed since the build: installing would install the old program.
  mkdir "$tree/src"
  touch -d '+1 minute' "$tree/src/page.html"
  $as_root make -C "$tree" install DESTDIR="$work/stale" PREFIX=/usr/local >"$work/make.txt" 2>&1 &&
    fail "make install as root installed a build older than the sources"
  grep -qF 'then `sudo make install`' "$work/make.txt" ||
    { cat "$work/make.txt" >&2; fail "make install did not say to build again"; }
  [ ! -e "$work/stale" ] || fail "make install as root installed a stale build"
  command -v readelf >/dev/null || fail "readelf is missing (binutils comes with g++)"
  readelf -S "$build/kivo" | grep -q '\.debug_info' || fail "the built program has no debug info"
  ! readelf -S "$work/root/usr/local/bin/kivo" | grep -q '\.debug_info\|\.symtab' ||
    fail "make install did not strip the program"
}

# `make uninstall` takes exactly what the last `make install` wrote, whatever was built or
# packaged since (CPack rewrites the release tree's install_manifest.txt with the package's
# paths), and nothing of what stands where the package puts its files. In a copy of the
# source tree of its own, built there, so that `make package` reconfigures no tree in use.
# As root, the copy is a user's (nobody's), as in the README: built and packaged as its owner,
# installed and uninstalled as root, and root's install leaves nothing of root's in it, or the
# owner's `make package` after it could not write there.
check_make_uninstall() {
  command -v dpkg-shlibdeps >/dev/null || fail "dpkg-shlibdeps is missing (scripts/setup test installs dpkg-dev)"
  tree=$work/tree
  mkdir "$tree"
  (cd "$source" && tar --exclude=./build --exclude=./.git --exclude=node_modules -cf - .) |
    tar -C "$tree" -xf -
  as_owner=
  if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    owner="setpriv --reuid=65534 --regid=65534 --clear-groups"
    chmod 755 "$work"
    chown -R 65534:65534 "$tree"
    if $owner test -w "$tree"; then
      as_owner=$owner
    else
      chown -R 0:0 "$tree"
      echo "nobody can't reach $tree: built as root, and root's files in it go unchecked"
    fi
  fi
  # Not the make that runs the tests: its flags and job server are not this make's.
  in_tree() { env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -C "$tree" "$@" >>"$work/make.txt" 2>&1; }
  as_owner_in_tree() {
    $as_owner env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL HOME="$work" make -C "$tree" "$@" \
      >>"$work/make.txt" 2>&1
  }
  as_owner_in_tree || { cat "$work/make.txt" >&2; fail "make in the copy failed"; }
  root=$work/root
  # A directory that stood before, empty: the install puts a file in it, and it stays.
  (umask 022 && mkdir -p "$root/usr/local/share/man/man1")
  in_tree install DESTDIR="$root" || { cat "$work/make.txt" >&2; fail "make install failed"; }
  same_lines "files make install wrote" "$(expected_files | sed 's| | usr/local/|')" \
    "$(listed_files "$root")"
  if [ -n "$as_owner" ]; then
    roots=$(find "$tree" -user 0)
    [ -z "$roots" ] || fail "make install as root left root's files in the owner's tree: $roots"
  fi
  # Where the package would put its files: someone else's, all of them.
  expected_files | sed 's|^[0-9]* |usr/|' | while read -r path; do
    mkdir -p "$(dirname "$root/$path")"
    echo "the package's $path" >"$root/$path"
  done
  package_files=$(listed_files "$root" | grep -v ' usr/local/')
  as_owner_in_tree package || { cat "$work/make.txt" >&2; fail "make package failed"; }
  grep -q '^/usr/bin/kivo$' "$tree/build/release/install_manifest.txt" ||
    fail "make package no longer rewrites install_manifest.txt: this check proves nothing"

  # Another DESTDIR than the install's: refused, nothing removed there or under this one.
  mkdir -p "$work/elsewhere/usr/local/bin"
  echo "someone else's" >"$work/elsewhere/usr/local/bin/kivo"
  : >"$work/make.txt"
  in_tree uninstall DESTDIR="$work/elsewhere" && fail "make uninstall under another DESTDIR succeeded"
  grep -qF "went to DESTDIR=$root:" "$work/make.txt" ||
    { cat "$work/make.txt" >&2; fail "make uninstall did not name the install's DESTDIR"; }
  # The refusal alone: no CMake trace after it.
  ! grep -q 'CMake Error\|Call Stack' "$work/make.txt" ||
    { cat "$work/make.txt" >&2; fail "make uninstall's refusal is followed by CMake's trace"; }
  [ -f "$work/elsewhere/usr/local/bin/kivo" ] || fail "make uninstall removed a file under another DESTDIR"

  in_tree uninstall DESTDIR="$root/" || { cat "$work/make.txt" >&2; fail "make uninstall failed"; }
  same_lines "files left after make uninstall" "$package_files" "$(listed_files "$root")"
  for path in $(expected_files | sed 's|^[0-9]* |usr/|'); do
    [ "$(cat "$root/$path")" = "the package's $path" ] || fail "make uninstall changed $path"
  done
  # The directories the install made go, and those that stood before stay: below usr/local,
  # share/man/man1 and those above it alone.
  same_lines "directories left below usr/local" "$(printf '%s\n' share share/man share/man/man1)" \
    "$(cd "$root/usr/local" && find . -mindepth 1 -type d -printf '%P\n' | LC_ALL=C sort)"

  # Undone once: a file put back where the install had one is not taken by a second run.
  mkdir -p "$root/usr/local/bin"
  echo "put back" >"$root/usr/local/bin/kivo"
  in_tree uninstall DESTDIR="$root" && fail "a second make uninstall succeeded"
  grep -qF 'Nothing to uninstall' "$work/make.txt" ||
    { cat "$work/make.txt" >&2; fail "a second make uninstall did not say there is nothing to do"; }
  [ -f "$root/usr/local/bin/kivo" ] || fail "a second make uninstall removed a file"
}

# The unit really run by a user service manager, with the port changed by a drop-in as
# the manual page tells: the sandbox must still let kivo read both files and serve.
check_service() {
  manager=
  for candidate in /usr/lib/systemd/systemd /lib/systemd/systemd; do
    [ -x "$candidate" ] && manager=$candidate && break
  done
  skip=
  [ -n "$manager" ] || skip="there is no systemd"
  [ "$(id -u)" = 0 ] || skip="a private mount namespace needs root"
  command -v unshare >/dev/null || skip="unshare is missing"
  command -v curl >/dev/null || skip="curl is missing"
  if [ -n "$skip" ]; then
    echo "SKIP: the unit is not run: $skip"
    exit 77
  fi
  # Below the range handed out for outgoing connections, which other tests use by thousands.
  port=$(( $$ % 5000 + 15000 ))
  # The manager and kivo run in a process namespace that ends with this script, killed or not:
  # unshare dies with it (the kernel kills it), and its child, the namespace's first process.
  setpriv --pdeathsig KILL -- unshare --mount --propagation private --pid --fork --kill-child \
    --mount-proc timeout -k 5 60 sh "$0" service-manager "$build" "$cmake" "$cpack" "$work" \
    "$manager" "$port"
}

service_fail() {
  systemctl --user status kivo.service --no-pager >&2 || true
  systemctl --user show -p NRestarts -p ExecMainStatus kivo.service >&2 || true
  echo "kivo's output:" >&2
  cat "$work/output.txt" >&2 2>/dev/null || true
  fail "$1"
}

# Runs inside check_service's mount namespace, whose own /run tells the manager it may
# start without systemd being the init process; nothing here is seen outside.
service_manager() {
  manager=$6
  port=$7
  mount -t tmpfs -o mode=755 tmpfs /run
  mkdir -p /run/systemd/system /run/user/0
  chmod 700 /run/user/0
  export XDG_RUNTIME_DIR=/run/user/0
  # Installed, with the home, in this namespace's /run: the unit's PrivateTmp hides /tmp and
  # /var/tmp, where the build tree may be.
  scratch=/run/kivo-service-check
  prefix=$scratch/prefix
  install_into "" "$prefix"
  mkdir "$scratch/home" "$scratch/units" "$scratch/units/kivo.service.d"
  printf '[user]\n\temail = service-check@example.org\n' >"$scratch/home/.gitconfig"
  printf '%s\n' '[Service]' "Environment=HOME=$scratch/home" \
    "StandardOutput=append:$work/output.txt" "StandardError=append:$work/output.txt" \
    'ExecStart=' "ExecStart=$prefix/bin/kivo -p $port" >"$scratch/units/kivo.service.d/check.conf"
  SYSTEMD_UNIT_PATH=$scratch/units:$prefix/lib/systemd/user: \
    "$manager" --user >"$work/manager.txt" 2>&1 &
  manager_pid=$!
  trap 'kill "$manager_pid" 2>/dev/null; wait "$manager_pid" 2>/dev/null' EXIT
  trap 'exit 1' INT TERM
  tries=0
  until [ -S /run/user/0/systemd/private ]; do
    tries=$((tries + 1))
    [ $tries -le 100 ] || { cat "$work/manager.txt" >&2; fail "the user manager did not start"; }
    sleep 0.1
  done

  systemctl --user start kivo.service || service_fail "systemctl could not start kivo"
  # A start that fails is tried again (Restart=on-failure) until the start limit, after
  # which the unit is failed for good.
  tries=0
  until grep -q '^Press Ctrl+C to stop$' "$work/output.txt" 2>/dev/null; do
    tries=$((tries + 1))
    case $(systemctl --user is-active kivo.service) in
      active | activating) [ $tries -le 100 ] || service_fail "kivo took too long to start" ;;
      *) service_fail "kivo did not start under its unit" ;;
    esac
    sleep 0.1
  done
  grep -qx "Web server is available at http://0.0.0.0:$port" "$work/output.txt" ||
    service_fail "the drop-in's port is not the one served"
  # The ready lines come just before the port is opened.
  tries=0
  until curl -s -m 5 -o "$work/page.html" "http://127.0.0.1:$port/"; do
    tries=$((tries + 1))
    [ $tries -le 50 ] && systemctl --user -q is-active kivo.service ||
      service_fail "no page on port $port"
    sleep 0.1
  done
  grep -qF service-check@example.org "$work/page.html" ||
    fail "the page does not show the address from HOME/.gitconfig"
  systemctl --user stop kivo.service
}

case $check in
  files | man | unit | package | service) "check_$check" ;;
  make-install) check_make_install ;;
  make-uninstall) check_make_uninstall ;;
  service-manager) service_manager "$@" ;;
  *) fail "unknown check $check" ;;
esac
echo "ok: $check"
