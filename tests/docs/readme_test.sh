#!/usr/bin/env bash
# The README's recipes, run as a reader runs them. A fenced block that an operator or player runs or
# pastes carries a marker line just before it, invisible to a reader:
#   <!-- test: ID -->                      this test runs the block (ID names it below)
#   <!-- not run by the tests: REASON -->  the README says why it cannot run here
# The commands themselves are only ever read from the README, never copied here.
#
#   readme_test.sh markers README         every shell and nginx block is marked, every ID is unique
#                                         and run by one of the scenarios below
#   readme_test.sh serving README BUILD   publish, serve with veldrith-update-server and with the nginx
#                                         block (nginx -t, caching headers, errors), the launcher installs
#                                         and boots from both, patches from earlier releases
#   readme_test.sh cdn README BUILD       origin and an nginx caching front over HTTPS with a test CA, each
#                                         "host" a network namespace of its own: the launcher installs
#                                         through the front, a release asked for before it existed is not
#                                         hidden, the launcher's User-Agent is in nginx's access log
#   readme_test.sh stock README BUILD     both nginx blocks (origin and caching front) pasted into Debian's
#                                         nginx as installed, its default site still enabled: the launcher
#                                         installs and updates through the front
#   readme_test.sh release README BUILD  a release staged to a share, a build withdrawn and a roll back
#                                         to older bytes, each taken by real launchers that trust the key
#   readme_test.sh game README BUILD      the README's C and shell games empty bootname.txt: booted
#                                         from veldrith-update-server, the newest release starts again
#                                         and again, and the access log reports each boot as good
#   readme_test.sh ship README BUILD      a launcher package for the operator's own URL and key (hardening
#                                         read back with hardening-check), a signed apt repository served
#                                         by the nginx block, apt-get with a scratch state and root installs
#                                         1.0, upgrades to 1.1, refuses an unsigned or wrongly signed index
#
# Scenarios run as root inside their own mount and network namespaces (unshare): port 80 and 443 on
# their own loopback, host names from an /etc/hosts of their own, and the paths the recipes name
# (/srv/veldrith, /etc/nginx/conf.d, /etc/ssl/veldrith, /var/cache, /usr/share/keyrings, /run, /var/log)
# on tmpfs that only the namespace sees. Nothing of the machine's own state changes. Exit status 77 (a
# skip) when not root or a needed tool is missing; any other problem fails.
set -euo pipefail

mode="$1"
readme="$(readlink -f "$2")"
build="${3:+$(readlink -f "$3")}"
self="$(readlink -f "$0")"
top="$(cd "$(dirname "$self")/../.." && pwd)"

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
note() { echo "== $*"; }

# The fenced block after the marker "<!-- test: ID -->", without the indentation of its fence.
block() {
  awk -v id="$1" '
    inblk && /^[ \t]*```[ \t]*$/ { found = 1; exit }
    inblk { print substr($0, ind + 1); next }
    /^[ \t]*<!-- test: .* -->[ \t]*$/ {
      m = $0; sub(/^[ \t]*<!-- test: /, "", m); sub(/ -->[ \t]*$/, "", m); want = (m == id); next
    }
    want && /^[ \t]*```/ { inblk = 1; match($0, /^[ \t]*/); ind = RLENGTH; next }
    want && /[^ \t]/ { want = 0 }
    END { exit found ? 0 : 1 }' "$readme" || fail "the README has no block marked 'test: $1'"
}

# Runs block ID as a shell script in the current directory, as a reader pastes it.
run_block() {
  local id="$1" file
  file="$(mktemp)"
  block "$id" >"$file"
  note "README block '$id':"
  sed 's/^/    /' "$file"
  bash -e "$file" || { local status=$?; rm -f "$file"; fail "README block '$id' failed with status $status"; }
  rm -f "$file"
}

# Like run_block, in the background (a server that runs until stopped); its output goes to $2.
start_block() {
  local id="$1" log="$2" file
  file="$(mktemp -p "$work")"
  block "$id" >"$file"
  note "README block '$id' (in the background):"
  sed 's/^/    /' "$file"
  # A session of its own, so that stopping it stops what the block started.
  setsid bash -e "$file" >"$log" 2>&1 &
  started_pid=$!
  cleanup_pids+=("$started_pid")
}

stop_block() { kill -TERM -- "-$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

wait_for() {  # seconds, then a command that succeeds once ready
  local seconds="$1"; shift
  local i
  for ((i = 0; i < seconds * 10; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# A header's value in a response head saved by curl -D (the last response's, without the CR).
header() { tr -d '\r' <"$1" | awk -v name="$(echo "$2" | tr 'A-Z' 'a-z')" -F': ' 'tolower($1) == name { v = $2 } END { print v }'; }
status_of() { tr -d '\r' <"$1" | awk '/^HTTP\// { s = $2 } END { print s }'; }

# Enters the scenario's own namespaces (once), with the machine's mounts kept from seeing any change.
enter_namespaces() {
  if [ -z "${VELDRITH_README_NAMESPACE:-}" ]; then
    [ "$(id -u)" -eq 0 ] || skip "needs root: the recipes serve on ports 80 and 443 and name system paths"
    for tool in unshare ip nginx curl openssl socat; do
      command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/bootstrap installs it)"
    done
    VELDRITH_README_NAMESPACE=1 exec unshare --mount --net --fork -- "$self" "$mode" "$readme" "$build"
  fi
  mount --make-rprivate /
  ip link set lo up
  # Empty in the namespace: what the scenario writes there stays there.
  for dir in /srv /run /var/log /var/cache /var/lib/nginx /etc/nginx/conf.d; do
    mount -t tmpfs -o mode=0755 tmpfs "$dir"
  done
  # A private copy of directories whose contents are still needed (openssl's settings, the keyrings).
  private="$(mktemp -d)"
  for dir in /etc/ssl /usr/share/keyrings; do
    mkdir -p "$private$dir"
    cp -a "$dir/." "$private$dir/"
    mount --bind "$private$dir" "$dir"
  done
  mkdir -p /var/log/nginx /srv/veldrith/site
  hosts="$(mktemp)"
  printf '127.0.0.1 localhost\n::1 localhost\n127.0.0.1 updates.veldrith.example cdn.veldrith.example\n::1 origin.veldrith.internal\n' >"$hosts"
  mount --bind "$hosts" /etc/hosts
  work="$(mktemp -d)"
  chmod 0755 "$work"
  cleanup_pids=()
  trap '[ -d "$HOME/.gnupg" ] && gpgconf --kill all 2>/dev/null; for p in "${cleanup_pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done; [ -f /run/nginx.pid ] && kill "$(cat /run/nginx.pid)" 2>/dev/null; wait 2>/dev/null; rm -rf "$work" "$hosts" "$private"' EXIT
  cd "$work"
  # The README's commands name the project's scripts from the top of a checkout, and the programs as
  # installed: the build's own.
  ln -s "$top/scripts" scripts
  export PATH="$build/bin:$PATH" HOME="$work/home"
  mkdir -p "$HOME"
}

# A game client release: the sample client with a tail of its own, so that every release has other
# bytes, and long enough (above 64 KiB) that the launcher looks for a patch.
make_release() {  # path, release name
  cp "$build/bin/veldrith-sample-client" "$1"
  { printf '\nrelease %s\n' "$2"; seq 1 20000; } >>"$1"
}

# Runs the launcher with a fresh or given HOME and the environment given as arguments; succeeds when it
# booted the named release. The output is in $work/launcher.out.
launcher_boots() {  # home, release name, VAR=value...
  local home="$1" release="$2"; shift 2
  mkdir -p "$home"
  local status=0
  env HOME="$home" "$@" timeout 90 veldrith-launcher >"$work/launcher.out" 2>&1 || status=$?
  if [ $status -ne 0 ] || ! grep -q "veldrith-sample-client 'veldrith-client-$release': started by the Veldrith launcher" "$work/launcher.out"; then
    cat "$work/launcher.out"
    tail -n 30 "$home/Library/Veldrith/qorvex_launcher_log.txt" 2>/dev/null || true
    return 1
  fi
}

# The launcher's product token as it names itself in requests ("veldrith-launcher/VERSION"), from
# its --version (which needs no display), as a grep pattern. The launcher is the one on PATH unless
# one is given.
launcher_agent() {
  local version
  version=$(env -u DISPLAY "${1:-veldrith-launcher}" --version) || fail "veldrith-launcher --version failed"
  version=${version#veldrith-launcher }
  printf 'veldrith-launcher/%s' "${version//./\\.}"
}

check_markers() {
  local ids
  # Every fence that opens a shell or nginx block has a marker on the line before it.
  awk '
    /^[ \t]*```/ {
      if (open) { open = 0; prev = ""; next }
      open = 1
      info = $0; sub(/^[ \t]*```/, "", info)
      if (info ~ /^(sh|bash|shell|console|nginx)$/ && prev !~ /^[ \t]*<!-- (test: .+|not run by the tests: .+) -->[ \t]*$/) {
        print "line " NR ": a " info " block without a marker"; bad = 1
      }
      next
    }
    /[^ \t]/ { prev = $0 }
    END { exit bad }' "$readme" || fail "every shell and nginx block in the README says whether the tests run it"
  ids=$(sed -n 's/^[ \t]*<!-- test: \(.*\) -->[ \t]*$/\1/p' "$readme")
  [ -n "$ids" ] || fail "the README marks no block for the tests"
  local dup
  dup=$(sort <<<"$ids" | uniq -d)
  [ -z "$dup" ] || fail "README markers used twice: $dup"
  # Each marked block is run by a scenario of this script, so a marker cannot promise a test that is not
  # there.
  local id
  for id in $ids; do
    grep -Eq "(run_block|start_block|block) $id( |\$|\))" "$self" || fail "no scenario runs the README block '$id'"
  done
  # A marker must stand right before a fence.
  awk '/^[ \t]*<!-- (test: |not run by the tests: )/ { m = NR; next } m && /[^ \t]/ { if ($0 !~ /^[ \t]*```/) { print "line " m ": a marker not followed by a block"; bad = 1 } m = 0 } END { exit bad }' \
    "$readme" || fail "a README marker does not stand before a block"
  echo "README blocks marked for the tests: $(echo $ids)"
}

# The serving recipes: publish, veldrith-update-server, the nginx block, patches.
scenario_serving() {
  enter_namespaces
  mkdir clients
  make_release clients/veldrith-client-1.0 1.0
  run_block publish
  [ -f site/downloads/qorvex_v3/manifest_macos_executables.txt.gz ] || fail "publishing wrote no manifest"

  start_block update-server "$work/update-server.log"
  local server=$started_pid
  wait_for 10 curl -fsS -o /dev/null http://127.0.0.1/downloads/qorvex_v3/manifest_macos_executables.txt.gz ||
    { cat "$work/update-server.log"; fail "veldrith-update-server does not answer on port 80"; }
  launcher_boots "$work/player1" 1.0 VELDRITH_UPDATE_HOST=updates.veldrith.example ||
    fail "the launcher did not install and boot release 1.0 from veldrith-update-server"
  stop_block "$server"

  note "nginx with the README's block as /etc/nginx/conf.d/veldrith.conf"
  cp -a site/. /srv/veldrith/site/
  # A content-addressed name and one that is not, to see which is immutable.
  local hash
  hash=$(printf 'encoded bytes' | sha256sum | cut -d' ' -f1)
  mkdir -p /srv/veldrith/site/downloads/qorvex_v3/launcher.transfers
  printf 'encoded bytes' >"/srv/veldrith/site/downloads/qorvex_v3/launcher.transfers/$hash.zst"
  printf 'other bytes' >/srv/veldrith/site/downloads/qorvex_v3/launcher.transfers/not-a-digest.zst
  chmod -R a+rX /srv/veldrith
  block nginx-serving >/etc/nginx/conf.d/veldrith.conf
  nginx -t || fail "nginx -t refuses the README's serving block"
  nginx || fail "nginx does not start with the README's serving block"
  wait_for 10 curl -fsS -o /dev/null -H 'Host: updates.veldrith.example' http://127.0.0.1/downloads/qorvex_v3/manifest_macos_executables.txt.gz ||
    fail "nginx does not serve the manifest"

  launcher_boots "$work/player2" 1.0 VELDRITH_UPDATE_HOST=updates.veldrith.example ||
    fail "the launcher did not install and boot release 1.0 from nginx"
  # A first start: the product and its version, no boot report yet.
  grep -q '"GET /downloads/qorvex_v3/manifest_macos_executables.txt.gz HTTP/1.1" 200 .*"'"$(launcher_agent)"'"$' /var/log/nginx/access.log ||
    { cat /var/log/nginx/access.log; fail "nginx's access log does not show the launcher's request with its User-Agent"; }

  note "caching headers of the serving block"
  local base=http://updates.veldrith.example/downloads/qorvex_v3
  # path, extra curl argument, expected status, expected Cache-Control
  local cases=(
    "manifest_macos_executables.txt.gz||200|no-cache"
    "manifest_missing.txt.gz||404|no-cache"
    "transfers_missing.txt.gz||404|no-cache"
    "veldrith-client-1.0||200|public, max-age=31536000"
    "veldrith-client-1.0|-r 0-9|206|"
    "veldrith-client-1.0|-r 99999999-|416|"
    "veldrith-client-1.2||404|no-store"
    "veldrith-client-1.2|-r 0-9|404|no-store"
    "launcher.transfers/$hash.zst||200|public, max-age=31536000, immutable"
    "launcher.transfers/not-a-digest.zst||200|public, max-age=31536000"
    "launcher.transfers/$(printf '%064d' 0).zst||404|no-store"
  )
  local c path extra want_status want_cache got_status got_cache
  for c in "${cases[@]}"; do
    IFS='|' read -r path extra want_status want_cache <<<"$c"
    # shellcheck disable=SC2086
    curl -sS -o /dev/null -D "$work/head" $extra "$base/$path" || fail "curl could not fetch $path"
    got_status=$(status_of "$work/head") got_cache=$(header "$work/head" Cache-Control)
    [ "$got_status" = "$want_status" ] || fail "$path $extra: status $got_status, not $want_status"
    [ "$got_cache" = "$want_cache" ] || fail "$path $extra ($got_status): Cache-Control '$got_cache', not '$want_cache'"
    echo "  $path $extra: $got_status, Cache-Control '$got_cache'"
  done
  # A not-modified answer keeps the file's lifetime, so that a cache that revalidated keeps it.
  local etag
  curl -sS -o /dev/null -D "$work/head" "$base/veldrith-client-1.0"
  etag=$(header "$work/head" ETag)
  curl -sS -o /dev/null -D "$work/head" -H "If-None-Match: $etag" "$base/veldrith-client-1.0"
  [ "$(status_of "$work/head")" = 304 ] && [ "$(header "$work/head" Cache-Control)" = "public, max-age=31536000" ] ||
    fail "a 304 of a release file does not keep its Cache-Control"
  curl -sS -o /dev/null -D "$work/head" -X POST "$base/veldrith-client-1.0"
  [ "$(status_of "$work/head")" = 403 ] || fail "POST is not refused"

  note "patches from earlier releases"
  mkdir -p releases/1.0 releases/1.1
  cp clients/veldrith-client-1.0 releases/1.0/
  make_release releases/1.1/veldrith-client-1.1 1.1
  cp releases/1.0/veldrith-client-1.0 releases/1.1/
  cp releases/1.1/veldrith-client-1.1 clients/
  make_release clients/veldrith-client-1.2 1.2
  run_block publish-patches
  zcat site/downloads/qorvex_v3/transfers_macos_executables.txt.gz | grep -c ' zstd-patch ' >/dev/null ||
    fail "publishing with --previous wrote no patch"
  cp -a site/. /srv/veldrith/site/
  chmod -R a+rX /srv/veldrith
  launcher_boots "$work/player2" 1.2 VELDRITH_UPDATE_HOST=updates.veldrith.example ||
    fail "the launcher did not update to release 1.2 from nginx"
  grep -q 'veldrith-client-1.2: patch from veldrith-client-1.0' "$work/player2/Library/Veldrith/qorvex_launcher_log.txt" ||
    fail "the launcher did not fetch release 1.2 as a patch"
  echo "passed: serving"
}

# The zstd patches of the transfers list in site/, one "BASE-SHA256 TARGET-SHA256" line each.
patch_pairs() { zcat site/downloads/qorvex_v3/transfers_macos_executables.txt.gz | awk '$2 == "zstd-patch" { print $3, $1 }'; }
digest_of() { sha256sum "$1" | cut -d' ' -f1; }
has_patch() {  # base file, target file, when
  patch_pairs | grep -qx "$(digest_of "$1") $(digest_of "$2")" ||
    { patch_pairs; fail "$3: the transfers list has no patch from $(basename "$1") to $(basename "$2")"; }
}
# The game of the player's last run ended cleanly: the crash-detect file it clears goes, so the newest
# installed build boots again.
ended_cleanly() { rm -f "$1/Library/Veldrith/bootname.txt"; }
client_fetches() { grep -c '"GET /downloads/qorvex_v3/veldrith-client-' "$work/update-server.log" || true; }

# Combined log lines of manifest requests from launchers reporting a boot: release, ok|failed, count.
boot_lines() {
  local i
  for ((i = 0; i < $3; i++)); do
    printf '203.0.113.%d - - [18/Dec/2026:06:00:00 +0000] "GET /downloads/qorvex_v3/manifest_macos_executables.txt.gz HTTP/1.1" 200 812 "-" "veldrith-launcher/1.096-ruv-rc3 (boot veldrith-client-%s %s)"\n' \
      $((i % 250)) "$1" "$2"
  done
}

# Runs the health-check block as cron would; its exit status is the block's.
run_health() {
  local file status=0
  file="$(mktemp -p "$work")"
  block health-check >"$file"
  note "README block 'health-check':"
  sed 's/^/    /' "$file"
  bash -e "$file" >"$work/health.out" 2>&1 || status=$?
  sed 's/^/    | /' "$work/health.out"
  return $status
}

# The release control recipes: a staged release, a halt, a withdrawn build, a roll back and the health
# check, each published with the README's commands and taken by real launchers that trust the key from
# the keygen block; publishing again keeps the patches players need.
scenario_release() {
  enter_namespaces
  mkdir clients
  make_release clients/veldrith-client-1.0 1.0
  make_release clients/veldrith-client-1.1 1.1
  run_block keygen
  local key
  key=$(head -n 1 root.pub)
  run_block publish-signed >/dev/null
  start_block update-server "$work/update-server.log"
  wait_for 10 curl -fsS -o /dev/null http://127.0.0.1/downloads/qorvex_v3/manifest_macos_executables.txt.gz ||
    { cat "$work/update-server.log"; fail "veldrith-update-server does not answer on port 80"; }
  local trust=(VELDRITH_UPDATE_HOST=updates.veldrith.example "VELDRITH_MANIFEST_PUBKEY=$key")
  # Two players who have 1.1, one whose number is inside a 10 % share and one outside it.
  local inside="$work/inside" outside="$work/outside"
  launcher_boots "$inside" 1.1 "${trust[@]}" || fail "the first player did not install release 1.1"
  launcher_boots "$outside" 1.1 "${trust[@]}" || fail "the second player did not install release 1.1"
  echo 5 >"$inside/Library/Veldrith/executables/launcher.rollout"
  echo 9000 >"$outside/Library/Veldrith/executables/launcher.rollout"

  note "stage a release"
  make_release clients/veldrith-client-1.2 1.2
  run_block stage-release
  zcat site/downloads/qorvex_v3/manifest_macos_executables.txt.gz | grep -qx '# veldrith-rollout: 10 veldrith-client-1.2' ||
    fail "the staged manifest carries no rollout line"
  launcher_boots "$outside" 1.1 "${trust[@]}" || fail "a player outside the share did not keep release 1.1"
  [ ! -e "$outside/Library/Veldrith/executables/veldrith-client-1.2" ] || fail "a player outside the share fetched 1.2"
  launcher_boots "$inside" 1.2 "${trust[@]}" || fail "a player inside the share did not take release 1.2"
  has_patch clients/veldrith-client-1.1 clients/veldrith-client-1.2 "staging a release into the tree"

  note "halt a release"
  run_block halt-release
  zcat site/downloads/qorvex_v3/manifest_macos_executables.txt.gz | grep -qx '# veldrith-rollout: 0 veldrith-client-1.2' ||
    fail "the halted manifest carries no rollout line at 0"
  has_patch clients/veldrith-client-1.1 clients/veldrith-client-1.2 "the halt"
  has_patch clients/veldrith-client-1.0 clients/veldrith-client-1.1 "the halt"
  local fetched
  fetched=$(client_fetches)
  ended_cleanly "$inside"
  ended_cleanly "$outside"
  launcher_boots "$inside" 1.2 "${trust[@]}" || fail "a player who has release 1.2 did not keep it after the halt"
  launcher_boots "$outside" 1.1 "${trust[@]}" || fail "a player outside the share did not keep 1.1 after the halt"
  [ "$(client_fetches)" = "$fetched" ] || fail "after the halt a player downloaded a build"

  note "withdraw a build"
  run_block withdraw-build
  has_patch clients/veldrith-client-1.0 clients/veldrith-client-1.1 "the withdrawal"
  launcher_boots "$inside" 1.1 "${trust[@]}" || fail "after the withdrawal the player did not go back to 1.1"
  [ ! -e "$inside/Library/Veldrith/executables/veldrith-client-1.2" ] || fail "the withdrawn build is still installed"
  grep -q "Removed 'veldrith-client-1.2': the signed manifest withdraws the build" "$inside/Library/Veldrith/qorvex_launcher_log.txt" ||
    fail "the log does not say why the build was removed"

  note "roll back"
  run_block roll-back
  launcher_boots "$inside" 1.2.1 "${trust[@]}" || fail "the player did not take the rolled-back bytes under their new name"
  launcher_boots "$outside" 1.2.1 "${trust[@]}" || fail "the other player did not take the rolled-back bytes"
  cmp -s "$inside/Library/Veldrith/executables/veldrith-client-1.2.1" clients/veldrith-client-1.1 ||
    fail "the rolled-back build is not release 1.1's bytes"
  has_patch clients/veldrith-client-1.1 clients/veldrith-client-1.2.1 "the roll back"
  grep -q 'veldrith-client-1.2.1: patch from veldrith-client-1.1' "$inside/Library/Veldrith/qorvex_launcher_log.txt" ||
    fail "a player who had 1.1 did not rebuild the rolled-back build from it"

  note "health check: a healthy release is left alone"
  { boot_lines 1.2.1 ok 60; boot_lines 1.2.1 failed 2; boot_lines 1.1 ok 100; boot_lines 1.1 failed 1; } >/var/log/nginx/access.log
  local manifest_before status=0
  manifest_before=$(digest_of site/downloads/qorvex_v3/manifest_macos_executables.txt.gz)
  run_health || status=$?
  [ "$status" = 0 ] || fail "the health check of a healthy release ended with status $status"
  grep -qx 'veldrith-client-1.2.1: 62 boots reported, 2 failed (3.2 %); before it veldrith-client-1.1: 101 boots reported, 1 failed (1.0 %)' "$work/health.out" ||
    fail "the health check does not name the release's failure rate"
  [ "$(digest_of site/downloads/qorvex_v3/manifest_macos_executables.txt.gz)" = "$manifest_before" ] ||
    fail "the health check changed the site of a healthy release"

  note "health check: a failing release is halted"
  boot_lines 1.2.1 failed 40 | gzip >/var/log/nginx/access.log.2.gz
  status=0
  run_health || status=$?
  [ "$status" = 3 ] || fail "the health check of a failing release ended with status $status, not 3"
  zcat site/downloads/qorvex_v3/manifest_macos_executables.txt.gz | grep -qx '# veldrith-rollout: 0 veldrith-client-1.2.1' ||
    fail "the health check did not halt the failing release"
  has_patch clients/veldrith-client-1.1 clients/veldrith-client-1.2.1 "the health check's halt"
  launcher_boots "$work/newcomer" 1.1 "${trust[@]}" || fail "a new player took the halted release"
  ended_cleanly "$inside"
  launcher_boots "$inside" 1.2.1 "${trust[@]}" || fail "a player who has the halted release did not keep it"

  note "rotate the release key, revoke the old one, re-sign"
  local log="$inside/Library/Veldrith/qorvex_launcher_log.txt" old_print new_print
  # The sample client returns at once, which the launcher takes for a failed boot when it is run
  # again: each run below starts as after a boot that went well.
  local bootname="$inside/Library/Veldrith/bootname.txt"
  old_print=$(head -n 1 release.pub | base64 -d | sha256sum | cut -c1-16)
  run_block rotate-key
  new_print=$(head -n 1 release-2.pub | base64 -d | sha256sum | cut -c1-16)
  : >"$log"
  rm -f "$bootname"
  launcher_boots "$inside" 1.2.1 "${trust[@]}" || fail "the player did not take the manifest of the new release key"
  grep -q "The manifest signature was checked with the release key $new_print, certified by the root key" "$log" ||
    { cat "$log"; fail "the log does not name the new release key"; }
  run_block revoke-key
  rm -f "$bootname"
  launcher_boots "$inside" 1.2.1 "${trust[@]}" || fail "the player did not take the manifest with the revocation"
  grep -q "^$(head -n 1 release.pub | base64 -d | sha256sum | cut -c1-64)\$" "$inside/Library/Veldrith/executables/update_manifest.lst.revoked" ||
    fail "the launcher does not keep the revocation"
  # The stolen key, with a serial far above the operator's: refused for good.
  # (The operator's publisher refuses a key its site revokes: the thief signs a tree of their own and
  # serves its manifest in place of the operator's.)
  veldrith-publish --sign-key release.key --certificate release.cert --serial 99999999999 clients/ stolen/ >/dev/null
  cp site/downloads/qorvex_v3/manifest_macos_executables.txt.gz "$work/operator-manifest.gz"
  cp stolen/downloads/qorvex_v3/manifest_macos_executables.txt.gz site/downloads/qorvex_v3/
  : >"$log"
  rm -f "$bootname"
  launcher_boots "$inside" 1.2.1 "${trust[@]}" || fail "the installed game did not boot after a refused manifest"
  grep -q "the manifest is signed by the revoked release key $old_print" "$log" ||
    { cat "$log"; fail "the revoked key's manifest was not refused"; }
  cp "$work/operator-manifest.gz" site/downloads/qorvex_v3/manifest_macos_executables.txt.gz
  run_block resign
  zcat site/downloads/qorvex_v3/manifest_macos_executables.txt.gz | grep -qxF "$(cat release.revoked)" ||
    fail "the re-signed manifest dropped the revocation"
  : >"$log"
  rm -f "$bootname"
  launcher_boots "$inside" 1.2.1 "${trust[@]}" || fail "the player did not take the re-signed manifest"
  grep -q "The manifest signature was checked with the release key $new_print" "$log" ||
    { cat "$log"; fail "the re-signed manifest was not accepted"; }
  run_block check-expiry
  echo "passed: release"
}

# A test CA (pki/ca.pem) and the front's certificate where the CDN block names it, /etc/ssl/veldrith.
make_front_certificate() {
  note "test CA and the front's certificate in /etc/ssl/veldrith"
  mkdir -p /etc/ssl/veldrith pki
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Veldrith test CA" \
    -keyout pki/ca.key -out pki/ca.pem 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=cdn.veldrith.example" \
    -keyout /etc/ssl/veldrith/key.pem -out pki/cdn.csr 2>/dev/null
  printf 'subjectAltName=DNS:cdn.veldrith.example\n' >pki/ext
  openssl x509 -req -in pki/cdn.csr -CA pki/ca.pem -CAkey pki/ca.key -CAcreateserial -days 2 -extfile pki/ext \
    -out pki/cdn.pem 2>/dev/null
  cat pki/cdn.pem pki/ca.pem >/etc/ssl/veldrith/fullchain.pem
}

# The CDN recipe: an origin host and a caching front, each in a network namespace of its own.
scenario_cdn() {
  enter_namespaces
  make_front_certificate

  note "the origin host: its own network namespace, reached from the front over a unix socket"
  mkdir clients old-clients
  make_release old-clients/veldrith-client-1.0 1.0
  cp old-clients/veldrith-client-1.0 clients/
  make_release clients/veldrith-client-1.1 1.1
  local origin_script="$work/origin.sh"
  {
    echo 'set -e; ip link set lo up'
    echo "socat UNIX-LISTEN:$work/origin.sock,fork,mode=0666 TCP4:127.0.0.1:80 &"
    echo "cd $work"
    block cdn-origin
  } >"$origin_script"
  note "README block 'cdn-origin', on the origin:"
  block cdn-origin | sed 's/^/    /'
  setsid unshare --net --fork -- bash -e "$origin_script" >"$work/origin.log" 2>&1 &
  cleanup_pids+=($!)
  wait_for 20 test -S "$work/origin.sock" || { cat "$work/origin.log"; fail "the origin did not start"; }
  setsid socat TCP6-LISTEN:80,bind=[::1],fork,reuseaddr "UNIX-CONNECT:$work/origin.sock" &
  cleanup_pids+=($!)
  wait_for 20 curl -fsS -o /dev/null "http://origin.veldrith.internal/downloads/qorvex_v3/manifest_macos_executables.txt.gz" ||
    { cat "$work/origin.log"; fail "the origin does not serve the published tree"; }

  note "the front: the README's nginx block as /etc/nginx/conf.d/veldrith.conf, on a host with no other site"
  mount -t tmpfs tmpfs /etc/nginx/sites-enabled
  block nginx-cdn >/etc/nginx/conf.d/veldrith.conf
  nginx -t || fail "nginx -t refuses the README's CDN block"
  nginx || fail "nginx does not start with the README's CDN block"
  # The launcher reads the trust store as OpenSSL does, curl from its own variable.
  export SSL_CERT_FILE="$work/pki/ca.pem" CURL_CA_BUNDLE="$work/pki/ca.pem"
  local cdn=https://cdn.veldrith.example/downloads/qorvex_v3
  wait_for 10 curl -fsS -o /dev/null "$cdn/manifest_macos_executables.txt.gz" || fail "the front does not serve over https"
  curl -sS -o /dev/null -D "$work/head" http://cdn.veldrith.example/downloads/qorvex_v3/x
  [ "$(status_of "$work/head")" = 301 ] && [ "$(header "$work/head" Location)" = "$cdn/x" ] ||
    fail "plain http on the front does not redirect to https"

  launcher_boots "$work/player" 1.1 VELDRITH_UPDATE_URL="$cdn/" ||
    fail "the launcher did not install and boot release 1.1 through the caching front"
  grep -q '"GET /downloads/qorvex_v3/manifest_macos_executables.txt.gz HTTP/1.1" 200 .*"'"$(launcher_agent)"'"$' /var/log/nginx/access.log ||
    { cat /var/log/nginx/access.log; fail "the front's access log does not show the launcher's User-Agent"; }

  note "a release is served from the cache, and one asked for before it existed is not hidden"
  curl -fsS -o /dev/null "$cdn/veldrith-client-1.1"
  curl -fsS -o /dev/null "$cdn/veldrith-client-1.1"
  local origin_fetches
  origin_fetches=$(grep -c 'GET /downloads/qorvex_v3/veldrith-client-1.1 ' "$work/origin.log" || true)
  [ "$origin_fetches" -le 1 ] || { cat "$work/origin.log"; fail "the front asked the origin for an unchanged release $origin_fetches times"; }
  curl -sS -o /dev/null -D "$work/head" "$cdn/veldrith-client-1.2"
  [ "$(status_of "$work/head")" = 404 ] || fail "a release not yet published is not 404"
  make_release clients/veldrith-client-1.2 1.2
  run_block publish
  curl -sS -o "$work/got" -D "$work/head" "$cdn/veldrith-client-1.2"
  [ "$(status_of "$work/head")" = 200 ] && cmp -s "$work/got" clients/veldrith-client-1.2 ||
    fail "release 1.2 stays hidden behind the front's cached 'not found' (status $(status_of "$work/head"))"
  launcher_boots "$work/player" 1.2 VELDRITH_UPDATE_URL="$cdn/" ||
    fail "the launcher did not see release 1.2 through the front: the manifest was served stale"
  echo "passed: cdn"
}

# The apt-get options of a player's machine that is a scratch directory: its own state, cache, sources
# and trusted keys, and dpkg installing into a root of its own. The machine's package list is copied so
# that the launcher's libraries count as installed; nothing of the machine's apt or dpkg state is used
# or changed.
apt_scratch() {
  local s="$work/player-apt"
  root="$s/root"
  mkdir -p "$s/state/lists/partial" "$s/cache/archives/partial" "$s/sources.list.d" "$s/trusted.gpg.d" \
    "$s/apt.conf.d" "$s/preferences.d" "$s/log" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" \
    "$root/var/lib/dpkg/triggers"
  cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
  cp /var/lib/dpkg/info/*.list "$root/var/lib/dpkg/info/"
  : >"$root/var/lib/dpkg/available"
  cat >"$s/apt.conf" <<EOF
Dir::Etc::main "/dev/null";
Dir::Etc::Parts "$s/apt.conf.d";
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$s/sources.list.d";
Dir::Etc::Trusted "/dev/null";
Dir::Etc::TrustedParts "$s/trusted.gpg.d";
Dir::Etc::Preferences "/dev/null";
Dir::Etc::PreferencesParts "$s/preferences.d";
Dir::State "$s/state";
Dir::State::status "$root/var/lib/dpkg/status";
Dir::Cache "$s/cache";
Dir::Log "$s/log";
Debug::NoLocking "true";
APT::Sandbox::User "root";
APT::Get::Assume-Yes "true";
APT::Install-Recommends "false";
Acquire::Languages "none";
Acquire::Retries "0";
Dpkg::Use-Pty "false";
DPkg::Options { "--root=$root"; "--admindir=$root/var/lib/dpkg"; };
EOF
  export APT_CONFIG="$s/apt.conf"
  block apt-sources >"$s/sources.list.d/veldrith.sources"
}

installed_version() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version} ${Status}' veldrith-launcher 2>/dev/null || true; }

# The operator's package and the player's apt.
scenario_ship() {
  enter_namespaces
  command -v hardening-check >/dev/null 2>&1 || skip "hardening-check is not installed (scripts/bootstrap installs devscripts)"
  command -v apt-ftparchive >/dev/null 2>&1 || skip "apt-ftparchive is not installed (scripts/bootstrap installs apt-utils)"
  command -v gpg >/dev/null 2>&1 || skip "gpg is not installed (scripts/bootstrap installs gnupg)"
  # The package build tree is kept between runs beside the test build, so only the first run compiles.
  export VELDRITH_PACKAGE_BUILD_DIR="$build/readme-package"
  run_block keygen
  run_block ship-package
  local launcher_deb tools_deb
  launcher_deb=$(ls debs/veldrith-launcher_1.0_*.deb) || fail "no veldrith-launcher 1.0 package in debs/"
  tools_deb=$(ls debs/veldrith-tools_1.0_*.deb) || fail "no veldrith-tools 1.0 package in debs/"
  mkdir unpacked
  dpkg-deb -x "$launcher_deb" unpacked
  dpkg-deb -x "$tools_deb" unpacked

  note "hardening of the packaged programs, read from the binaries"
  local program
  for program in veldrith-launcher veldrith-publish veldrith-update-server; do
    # Control-flow protection is compiled in, but the program as a whole is only marked as protected
    # when every object linked is, and Debian 12's C start-up files are not: no program of Debian 12
    # passes that check, so it is left out.
    hardening-check --nocfprotection unpacked/usr/bin/$program || fail "$program is not built with Debian's hardening"
  done
  note "the packaged launcher asks the operator's URL and trusts the operator's key"
  strings unpacked/usr/bin/veldrith-launcher >launcher.strings
  grep -qx 'https://cdn.veldrith.example/downloads/qorvex_v3/' launcher.strings ||
    fail "the packaged launcher does not carry the update URL"
  grep -qxF "$(cat root.pub)" launcher.strings || fail "the packaged launcher does not carry the root key"

  note "the signed apt repository, served by the README's nginx block"
  run_block apt-key
  # The served tree is the one nginx serves.
  ln -s /srv/veldrith/site site
  run_block apt-publish
  chmod -R a+rX /srv/veldrith
  block nginx-serving >/etc/nginx/conf.d/veldrith.conf
  nginx -t || fail "nginx -t refuses the README's serving block"
  nginx || fail "nginx does not start"
  wait_for 10 curl -fsS -o /dev/null http://updates.veldrith.example/apt/dists/stable/InRelease ||
    fail "nginx does not serve the apt repository"

  note "a player's apt, with a scratch state and root, and the README's sources entry"
  apt_scratch
  cp site/apt/veldrith-archive.gpg /usr/share/keyrings/veldrith-archive.gpg
  apt-get update || fail "apt-get update refuses the signed repository"
  apt-get install veldrith-launcher || fail "apt-get cannot install the launcher from the repository"
  [ "$(installed_version)" = "1.0 install ok installed" ] || fail "veldrith-launcher 1.0 is not installed: $(installed_version)"
  [ -x "$root/usr/bin/veldrith-launcher" ] || fail "the launcher is not in the scratch root"
  cmp -s "$root/usr/bin/veldrith-launcher" unpacked/usr/bin/veldrith-launcher || fail "the installed launcher is not the packaged one"

  note "the installed launcher names the package's version, without a display and to the server"
  [ "$(env -u DISPLAY "$root/usr/bin/veldrith-launcher" --version)" = "veldrith-launcher 1.0" ] ||
    fail "the installed launcher's --version is '$(env -u DISPLAY "$root/usr/bin/veldrith-launcher" --version 2>&1)', not 'veldrith-launcher 1.0'"
  mkdir clients
  make_release clients/veldrith-client-1.0 1.0
  veldrith-publish --sign-key release.key --certificate release.cert clients/ site/ >/dev/null || fail "could not publish a release to boot"
  chmod -R a+rX /srv/veldrith
  launcher_boots "$work/player" 1.0 PATH="$root/usr/bin:$PATH" \
    VELDRITH_UPDATE_URL=http://updates.veldrith.example/downloads/qorvex_v3/ ||
    fail "the installed launcher did not boot release 1.0"
  grep -q '"GET /downloads/qorvex_v3/manifest_macos_executables.txt.gz HTTP/1.1" 200 .*"veldrith-launcher/1\.0"$' /var/log/nginx/access.log ||
    { cat /var/log/nginx/access.log; fail "nginx's access log does not show the package's version in the User-Agent"; }

  note "the next build reaches the player through apt-get upgrade"
  run_block ship-next
  apt-get update || fail "apt-get update refuses the republished repository"
  apt-get upgrade || fail "apt-get upgrade failed"
  [ "$(installed_version)" = "1.1 install ok installed" ] || fail "apt-get upgrade did not bring 1.1: $(installed_version)"

  note "an index that is unsigned, or signed with another key, is refused"
  cp -a /srv/veldrith/site/apt "$work/apt-good"
  scripts/package --update-url https://cdn.veldrith.example/downloads/qorvex_v3/ --root-key "$(cat root.pub)" \
    --version 1.2 debs-1.2/ >/dev/null 2>&1 || fail "could not build a 1.2 package"
  gpg --batch --passphrase '' --quick-generate-key "Someone else <else@veldrith.example>" ed25519 sign never 2>/dev/null
  local how
  for how in unsigned other-key; do
    rm -rf /srv/veldrith/site/apt
    cp -a "$work/apt-good" /srv/veldrith/site/apt
    scripts/apt-repository --sign "Someone else" debs-1.2/ site/apt/ >/dev/null
    [ "$how" = unsigned ] && rm site/apt/dists/stable/InRelease site/apt/dists/stable/Release.gpg
    # apt fails on an unsigned index and warns on a wrongly signed one, keeping the index it had
    # either way: what counts is that the new index is not used.
    apt-get update >"$work/apt.out" 2>&1 || true
    grep -Eq "is not signed|is no longer signed|NO_PUBKEY|not signed by a key|EXPKEYSIG|BADSIG|could not be verified" "$work/apt.out" ||
      { cat "$work/apt.out"; fail "apt-get update did not refuse the index $how"; }
    apt-cache policy veldrith-launcher >"$work/policy"
    if grep -q 'Candidate: 1\.2' "$work/policy"; then cat "$work/policy"; fail "apt offers 1.2 from an index $how"; fi
    apt-get upgrade >/dev/null 2>&1 || true
    [ "$(installed_version)" = "1.1 install ok installed" ] || fail "an index $how brought $(installed_version)"
    echo "  $how: refused, 1.1 stays"
  done

  note "scripts/package refuses an update URL the launcher would refuse, before the long build"
  local url reason started
  for url in "http://updates.veldrith.example:0/r/|the port is not a number from 1 to 65535" \
    "http://updates.veldrith.example:/r/|the port is not a number from 1 to 65535" \
    "http://player@updates.veldrith.example/r/|user information is not supported" \
    "http://updates.veldrith.example/r"$'\x7f'"/|a blank or control character in the path"; do
    reason="${url#*|}" url="${url%%|*}"
    rm -rf refused-debs
    started=$SECONDS
    local status=0
    scripts/package --update-url "$url" --root-key "$(cat root.pub)" --version 1.2 refused-debs/ \
      >"$work/package.out" 2>&1 || status=$?
    [ "$status" = 2 ] && grep -qF "scripts/package: the update URL '" "$work/package.out" &&
      grep -qF "cannot be used: $reason" "$work/package.out" ||
      { cat "$work/package.out"; fail "scripts/package did not refuse the URL (status $status)"; }
    ! ls refused-debs/*.deb >/dev/null 2>&1 || fail "scripts/package made packages for a refused URL"
    echo "  refused in $((SECONDS - started)) s: $(grep -F 'cannot be used' "$work/package.out")"
  done
  echo "passed: ship"
}

# Both nginx blocks pasted into Debian's nginx as installed, the default site
# (/etc/nginx/sites-enabled/default, "listen 80 default_server") still enabled: the serving block is the
# origin, the CDN block the caching front, one host. A private copy of /etc/nginx stands in for the
# machine's, so that nothing of it changes; only the two blocks are added, as written.
scenario_stock() {
  enter_namespaces
  [ -e /etc/nginx/sites-enabled/default ] || fail "Debian's default nginx site is not enabled on this machine"
  mkdir -p "$private/nginx"
  cp -a /etc/nginx/. "$private/nginx/"
  mount --bind "$private/nginx" /etc/nginx
  # The origin is this host.
  printf '127.0.0.1 localhost\n::1 localhost\n127.0.0.1 updates.veldrith.example cdn.veldrith.example origin.veldrith.internal\n' >"$hosts"
  make_front_certificate

  mkdir clients
  make_release clients/veldrith-client-1.0 1.0
  veldrith-publish clients/ site/ >/dev/null
  cp -a site/. /srv/veldrith/site/
  chmod -R a+rX /srv/veldrith
  block nginx-serving >/etc/nginx/conf.d/veldrith.conf
  block nginx-cdn >/etc/nginx/conf.d/veldrith-cdn.conf
  nginx -t || fail "nginx -t refuses the README's two blocks beside the default site"
  nginx || fail "nginx does not start with the README's two blocks beside the default site"
  nginx -T >"$work/nginx-T" 2>&1 || true
  grep -q 'listen 80 default_server' "$work/nginx-T" || fail "the default site is not part of the configuration"

  export SSL_CERT_FILE="$work/pki/ca.pem" CURL_CA_BUNDLE="$work/pki/ca.pem"
  local cdn=https://cdn.veldrith.example/downloads/qorvex_v3
  wait_for 10 curl -fsS -o /dev/null "$cdn/manifest_macos_executables.txt.gz" ||
    { curl -sS -o /dev/null -D - "$cdn/manifest_macos_executables.txt.gz" || true; cat /var/log/nginx/access.log; fail "the front does not serve the origin's manifest"; }
  launcher_boots "$work/player" 1.0 VELDRITH_UPDATE_URL="$cdn/" ||
    fail "the launcher did not install and boot release 1.0 through the front"

  note "the next release, through the same front"
  make_release clients/veldrith-client-1.1 1.1
  veldrith-publish clients/ site/ >/dev/null
  cp -a site/. /srv/veldrith/site/
  chmod -R a+rX /srv/veldrith
  launcher_boots "$work/player" 1.1 VELDRITH_UPDATE_URL="$cdn/" ||
    fail "the launcher did not update to release 1.1 through the front"
  # Each of the launcher's requests is logged twice, by the front and by the origin's block.
  local answered
  answered=$(grep -c '"GET /downloads/qorvex_v3/manifest_macos_executables.txt.gz HTTP/1.1" 200 .*"veldrith-launcher/' /var/log/nginx/access.log || true)
  [ "$answered" -ge 4 ] || { cat /var/log/nginx/access.log; fail "the front and the origin did not both answer the launcher"; }
  echo "passed: stock"
}

# The game's side of the contract: the README's C game and shell game, each published and booted by
# the launcher from veldrith-update-server. Each empties bootname.txt, so start after start boots the
# newest release, and each manifest request reports the last boot as good.
scenario_game() {
  enter_namespaces
  command -v cc >/dev/null 2>&1 || skip "no C compiler (scripts/bootstrap installs build-essential)"
  mkdir clients
  block game-clear-c >game.c
  cc -std=c99 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Werror -O2 -o clients/veldrith-client-1.0 game.c ||
    fail "the README's C game does not compile"
  veldrith-publish clients/ site/ >/dev/null || fail "could not publish the C game"
  start_block update-server "$work/update-server.log"
  wait_for 10 curl -fsS -o /dev/null http://127.0.0.1/downloads/qorvex_v3/manifest_macos_executables.txt.gz ||
    { cat "$work/update-server.log"; fail "veldrith-update-server does not answer on port 80"; }

  local bootname="$HOME/Library/Veldrith/bootname.txt" run
  game_boots() {  # release
    env VELDRITH_UPDATE_HOST=127.0.0.1 timeout 90 veldrith-launcher >"$work/launcher.out" 2>&1 ||
      { cat "$work/launcher.out"; fail "the launcher did not end well"; }
    grep -qx "game veldrith-client-$1 started with: -l 1.096-ruv-rc3" "$work/launcher.out" ||
      { cat "$work/launcher.out"; tail -n 20 "$HOME/Library/Veldrith/qorvex_launcher_log.txt"; fail "release $1 was not started"; }
    [ -f "$bootname" ] && [ ! -s "$bootname" ] || fail "release $1 did not empty bootname.txt: '$(cat "$bootname" 2>&1)'"
  }
  game_boots 1.0
  block game-clear-sh >clients/veldrith-client-1.1
  chmod 0755 clients/veldrith-client-1.1
  veldrith-publish clients/ site/ >/dev/null || fail "could not publish the shell game"
  for run in 1 2 3; do game_boots 1.1; done

  local agent reports
  agent=$(launcher_agent)
  reports=$(grep -o '"'"$agent"'[^"]*"$' "$work/update-server.log" | grep -c '(boot' || true)
  [ "$reports" -eq 3 ] || { cat "$work/update-server.log"; fail "expected 3 boot reports, found $reports"; }
  grep -q '"'"$agent"' (boot veldrith-client-1.0 ok)"$' "$work/update-server.log" &&
    [ "$(grep -c '"'"$agent"' (boot veldrith-client-1.1 ok)"$' "$work/update-server.log")" -eq 2 ] ||
    { cat "$work/update-server.log"; fail "the access log does not report each boot as good"; }
  echo "passed: game"
}

case "$mode" in
markers) check_markers ;;
stock) scenario_stock ;;
game) scenario_game ;;
serving) scenario_serving ;;
cdn) scenario_cdn ;;
ship) scenario_ship ;;
release) scenario_release ;;
*) fail "unknown mode '$mode'" ;;
esac
