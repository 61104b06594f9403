#!/bin/sh
# scripts/browser-setup under a scratch root (ETC, STATE and a Firefox installation of its own in
# FIREFOX_DIR): what `install` puts in place in each mode, that switching modes keeps the port,
# that a file in the way not kivo's, or someone else's autoconfiguration, stops it with nothing
# changed and what to merge on the user's port, and that `remove` takes away exactly its own,
# the directories it made and no others, and says what it left.
#   policy_files_test.sh SOURCE_DIR
set -u
source_dir=$1
setup=$source_dir/scripts/browser-setup
chromium=$source_dir/packaging/browser/chromium/kivo.json
firefox=$source_dir/packaging/browser/firefox/policies.json
firefox_locked=$source_dir/packaging/browser/firefox/locked/policies.json
autoconfig=$source_dir/packaging/browser/firefox/defaults/pref/kivo.js
newtab=$source_dir/packaging/browser/firefox/kivo.cfg
newtab_locked=$source_dir/packaging/browser/firefox/locked/kivo.cfg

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
  out=$(ETC="$work/$name/etc" STATE="$work/$name/var/lib/kivo" \
    FIREFOX_DIR="${firefox_dir-$work/$name/firefox-esr}" "$setup" "$@" 2>&1)
  status=$?
}

# A fresh root for a case, with the Chromium package's own directory and Firefox's installation
# as on a real machine.
fresh() {
  mkdir -p "$work/$1/etc/chromium" "$work/$1/var/lib" "$work/$1/firefox-esr/defaults/pref" \
    "$work/$1/firefox-esr/browser/defaults/preferences"
  echo '{}' >"$work/$1/etc/chromium/master_preferences"
  echo 'pref("app.update.channel", "esr");' >"$work/$1/firefox-esr/defaults/pref/channel-prefs.js"
  echo 'pref("browser.shell.checkDefaultBrowser", false);' \
    >"$work/$1/firefox-esr/browser/defaults/preferences/vendor.js"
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
# A new profile's first start and the start after an update show the start page too: no
# first-run or post-update page, no tab for the data-choices notice (a default, still the
# user's to change).
first_start="OverrideFirstRunPage: '', OverridePostUpdatePage: '', Preferences:
  {'datareporting.policy.dataSubmissionPolicyBypassNotification': {Value: true, Status: 'default'}}"
json_is "$firefox" "JSON.stringify(f) === JSON.stringify({policies: {Homepage:
  {URL: $url, StartPage: 'homepage'}, $first_start}})" || fail "$firefox: not an unlocked home page"
json_is "$firefox_locked" "JSON.stringify(f) === JSON.stringify({policies: {Homepage:
  {URL: $url, Locked: true, StartPage: 'homepage-locked'}, $first_start}})" ||
  fail "$firefox_locked: not locked"
# Firefox's autoconfiguration runs kivo.cfg unsandboxed, and skips its first line; each
# configuration names kivo's address once, where the port goes.
[ "$(grep -v '^//' "$autoconfig")" = 'pref("general.config.filename", "kivo.cfg");
pref("general.config.obscure_value", 0);
pref("general.config.sandbox_enabled", false);' ] || fail "$autoconfig: not kivo.cfg, unobscured and unsandboxed"
for file in "$newtab" "$newtab_locked"; do
  head -n 1 "$file" | grep -q '^//' || fail "$file: its first line, which Firefox skips, is no comment"
  [ "$(grep -o 'localhost:[0-9]*' "$file")" = localhost:1437 ] || fail "$file: not kivo's address once"
done
grep -q 'browser.newtabpage.enabled' "$newtab" || fail "$newtab: does not leave a blank new tab chosen"
! grep -q 'browser.newtabpage.enabled' "$newtab_locked" || fail "$newtab_locked: leaves the choice"

# check_installed CASE MODE: exactly kivo's files of that mode are in place, as shipped.
check_installed() {
  root=$work/$1/etc
  case $2 in
  recommended) other=managed want_firefox=$firefox want_newtab=$newtab ;;
  managed) other=recommended want_firefox=$firefox_locked want_newtab=$newtab_locked ;;
  esac
  cmp -s "$chromium" "$root/chromium/policies/$2/kivo.json" || fail "$1 $2: Chromium file"
  [ ! -e "$root/chromium/policies/$other" ] || fail "$1 $2: Chromium's $other directory is there"
  cmp -s "$want_firefox" "$root/firefox/policies/policies.json" || fail "$1 $2: Firefox file"
  [ "$(stat -c %a "$root/chromium/policies/$2/kivo.json")" = 644 ] || fail "$1 $2: Chromium mode"
  [ "$(stat -c %a "$root/firefox/policies/policies.json")" = 644 ] || fail "$1 $2: Firefox mode"
  cmp -s "$autoconfig" "$work/$1/firefox-esr/defaults/pref/kivo.js" || fail "$1 $2: Firefox autoconfiguration"
  cmp -s "$want_newtab" "$work/$1/firefox-esr/kivo.cfg" || fail "$1 $2: Firefox new tab"
  for file in defaults/pref/kivo.js kivo.cfg; do
    [ "$(stat -c %a "$work/$1/firefox-esr/$file")" = 644 ] || fail "$1 $2: $file mode"
  done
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
  [ "$out" = "nothing of kivo's to remove: none of browser-setup's files is in place" ] ||
    fail "a second remove did not say there is nothing to remove: $out"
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
    "$work/switch/etc/firefox/policies/policies.json" "$work/switch/firefox-esr/kivo.cfg"
  run switch install "$mode"
  [ $status -eq 0 ] || fail "switch to $mode: status $status: $out"
  for file in "$work"/switch/etc/chromium/policies/*/kivo.json \
    "$work/switch/etc/firefox/policies/policies.json" "$work/switch/firefox-esr/kivo.cfg"; do
    grep -q localhost:8080 "$file" || fail "switch to $mode: $file lost the port"
  done
  sed -i 's/:8080/:1437/' "$work"/switch/etc/chromium/policies/*/kivo.json \
    "$work/switch/etc/firefox/policies/policies.json" "$work/switch/firefox-esr/kivo.cfg"
  check_installed switch "$mode"
done
run switch remove
[ "$(tree "$work/switch")" = "$before" ] || fail "switch: remove left: $(tree "$work/switch")"

# Someone else's policies.json, in either mode, on the port of kivo's Chromium file in place, on
# one given, and on the default: nothing changed at all, and the members to add printed on that
# port. Added to their file by hand, the next run keeps it as it is and puts Chromium's in.
merged() { # THEIRS MEMBERS: their file with the members printed added, as JSON
  node -e 'const fs = require("fs"); const theirs = JSON.parse(fs.readFileSync(process.argv[1]));
    const members = JSON.parse("{" + fs.readFileSync(process.argv[2], "utf8") + "}");
    Object.assign(theirs.policies, members); console.log(JSON.stringify(theirs, null, 2));' "$1" "$2"
}
printf '{"policies": {"DisableTelemetry": true}}\n' >"$work/their-policies.json"
for mode in recommended managed; do
  [ "$mode" = managed ] && shipped=$firefox_locked || shipped=$firefox
  for where in moved given default; do
    name=theirs-$mode-$where
    fresh "$name"
    mkdir -p "$work/$name/etc/firefox/policies"
    cp "$work/their-policies.json" "$work/$name/etc/firefox/policies/policies.json"
    port=1437
    set -- "$mode"
    case $where in
    moved) # kivo's Chromium file of the other mode, moved to 8080 by hand
      port=8080
      [ "$mode" = managed ] && other=recommended || other=managed
      mkdir -p "$work/$name/etc/chromium/policies/$other"
      sed 's/:1437/:8080/' "$chromium" >"$work/$name/etc/chromium/policies/$other/kivo.json" ;;
    given) port=9090 && set -- "$mode" 9090 ;;
    esac
    before=$(tree "$work/$name")
    run "$name" install "$@"
    [ $status -eq 1 ] || fail "$name: status $status over their policies.json: $out"
    [ "$(tree "$work/$name")" = "$before" ] || fail "$name: changed: $(tree "$work/$name")"
    cmp -s "$work/their-policies.json" "$work/$name/etc/firefox/policies/policies.json" ||
      fail "$name: their policies.json was changed"
    echo "$out" | grep -q '^browser-setup changed nothing:$' || fail "$name: not said that nothing changed: $out"
    # The members printed: the lines after the one that asks for them, up to the next request.
    echo "$out" | sed -n '/put the preference below into that one instead of adding a second:$/,/^ *then run/p' |
      sed '1d;$d' \
      >"$work/$name/members"
    merged "$work/their-policies.json" "$work/$name/members" >"$work/$name/merged.json" 2>&1 ||
      fail "$name: the members printed do not make JSON: $(cat "$work/$name/members")"
    json_is "$work/$name/merged.json" "JSON.stringify(f) === JSON.stringify({policies: {DisableTelemetry: true,
      ...JSON.parse(require('fs').readFileSync('$shipped', 'utf8').replaceAll(':1437/', ':$port/')).policies}})" ||
      fail "$name: the members printed are not those of $shipped on port $port: $(cat "$work/$name/members")"
    echo "$out" | grep -qF "http://localhost:$port/ as it is." || fail "$name: not on port $port: $out"
    # The command to run again is this one: the mode and the port given or found.
    again="sudo make browser-setup"
    [ "$mode" = recommended ] || again="$again MODE=$mode"
    [ "$where" = default ] || again="$again PORT=$port"
    echo "$out" | grep -qF "then run \`$again\` again:" || fail "$name: not \`$again\`: $out"

    # Merged by hand, their file is kept as it is; Chromium's goes in on the same port.
    cp "$work/$name/merged.json" "$work/$name/etc/firefox/policies/policies.json"
    run "$name" install "$@"
    [ $status -eq 0 ] || fail "$name: status $status once merged: $out"
    cmp -s "$work/$name/merged.json" "$work/$name/etc/firefox/policies/policies.json" ||
      fail "$name: their merged policies.json was changed"
    grep -q "localhost:$port/" "$work/$name/etc/chromium/policies/$mode/kivo.json" ||
      fail "$name: Chromium's file is not on port $port"
    run "$name" remove
    cmp -s "$work/$name/merged.json" "$work/$name/etc/firefox/policies/policies.json" ||
      fail "$name: remove took their policies.json"
    [ ! -e "$work/$name/etc/chromium/policies/$mode" ] || fail "$name: Chromium's policies left"
    # The directory of the file moved by hand stood before set-up: it stays.
    [ "$where" != moved ] || [ -d "$work/$name/etc/chromium/policies/$other" ] ||
      fail "$name: remove took a directory that stood before set-up"
  done
done

# What remove says of a policies.json not kivo's is what that file holds: NAME|FILE|WORDS.
while IFS='|' read -r words content said; do
  fresh "words-$words"
  mkdir -p "$work/words-$words/etc/firefox/policies"
  printf '%s\n' "$content" >"$work/words-$words/etc/firefox/policies/policies.json"
  run "words-$words" remove
  [ $status -eq 0 ] || fail "remove with $words: status $status: $out"
  echo "$out" | tr '\n' ' ' | grep -qF "$said" || fail "remove with $words: not \"$said\": $out"
  [ "$(cat "$work/words-$words/etc/firefox/policies/policies.json")" = "$content" ] ||
    fail "remove with $words: their file changed"
  case $content in
  *Homepage*) ;;
  *) ! echo "$out" | grep -q Homepage || fail "remove with $words names a Homepage member: $out" ;;
  esac
done <<'CASES'
no-kivo|{"policies": {"DisableTelemetry": true}}|it is not kivo's, and nothing in it names kivo
merged|{"policies": {"DisableTelemetry": true, "Homepage": {"URL": "http://localhost:8080/"}}}|it names http://localhost:8080/;   to take kivo away from Firefox, take out by hand what kivo added:   its "Homepage" member
merged-all|{"policies": {"DisableTelemetry": true, "Homepage": {"URL": "http://localhost:1437/", "StartPage": "homepage"}, "OverrideFirstRunPage": "", "OverridePostUpdatePage": "", "Preferences": {"datareporting.policy.dataSubmissionPolicyBypassNotification": {"Value": true, "Status": "default"}}}}|what kivo added:   its "Homepage", "OverrideFirstRunPage" and "OverridePostUpdatePage" members   and "datareporting.policy.dataSubmissionPolicyBypassNotification" from its "Preferences"
merged-two|{"policies": {"Homepage": {"URL": "http://localhost:1437/"}, "OverridePostUpdatePage": ""}}|its "Homepage" and "OverridePostUpdatePage" members
bare-address|{"policies": {"ManagedBookmarks": [{"url": "http://localhost:1437/"}]}}|it names http://localhost:1437/;   to take kivo away from Firefox, take that address out by hand
CASES

# Someone else's autoconfiguration, named from the installation's preferences or the browser's:
# nothing changed in either mode, and the lines to add to their configuration printed on the
# port; added, the next run keeps their files as they are and puts the rest in, and remove
# leaves them and says where kivo is named. A kivo.cfg or kivo.js not kivo's stops it too.
for mode in recommended managed; do
  [ "$mode" = managed ] && shipped=$newtab_locked || shipped=$newtab
  for prefs in defaults/pref/autoconfig.js browser/defaults/preferences/site.js; do
    name=their-autoconfig-$mode-$(basename "$prefs" .js)
    fresh "$name"
    install_dir=$work/$name/firefox-esr
    printf '%s\n' 'pref("general.config.filename", "site.cfg");' \
      'pref("general.config.obscure_value", 0);' >"$install_dir/$prefs"
    printf '%s\n' '// the site'"'"'s own' 'lockPref("app.update.auto", false);' >"$install_dir/site.cfg"
    before=$(tree "$work/$name")
    run "$name" install "$mode" 8080
    [ $status -eq 1 ] || fail "$name: status $status over their autoconfiguration: $out"
    [ "$(tree "$work/$name")" = "$before" ] || fail "$name: changed: $(tree "$work/$name")"
    echo "$out" | grep -qF "$install_dir/$prefs is not kivo's: it makes" || fail "$name: not said why: $out"
    # The lines printed: those after the one that asks for them, up to the next request.
    echo "$out" | sed -n '/^  end of that file:$/,/^ *then run/p' | sed '1d;$d' >"$work/$name/lines"
    [ "$(sed 's/^    //' "$work/$name/lines")" = "$(grep -v '^//' "$shipped" | sed 's/:1437/:8080/')" ] ||
      fail "$name: the lines printed are not those of $shipped on port 8080: $(cat "$work/$name/lines")"
    cat "$work/$name/lines" >>"$install_dir/site.cfg"
    cp "$install_dir/site.cfg" "$work/$name/merged.cfg"
    run "$name" install "$mode" 8080
    [ $status -eq 0 ] || fail "$name: status $status once merged: $out"
    cmp -s "$work/$name/merged.cfg" "$install_dir/site.cfg" || fail "$name: their configuration changed"
    [ ! -e "$install_dir/kivo.cfg" ] && [ ! -e "$install_dir/defaults/pref/kivo.js" ] ||
      fail "$name: kivo's autoconfiguration went in beside theirs"
    grep -q localhost:8080/ "$work/$name/etc/firefox/policies/policies.json" ||
      fail "$name: Firefox's policies.json is not on port 8080"
    run "$name" remove
    cmp -s "$work/$name/merged.cfg" "$install_dir/site.cfg" && [ -f "$install_dir/$prefs" ] ||
      fail "$name: remove took their autoconfiguration"
    echo "$out" | grep -qF "left $install_dir/site.cfg alone: it is not kivo's file, but it names http://localhost:8080/;" ||
      fail "$name: remove did not say where kivo is named: $out"
  done
  for file in kivo.cfg defaults/pref/kivo.js; do
    name=their-$(basename "$file")-$mode
    fresh "$name"
    echo 'lockPref("app.update.auto", false);' >"$work/$name/firefox-esr/$file"
    before=$(tree "$work/$name")
    run "$name" install "$mode"
    [ $status -eq 1 ] || fail "$name: status $status: $out"
    [ "$(tree "$work/$name")" = "$before" ] || fail "$name: changed: $(tree "$work/$name")"
    echo "$out" | grep -qF "$work/$name/firefox-esr/$file is not kivo's file" || fail "$name: not said why: $out"
    run "$name" remove
    [ "$(tree "$work/$name")" = "$before" ] || fail "$name remove: changed: $(tree "$work/$name")"
  done
done

# Without Firefox's installation, set-up says so and puts the rest in.
fresh no-firefox
firefox_dir=""
run no-firefox install
unset firefox_dir
[ $status -eq 0 ] || fail "no Firefox: status $status: $out"
echo "$out" | grep -qF "Firefox ESR is not installed: its new tab is left as it is" ||
  fail "no Firefox: not said: $out"
[ -f "$work/no-firefox/etc/firefox/policies/policies.json" ] || fail "no Firefox: no policies.json"
[ ! -e "$work/no-firefox/firefox-esr/kivo.cfg" ] || fail "no Firefox: a new tab put in"

# A kivo.json in Chromium's policy directories that is not kivo's: install changes nothing in
# either mode, and remove leaves it.
for mode in recommended managed; do
  name=their-chromium-$mode
  fresh "$name"
  mkdir -p "$work/$name/etc/chromium/policies/$mode"
  echo '{"BookmarkBarEnabled": true}' >"$work/$name/etc/chromium/policies/$mode/kivo.json"
  before=$(tree "$work/$name")
  for install_mode in recommended managed; do
    run "$name" install "$install_mode"
    [ $status -eq 1 ] || fail "$name $install_mode: status $status: $out"
    [ "$(tree "$work/$name")" = "$before" ] || fail "$name $install_mode: changed: $(tree "$work/$name")"
    echo "$out" | grep -qF "$mode/kivo.json is not kivo's file" || fail "$name: not said why: $out"
  done
  run "$name" remove
  [ "$(tree "$work/$name")" = "$before" ] || fail "$name remove: changed: $(tree "$work/$name")"
  echo "$out" | grep -qF "left $work/$name/etc/chromium/policies/$mode/kivo.json alone" ||
    fail "$name remove: not said: $out"
done

# The Firefox files an earlier kivo put in place (its home page alone, before the files kept the
# first start's pages away) are still kivo's: replaced by the current ones on their port, and
# removed.
earlier() { # SHIPPED PORT: the file an earlier kivo made of it
  node -e 'const f = JSON.parse(require("fs").readFileSync(process.argv[1]));
    console.log(JSON.stringify({policies: {Homepage: f.policies.Homepage}}, null, 2)
      .replaceAll(":1437/", ":" + process.argv[2] + "/"))' "$1" "$2"
}
for mode in recommended managed; do
  name=earlier-$mode
  fresh "$name"
  mkdir -p "$work/$name/etc/firefox/policies"
  [ "$mode" = managed ] && shipped=$firefox_locked || shipped=$firefox
  earlier "$shipped" 8080 >"$work/$name/etc/firefox/policies/policies.json"
  run "$name" install "$mode"
  [ $status -eq 0 ] || fail "$name: status $status over an earlier file of kivo's: $out"
  sed 's/:1437/:8080/' "$shipped" | cmp -s - "$work/$name/etc/firefox/policies/policies.json" ||
    fail "$name: the earlier file was not replaced by the current one on port 8080"
  earlier "$shipped" 1437 >"$work/$name/etc/firefox/policies/policies.json"
  run "$name" remove
  [ ! -e "$work/$name/etc/firefox/policies/policies.json" ] ||
    fail "$name: remove left an earlier file of kivo's: $out"
done

# PORT: every file goes on it, a later run without it keeps it, and a bad one changes nothing.
fresh port
run port install recommended 8080
[ $status -eq 0 ] || fail "install on port 8080: status $status: $out"
run port install managed
for file in "$work/port/etc/chromium/policies/managed/kivo.json" "$work/port/etc/firefox/policies/policies.json"; do
  grep -q 'localhost:8080/' "$file" && ! grep -q 'localhost:1437' "$file" || fail "port: $file not on 8080"
done
before=$(tree "$work/port")
for bad in 0 65536 080 8o80 -1 123456; do
  run port install recommended "$bad"
  [ $status -eq 2 ] || fail "PORT $bad: status $status"
done
[ "$(tree "$work/port")" = "$before" ] || fail "a bad PORT changed a file"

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

# An empty policies directory that kivo did not make stays when there is nothing to remove, and
# empty directories that stood before set-up stay after it is undone, in either mode; those it
# made inside them go.
fresh empty
mkdir -p "$work/empty/etc/chromium/policies"
run empty remove
[ -d "$work/empty/etc/chromium/policies" ] || fail "empty: a directory not kivo's removed"
for mode in recommended managed; do
  name=stood-$mode
  fresh "$name"
  mkdir -p "$work/$name/etc/chromium/policies/recommended" "$work/$name/etc/firefox"
  before=$(tree "$work/$name")
  run "$name" install "$mode"
  [ $status -eq 0 ] || fail "$name install: status $status: $out"
  run "$name" remove
  [ "$(tree "$work/$name")" = "$before" ] ||
    fail "$name: remove did not leave the tree as it stood: $(tree "$work/$name")"
  run "$name" remove
  [ "$out" = "nothing of kivo's to remove: none of browser-setup's files is in place" ] ||
    fail "$name: a second remove did not say there is nothing to remove: $out"
done
# A directory set-up made that holds someone else's file when undone stays, and goes with a
# later remove once it is empty.
fresh made-then-used
run made-then-used install
echo '{"BookmarkBarEnabled": true}' >"$work/made-then-used/etc/chromium/policies/recommended/other.json"
run made-then-used remove
[ -f "$work/made-then-used/etc/chromium/policies/recommended/other.json" ] ||
  fail "made-then-used: someone else's file removed"
rm "$work/made-then-used/etc/chromium/policies/recommended/other.json"
run made-then-used remove
[ ! -e "$work/made-then-used/etc/chromium/policies" ] ||
  fail "made-then-used: the directories set-up made stay once empty: $out"
[ ! -e "$work/made-then-used/var/lib/kivo" ] || fail "made-then-used: the list of what it made stays"

# A root that can't be written to: said so, with the command to run as root, nothing half done.
# As root, tried as nobody, where nobody can run the script.
mkdir -p "$work/locked/etc" "$work/locked/var/lib" "$work/locked/firefox-esr/defaults/pref"
unprivileged=
if [ "$(id -u)" != 0 ]; then
  chmod 555 "$work/locked/etc"
elif setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$setup" 2>/dev/null &&
    setpriv --reuid=65534 --regid=65534 --clear-groups test -r "$chromium"; then
  chmod 755 "$work"
  unprivileged="setpriv --reuid=65534 --regid=65534 --clear-groups"
fi
if [ "$(id -u)" != 0 ] || [ -n "$unprivileged" ]; then
  before=$(tree "$work/locked")
  for target in browser-setup browser-unsetup; do
    [ $target = browser-setup ] && action=install || action=remove
    out=$(ETC="$work/locked/etc" STATE="$work/locked/var/lib/kivo" \
      FIREFOX_DIR="$work/locked/firefox-esr" $unprivileged "$setup" $action 2>&1)
    status=$?
    expected="$target writes under $work/locked/etc, $work/locked/firefox-esr and $work/locked/var/lib/kivo: run it as root (sudo make $target)"
    [ $status -eq 1 ] && [ "$out" = "$expected" ] ||
      fail "unwritable root, $action: status $status, not \"$expected\": $out"
  done
  [ "$(tree "$work/locked")" = "$before" ] || fail "unwritable root: changed: $(tree "$work/locked")"
fi
# Arguments that are not the script's, or a MODE or PORT no browser-setup takes: refused with
# what they must be, nothing changed.
before=$(tree "$work/locked")
while IFS='|' read -r arguments said; do
  # shellcheck disable=SC2086 # each case is its words
  run locked $arguments
  [ $status -eq 2 ] || fail "$arguments: status $status"
  [ -z "$said" ] || [ "$out" = "$said" ] || fail "$arguments: not \"$said\": $out"
done <<'EOF'
frobnicate|
remove managed|
install managed 8080 extra|
install managed extra|PORT is a port number, 1 to 65535: not extra
install forever|MODE is recommended (the default) or managed: not forever
install managed 08080|PORT is a port number in decimal, without a leading zero: not 08080
install recommended 0|PORT is a port number, 1 to 65535: not 0
install recommended 65536|PORT is a port number, 1 to 65535: not 65536
install recommended 123456|PORT is a port number, 1 to 65535: not 123456
install recommended 80a|PORT is a port number, 1 to 65535: not 80a
EOF
[ "$(tree "$work/locked")" = "$before" ] || fail "refused arguments: changed: $(tree "$work/locked")"

[ $failures -eq 0 ] && echo "browser policy files: all cases passed"
[ $failures -eq 0 ]
