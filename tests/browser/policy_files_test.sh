#!/bin/sh
# scripts/browser-setup under a scratch root (ETC): what `install` puts in place, that it never
# replaces someone else's Firefox policies.json, and that `remove` takes away exactly its own.
#   policy_files_test.sh SOURCE_DIR
set -u
source_dir=$1
setup=$source_dir/scripts/browser-setup
chromium=$source_dir/packaging/browser/chromium/kivo.json
firefox=$source_dir/packaging/browser/firefox/policies.json

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every file under the scratch root with its mode, and every directory, sorted.
tree() { (cd "$1" && find . -mindepth 1 -printf '%y %m %P\n' | LC_ALL=C sort -k3); }

# run NAME ACTION: runs the script on the case's root; its output is in $out, its status in $status.
run() {
  out=$(ETC="$work/$1/etc" "$setup" "$2" 2>&1)
  status=$?
}

# A fresh root for a case, with the Chromium package's own directory as on a real machine.
fresh() {
  mkdir -p "$work/$1/etc/chromium"
  echo '{}' >"$work/$1/etc/chromium/master_preferences"
}

# The shipped files: Chromium's new tab, home and start-up page, Firefox's home and start page.
grep -q '"NewTabPageLocation": "http://localhost:1437/"' "$chromium" || fail "no new tab in $chromium"
grep -q '"HomepageLocation": "http://localhost:1437/"' "$chromium" || fail "no home page in $chromium"
grep -q '"RestoreOnStartup": 4' "$chromium" || fail "no start-up pages in $chromium"
grep -q '"RestoreOnStartupURLs": \["http://localhost:1437/"\]' "$chromium" || fail "no start-up URL"
grep -q '"URL": "http://localhost:1437/"' "$firefox" || fail "no home page in $firefox"
grep -q '"StartPage": "homepage"' "$firefox" || fail "no start page in $firefox"
for file in "$chromium" "$firefox"; do
  python3 -m json.tool "$file" >/dev/null 2>&1 || fail "$file is not JSON"
done

# A clean machine: both go in, and both go again, with the directories made for them.
fresh clean
before=$(tree "$work/clean")
run clean install
[ $status -eq 0 ] || fail "clean install: status $status: $out"
cmp -s "$chromium" "$work/clean/etc/chromium/policies/managed/kivo.json" || fail "clean: Chromium file"
cmp -s "$firefox" "$work/clean/etc/firefox/policies/policies.json" || fail "clean: Firefox file"
[ "$(stat -c %a "$work/clean/etc/chromium/policies/managed/kivo.json")" = 644 ] || fail "clean: mode"
run clean install
[ $status -eq 0 ] || fail "second install: status $status: $out"
run clean remove
[ $status -eq 0 ] || fail "clean remove: status $status: $out"
[ "$(tree "$work/clean")" = "$before" ] || fail "clean remove left: $(tree "$work/clean")"
run clean remove
[ $status -eq 0 ] || fail "remove with nothing installed: status $status: $out"

# Someone else's policies.json: left alone byte for byte, with how to merge; Chromium's goes in.
fresh theirs
mkdir -p "$work/theirs/etc/firefox/policies"
printf '{"policies": {"DisableTelemetry": true}}\n' >"$work/theirs/etc/firefox/policies/policies.json"
cp "$work/theirs/etc/firefox/policies/policies.json" "$work/their-policies.json"
run theirs install
[ $status -ne 0 ] || fail "install over their policies.json reported success"
echo "$out" | grep -q 'copy the "Homepage" member' || fail "no merge advice: $out"
cmp -s "$work/their-policies.json" "$work/theirs/etc/firefox/policies/policies.json" ||
  fail "their policies.json was changed"
[ -f "$work/theirs/etc/chromium/policies/managed/kivo.json" ] || fail "theirs: no Chromium file"
run theirs remove
cmp -s "$work/their-policies.json" "$work/theirs/etc/firefox/policies/policies.json" ||
  fail "remove took their policies.json"
[ ! -e "$work/theirs/etc/chromium/policies" ] || fail "theirs: Chromium's policies directory left"

# Files copied in and moved to another port as the README says are still kivo's to remove;
# another managed policy beside kivo's stays, and so does its directory.
fresh moved
run moved install
sed -i 's/:1437/:8080/' "$work/moved/etc/chromium/policies/managed/kivo.json" \
  "$work/moved/etc/firefox/policies/policies.json"
echo '{"BookmarkBarEnabled": true}' >"$work/moved/etc/chromium/policies/managed/other.json"
run moved install
[ $status -eq 0 ] || fail "install over its own moved file: status $status: $out"
run moved remove
[ ! -e "$work/moved/etc/chromium/policies/managed/kivo.json" ] || fail "moved: Chromium file left"
[ ! -e "$work/moved/etc/firefox" ] || fail "moved: Firefox file left"
[ -f "$work/moved/etc/chromium/policies/managed/other.json" ] || fail "moved: other policy removed"

# A root that can't be written to: said so, nothing half done.
mkdir -p "$work/locked/etc"
if [ "$(id -u)" != 0 ]; then
  chmod 555 "$work/locked/etc"
  run locked install
  [ $status -ne 0 ] && echo "$out" | grep -q 'as root' || fail "unwritable root: $status: $out"
fi
run locked frobnicate
[ $status -eq 2 ] || fail "an unknown action: status $status"

[ $failures -eq 0 ] && echo "browser policy files: all cases passed"
[ $failures -eq 0 ]
