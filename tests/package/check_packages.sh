#!/usr/bin/env bash
# Checks of the Debian packages made from a build tree, one per CTest test:
#   check_packages.sh build    BUILD_DIR OUT_DIR  makes the packages with cpack into OUT_DIR and
#                                                 unpacks both into OUT_DIR/root (the fixture)
#   check_packages.sh lintian  OUT_DIR            lintian finds no error
#   check_packages.sh contents OUT_DIR VERSION    each package holds exactly the promised files and
#                                                 depends on the libraries its programs link
#   check_packages.sh metadata OUT_DIR            AppStream metadata, menu entry and service unit are
#                                                 valid; the unit's sandbox stays tight
#   check_packages.sh configured SOURCE_DIR       a Release tree configured by hand compiles and links
#                                                 with Debian's hardening flags
#   check_packages.sh unsigned-refused SOURCE_DIR configuring and scripts/package stop without a key
# Exit status 77 (a skip) only when a checking tool is not installed, or when the fixture could not
# make packages for that reason (OUT_DIR/SKIPPED says why); any other problem fails.
set -euo pipefail

mode="$1"
# A well-formed public key (the Ed25519 key of RFC 8032's first test vector) for trees configured here.
test_root_key="11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed (scripts/bootstrap installs it)"; }
need_packages() {
  [ -f "$out/SKIPPED" ] && skip "no packages: $(cat "$out/SKIPPED")"
  launcher_deb=$(ls "$out"/veldrith-launcher_*.deb 2>/dev/null || true)
  tools_deb=$(ls "$out"/veldrith-tools_*.deb 2>/dev/null || true)
  [ -n "$launcher_deb" ] && [ -n "$tools_deb" ] || fail "the packages are missing from $out"
}

case "$mode" in
build)
  build="$2" out="$3"
  rm -rf "$out"
  mkdir -p "$out"
  for tool in dpkg-deb dpkg-shlibdeps scdoc; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "$tool is not installed (scripts/bootstrap installs it)" >"$out/SKIPPED"
      skip "$(cat "$out/SKIPPED")"
    fi
  done
  (cd "$build" && cpack -G DEB -B "$out") || fail "cpack could not make the packages"
  rm -rf "$out/_CPack_Packages"
  count=$(ls "$out"/*.deb | wc -l)
  [ "$count" -eq 2 ] || fail "expected two packages, cpack made $count: $(ls "$out")"
  need_packages
  mkdir -p "$out/root"
  dpkg-deb -x "$launcher_deb" "$out/root"
  dpkg-deb -x "$tools_deb" "$out/root"
  ls -l "$out"/*.deb
  ;;

lintian)
  out="$2"
  need lintian
  need_packages
  # Errors fail; warnings and notes are shown for the record.
  report=$(lintian --display-info --pedantic "$launcher_deb" "$tools_deb" 2>&1) || true
  echo "$report"
  if grep -q '^E: ' <<<"$report"; then fail "lintian reports errors"; fi
  # lintian itself failing (not a tag) shows as a line that is no tag.
  if grep -v -e '^[EWIPXON]: ' -e '^running with root privileges' <<<"$report" | grep -q .; then
    fail "lintian did not run cleanly"
  fi
  ;;

contents)
  out="$2" version="$3"
  need_packages
  # The regular files of a package, without the leading "./".
  files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort; }
  expect_files() {  # package, then the expected files
    local deb="$1"; shift
    local expected actual
    expected=$(printf '%s\n' "$@" | sort)
    actual=$(files_of "$deb")
    if [ "$expected" != "$actual" ]; then
      diff <(echo "$expected") <(echo "$actual") || true
      fail "$(basename "$deb") does not hold the promised files (< promised, > in the package)"
    fi
  }
  expect_files "$launcher_deb" \
    usr/bin/veldrith-launcher \
    usr/share/applications/veldrith-launcher.desktop \
    usr/share/icons/hicolor/scalable/apps/veldrith-launcher.svg \
    usr/share/icons/hicolor/48x48/apps/veldrith-launcher.png \
    usr/share/icons/hicolor/128x128/apps/veldrith-launcher.png \
    usr/share/icons/hicolor/256x256/apps/veldrith-launcher.png \
    usr/share/metainfo/example.veldrith.launcher.metainfo.xml \
    usr/share/man/man1/veldrith-launcher.1.gz \
    usr/share/doc/veldrith-launcher/copyright \
    usr/share/doc/veldrith-launcher/changelog.gz
  expect_files "$tools_deb" \
    usr/bin/veldrith-publish \
    usr/bin/veldrith-update-server \
    usr/lib/systemd/system/veldrith-update-server.service \
    usr/share/doc/veldrith-tools/examples/veldrith-update-server.env \
    usr/share/man/man1/veldrith-publish.1.gz \
    usr/share/man/man1/veldrith-update-server.1.gz \
    usr/share/doc/veldrith-tools/copyright \
    usr/share/doc/veldrith-tools/changelog.gz

  # The programs are executable; manual pages and changelogs are gzip files.
  for deb in "$launcher_deb" "$tools_deb"; do
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ && $6 ~ /^\.\/usr\/bin\// && $1 != "-rwxr-xr-x" { print; bad = 1 } END { exit bad }' ||
      fail "$(basename "$deb"): a program is not mode 0755"
  done
  for page in veldrith-launcher veldrith-publish veldrith-update-server; do
    gzip -t "$out/root/usr/share/man/man1/$page.1.gz" || fail "$page.1.gz is no gzip file"
    zcat "$out/root/usr/share/man/man1/$page.1.gz" | grep -q '^\.TH "'"$page"'" "1"' ||
      fail "$page.1.gz is not the manual page $page(1)"
  done

  # Version and changelog agree with the project's version.
  for deb in "$launcher_deb" "$tools_deb"; do
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$(basename "$deb") has version $(dpkg-deb -f "$deb" Version), not $version"
  done
  for pkg in veldrith-launcher veldrith-tools; do
    zcat "$out/root/usr/share/doc/$pkg/changelog.gz" | head -n 1 | grep -q "^veldrith ($version) " ||
      fail "the changelog's newest entry is not version $version"
  done

  # Dependencies come from the libraries the programs link: the launcher needs the toolkit, zlib and
  # OpenSSL; the tools need zlib and OpenSSL but no toolkit.
  launcher_depends=$(dpkg-deb -f "$launcher_deb" Depends)
  tools_depends=$(dpkg-deb -f "$tools_deb" Depends)
  echo "veldrith-launcher depends on: $launcher_depends"
  echo "veldrith-tools depends on: $tools_depends"
  for lib in libc6 libwxgtk3.2-1 libwxbase3.2-1 libssl3 zlib1g libstdc++6; do
    [[ ", $launcher_depends" == *", $lib (>= "* ]] || fail "veldrith-launcher does not depend on $lib"
  done
  for lib in libc6 libssl3 zlib1g libstdc++6; do
    [[ ", $tools_depends" == *", $lib (>= "* ]] || fail "veldrith-tools does not depend on $lib"
  done
  if grep -q libwx <<<"$tools_depends"; then fail "veldrith-tools depends on the window toolkit"; fi
  ;;

metadata)
  out="$2"
  need appstreamcli
  need desktop-file-validate
  need systemd-analyze
  need_packages
  root="$out/root"

  # The metadata and the menu entry it names, as installed.
  echo "== appstreamcli validate-tree --no-net"
  appstreamcli validate-tree --no-net --pedantic "$root" || fail "the AppStream metadata is not valid"
  echo "== desktop-file-validate"
  report=$(desktop-file-validate "$root/usr/share/applications/veldrith-launcher.desktop" 2>&1) || true
  [ -z "$report" ] || { echo "$report"; fail "the menu entry is not valid"; }
  grep -qx 'Icon=veldrith-launcher' "$root/usr/share/applications/veldrith-launcher.desktop" &&
    [ -f "$root/usr/share/icons/hicolor/scalable/apps/veldrith-launcher.svg" ] || fail "the menu entry's icon is not installed"

  # The unit, checked inside a scratch root that holds the system's targets and our packages, so the
  # program and the manual page it names are looked up where the packages put them.
  unit=usr/lib/systemd/system/veldrith-update-server.service
  verify_root=$(mktemp -d)
  trap 'rm -rf "$verify_root"' EXIT
  cp -a "$root/." "$verify_root/"
  mkdir -p "$verify_root/lib/systemd/system"
  cp -a /lib/systemd/system/*.target "$verify_root/lib/systemd/system/"
  echo "== systemd-analyze verify"
  report=$(MANPATH="$verify_root/usr/share/man" systemd-analyze verify --root="$verify_root" "/$unit" 2>&1) ||
    { echo "$report"; fail "systemd-analyze verify failed"; }
  # Settings it cannot read are only warnings to it; here they fail.
  [ -z "$report" ] || { echo "$report"; fail "systemd-analyze verify complained"; }
  echo "== systemd-analyze security"
  # The exposure figure is 0.0 (tight) to 10.0; the threshold is given in tenths.
  systemd-analyze security --offline=yes --root="$verify_root" --threshold=20 "/$unit" ||
    fail "the unit's sandbox is looser than an exposure of 2.0"
  ;;

unsigned-refused)
  # Neither a build nor a package is made without a trusted key unless asked for by name; an empty
  # key (what "$(cat missing.pub)" gives) is no key.
  source_dir="$2"
  tree=$(mktemp -d)
  trap 'rm -rf "$tree"' EXIT
  for key_option in "" "-DVELDRITH_MANIFEST_PUBKEY=" "-DVELDRITH_MANIFEST_PUBKEY=not-a-key"; do
    rm -rf "${tree:?}"/*
    # shellcheck disable=SC2086
    if cmake -S "$source_dir" -B "$tree/build" -DVELDRITH_BUILD_TESTS=OFF $key_option >"$tree/configure.log" 2>&1; then
      fail "configuring with '$key_option' succeeded without a usable key"
    fi
    grep -q "VELDRITH_MANIFEST_PUBKEY" "$tree/configure.log" || fail "the refusal does not name the key: $(cat "$tree/configure.log")"
    [ -n "$key_option" ] && [ "${key_option#*=}" != "" ] && continue
    grep -q "veldrith-publish keygen root.key" "$tree/configure.log" ||
      fail "the refusal does not say how to make a key: $(cat "$tree/configure.log")"
    grep -q "VELDRITH_ALLOW_UNSIGNED" "$tree/configure.log" || fail "the refusal does not name the testing option"
  done
  rm -rf "${tree:?}/build"
  cmake -S "$source_dir" -B "$tree/build" -DVELDRITH_BUILD_TESTS=OFF -DVELDRITH_ALLOW_UNSIGNED=ON >"$tree/configure.log" 2>&1 ||
    fail "-DVELDRITH_ALLOW_UNSIGNED=ON was refused: $(cat "$tree/configure.log")"
  rm -rf "${tree:?}/build"
  cmake -S "$source_dir" -B "$tree/build" -DVELDRITH_BUILD_TESTS=OFF -DVELDRITH_MANIFEST_PUBKEY="$test_root_key" \
    >"$tree/configure.log" 2>&1 || fail "a valid key was refused: $(cat "$tree/configure.log")"
  for key_args in "" "--public-key=" "--root-key="; do
    # shellcheck disable=SC2086
    if VELDRITH_PACKAGE_BUILD_DIR="$tree/package" bash "$source_dir/scripts/package" $key_args "$tree/debs" \
        >"$tree/package.log" 2>&1; then
      fail "scripts/package $key_args made packages without a key"
    fi
    grep -q "no trusted key" "$tree/package.log" || fail "scripts/package $key_args: $(cat "$tree/package.log")"
    grep -q -- "--allow-unsigned" "$tree/package.log" || fail "the refusal does not name --allow-unsigned"
    [ ! -e "$tree/package" ] || fail "scripts/package $key_args started building before refusing"
  done
  ;;

configured)
  # A tree configured by hand, the way an operator adds their own settings, with no flags in the
  # environment: Debian's hardening is still in every compile and link line.
  source_dir="$2"
  need dpkg-buildflags
  tree=$(mktemp -d)
  trap 'rm -rf "$tree"' EXIT
  env -u CFLAGS -u CXXFLAGS -u LDFLAGS -u CPPFLAGS cmake -S "$source_dir" -B "$tree" -DCMAKE_BUILD_TYPE=Release \
    -DVELDRITH_BUILD_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DVELDRITH_MANIFEST_PUBKEY="$test_root_key" \
    -DVELDRITH_UPDATE_URL=https://cdn.veldrith.example/downloads/qorvex_v3/ >"$tree/configure.log" 2>&1 ||
    { cat "$tree/configure.log"; fail "configuring by hand failed"; }
  commands="$tree/compile_commands.json"
  [ -s "$commands" ] || fail "no compile commands were written"
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  for flag in $(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS); do
    case "$flag" in -O*|-g|-ffile-prefix-map=*) continue ;; esac
    total=$(grep -c '"command":' "$commands")
    with=$(grep '"command":' "$commands" | grep -cF -- " $flag ") || true
    [ "$with" = "$total" ] || fail "$flag is in $with of $total compile commands"
  done
  link="$tree/src/app/CMakeFiles/veldrith-launcher.dir/link.txt"
  [ -f "$link" ] || fail "no link command of the launcher in $link"
  for flag in $(dpkg-buildflags --get LDFLAGS); do
    grep -qF -- "$flag" "$link" || fail "the launcher is linked without $flag: $(cat "$link")"
  done
  grep -qE -- '(^| )-pie( |$)' "$link" || fail "the launcher is not linked as a position-independent executable"
  # The setting that turns them off does turn them off, so the check above can fail.
  cmake -S "$source_dir" -B "$tree" -DVELDRITH_HARDENING=OFF >/dev/null 2>&1 || fail "reconfiguring failed"
  if grep -qF -- "-fstack-protector-strong" "$commands"; then fail "VELDRITH_HARDENING=OFF keeps the flags"; fi
  ;;

*)
  fail "unknown check '$mode'"
  ;;
esac
echo "passed: $mode"
