#!/bin/sh
# scripts/browser-setup under a scratch root (ETC): what `install` puts in place in each mode,
# that switching modes keeps the port, that it never replaces someone else's Firefox
# policies.json, and that `remove` takes away exactly its own.
#   policy_files_test.sh SOURCE_DIR
set -u
source_dir=$1
setup=$source_dir/scripts/browser-setup
chromium=$source_dir/packaging/browser/chromium/kivo.json
firefox=$source_dir/packaging/browser/firefox/policies.json
firefox_locked=$source_dir/packaging/browser/firefox/locked/policies.json

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every file under the scratch root with its mode, and every directory, sorted.
tree() { (cd "$1" && find . -mindepth 1 -printf '%y %m %P\n' | LC_ALL=C sort -k3); }

# run NAME ACTION [MODE]: runs the script on the case's root; its output is in $out, its status
# in $status.
run() {
  name=$1
  shift
  out=$(ETC="$work/$name/etc" "$setup" "$@" 2>&1)
  status=$?
}

# A fresh root for a case, with the Chromium package's own directory as on a real machine.
fresh() {
  mkdir -p "$work/$1/etc/chromium"
  echo '{}' >"$work/$1/etc/chromium/master_preferences"
}

# The shipped files: Chromium's new tab, home page, home button and start-up page; Firefox's
# home and start page, as a default and locked; every address kivo's.
json_is() { # FILE EXPRESSION: the expression holds for the file's JSON, seen as `f`
  node -e 'const f = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    process.exit(eval(process.argv[2]) === true ? 0 : 1)' "$1" "$2" 2>/dev/null
}
url='"http://localhost:1437/"'
json_is "$chromium" "JSON.stringify(f) === JSON.stringify({NewTabPageLocation: $url,
  HomepageLocation: $url, HomepageIsNewTabPage: false, ShowHomeButton: true,
  RestoreOnStartup: 4, RestoreOnStartupURLs: [$url]})" || fail "$chromium: not the settings expected"
json_is "$firefox" "JSON.stringify(f) === JSON.stringify({policies: {Homepage:
  {URL: $url, StartPage: 'homepage'}}})" || fail "$firefox: not an unlocked home page"
json_is "$firefox_locked" "JSON.stringify(f) === JSON.stringify({policies: {Homepage:
  {URL: $url, Locked: true, StartPage: 'homepage-locked'}}})" || fail "$firefox_locked: not locked"

# check_installed CASE MODE: exactly kivo's files of that mode are in place, as shipped.
check_installed() {
  root=$work/$1/etc
  case $2 in
  recommended) other=managed want_firefox=$firefox ;;
  managed) other=recommended want_firefox=$firefox_locked ;;
  esac
  cmp -s "$chromium" "$root/chromium/policies/$2/kivo.json" || fail "$1 $2: Chromium file"
  [ ! -e "$root/chromium/policies/$other" ] || fail "$1 $2: Chromium's $other directory is there"
  cmp -s "$want_firefox" "$root/firefox/policies/policies.json" || fail "$1 $2: Firefox file"
  [ "$(stat -c %a "$root/chromium/policies/$2/kivo.json")" = 644 ] || fail "$1 $2: Chromium mode"
  [ "$(stat -c %a "$root/firefox/policies/policies.json")" = 644 ] || fail "$1 $2: Firefox mode"
}

# A clean machine, in each mode: both files go in, and both go again with the directories made
# for them.
for mode in recommended managed; do
  fresh "clean-$mode"
  before=$(tree "$work/clean-$mode")
  run "clean-$mode" install "$mode"
  [ $status -eq 0 ] || fail "clean $mode install: status $status: $out"
  check_installed "clean-$mode" "$mode"
  run "clean-$mode" install "$mode"
  [ $status -eq 0 ] || fail "second $mode install: status $status: $out"
  check_installed "clean-$mode" "$mode"
  run "clean-$mode" remove
  [ $status -eq 0 ] || fail "clean $mode remove: status $status: $out"
  [ "$(tree "$work/clean-$mode")" = "$before" ] || fail "$mode remove left: $(tree "$work/clean-$mode")"
  run "clean-$mode" remove
  [ $status -eq 0 ] || fail "remove with nothing installed: status $status: $out"
done
fresh plain
run plain install
[ -f "$work/plain/etc/chromium/policies/recommended/kivo.json" ] ||
  fail "install without a mode is not recommended: $out"

# Switching modes one way and back replaces kivo's own files, on the port they were moved to.
fresh switch
before=$(tree "$work/switch")
run switch install
for mode in managed recommended; do
  sed -i 's/:1437/:8080/' "$work"/switch/etc/chromium/policies/*/kivo.json \
    "$work/switch/etc/firefox/policies/policies.json"
  run switch install "$mode"
  [ $status -eq 0 ] || fail "switch to $mode: status $status: $out"
  for file in "$work"/switch/etc/chromium/policies/*/kivo.json \
    "$work/switch/etc/firefox/policies/policies.json"; do
    grep -q localhost:8080 "$file" || fail "switch to $mode: $file lost the port"
  done
  sed -i 's/:8080/:1437/' "$work"/switch/etc/chromium/policies/*/kivo.json \
    "$work/switch/etc/firefox/policies/policies.json"
  check_installed switch "$mode"
done
run switch remove
[ "$(tree "$work/switch")" = "$before" ] || fail "switch: remove left: $(tree "$work/switch")"

# Someone else's policies.json: left alone byte for byte in either mode, with how to merge the
# file of that mode; Chromium's goes in.
for mode in recommended managed; do
  fresh "theirs-$mode"
  mkdir -p "$work/theirs-$mode/etc/firefox/policies"
  printf '{"policies": {"DisableTelemetry": true}}\n' >"$work/their-policies.json"
  cp "$work/their-policies.json" "$work/theirs-$mode/etc/firefox/policies/policies.json"
  run "theirs-$mode" install "$mode"
  [ $status -ne 0 ] || fail "$mode install over their policies.json reported success"
  [ "$mode" = managed ] && merge=$firefox_locked || merge=$firefox
  echo "$out" | grep -q "copy the \"Homepage\" member of\$" &&
    echo "$out" | grep -qxF "$merge into its \"policies\" object, then restart Firefox." ||
    fail "$mode: no advice to merge $merge: $out"
  cmp -s "$work/their-policies.json" "$work/theirs-$mode/etc/firefox/policies/policies.json" ||
    fail "$mode: their policies.json was changed"
  [ -f "$work/theirs-$mode/etc/chromium/policies/$mode/kivo.json" ] || fail "theirs: no Chromium file"
  run "theirs-$mode" remove
  cmp -s "$work/their-policies.json" "$work/theirs-$mode/etc/firefox/policies/policies.json" ||
    fail "$mode: remove took their policies.json"
  [ ! -e "$work/theirs-$mode/etc/chromium/policies" ] || fail "theirs: Chromium's policies left"
done

# Files copied in and moved to another port as the README says are still kivo's: kept on a
# second install, and removed; another policy beside kivo's stays, and so does its directory.
fresh moved
run moved install
sed -i 's/:1437/:8080/' "$work/moved/etc/chromium/policies/recommended/kivo.json" \
  "$work/moved/etc/firefox/policies/policies.json"
echo '{"BookmarkBarEnabled": true}' >"$work/moved/etc/chromium/policies/recommended/other.json"
run moved install
[ $status -eq 0 ] || fail "install over its own moved file: status $status: $out"
grep -q localhost:8080 "$work/moved/etc/chromium/policies/recommended/kivo.json" ||
  fail "moved: Chromium's port was not kept"
grep -q localhost:8080 "$work/moved/etc/firefox/policies/policies.json" ||
  fail "moved: Firefox's port was not kept"
run moved remove
[ ! -e "$work/moved/etc/chromium/policies/recommended/kivo.json" ] || fail "moved: Chromium file left"
[ ! -e "$work/moved/etc/firefox" ] || fail "moved: Firefox file left"
[ -f "$work/moved/etc/chromium/policies/recommended/other.json" ] || fail "moved: other policy removed"

# An empty policies directory that kivo did not make stays when there is nothing to remove.
fresh empty
mkdir -p "$work/empty/etc/chromium/policies"
run empty remove
[ -d "$work/empty/etc/chromium/policies" ] || fail "empty: a directory not kivo's removed"

# A root that can't be written to: said so, nothing half done.
mkdir -p "$work/locked/etc"
if [ "$(id -u)" != 0 ]; then
  chmod 555 "$work/locked/etc"
  run locked install
  [ $status -ne 0 ] && echo "$out" | grep -q 'as root' || fail "unwritable root: $status: $out"
fi
for arguments in frobnicate "install forever" "remove managed" "install managed extra"; do
  # shellcheck disable=SC2086 # each case is its words
  run locked $arguments
  [ $status -eq 2 ] || fail "$arguments: status $status"
done

[ $failures -eq 0 ] && echo "browser policy files: all cases passed"
[ $failures -eq 0 ]
