#!/usr/bin/env bash
# Builds the Debian package from a plain Release build (no sanitizers, no tests, no benchmarks), unpacks it
# into a scratch folder and checks what it holds. One line per check, then
# "Package checks: N passed, M failed"; exits 1 when a check failed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${PACKAGE_BUILD_DIR:-build/package}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANEL_SANITIZE= -DORVANEL_BUILD_UI=ON \
  -DORVANEL_BUILD_TESTS=OFF -DORVANEL_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j "$(nproc)"
rm -f "$build"/orvanel5_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(echo "$build"/orvanel5_*.deb)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
dpkg-deb -x "$deb" "$root"
echo "Unpacked $deb"

passed=0
failed=0
# check NAME COMMAND...: the command's output is shown only when it fails. Inside "if", errexit is off, so
# every step of a check ends it with "|| return 1".
check() {
  local name=$1 output
  shift
  if output=$("$@" 2>&1); then
    echo "ok      $name"
    passed=$((passed + 1))
  else
    echo "FAILED  $name"
    printf '%s\n' "$output" | sed 's/^/        /'
    failed=$((failed + 1))
  fi
}

version=$(dpkg-deb -f "$deb" Version)
man_text() { LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$1.1.gz"; }

fields() {
  local package depends
  package=$(dpkg-deb -f "$deb" Package) || return 1
  [ "$package" = orvanel5 ] || { echo "Package: $package"; return 1; }
  depends=$(dpkg-deb -f "$deb" Depends) || return 1
  for library in libc6 libqt6widgets6 libsqlite3-0 libssl3; do
    [[ $depends == *"$library "* ]] || { echo "Depends lacks $library: $depends"; return 1; }
  done
}

programs() {
  for program in orvanel5 orvanel5d; do
    local file=$root/usr/bin/$program
    [ -x "$file" ] || { echo "missing: /usr/bin/$program"; return 1; }
    file -b "$file" | grep -q '^ELF 64-bit.*, stripped$' || { file "$file"; return 1; }
    ! grep -aq AddressSanitizer "$file" || { echo "$program is a sanitizer build"; return 1; }
  done
}

version_lines() {
  local runner window
  runner=$("$root/usr/bin/orvanel5d" --version) || return 1
  # No display at all: --version must answer before Qt looks for one.
  window=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/orvanel5" --version) ||
    return 1
  [ "$runner" = "orvanel5d (Orvanel5) $version" ] || { echo "orvanel5d --version: $runner"; return 1; }
  [ "$window" = "orvanel5 (Orvanel5) $version" ] || { echo "orvanel5 --version: $window"; return 1; }
}

runner_works() {
  local db=$scratch/cvor.db listed
  "$root/usr/bin/orvanel5d" --db "$db" add 1080 || return 1
  listed=$("$root/usr/bin/orvanel5d" --db "$db" list) || return 1
  [ "$listed" = "1080 OPEN" ] || { echo "list: $listed"; return 1; }
}

desktop_entry() {
  local entry=$root/usr/share/applications/orvanel5.desktop
  desktop-file-validate "$entry" || return 1
  grep -qx 'Exec=orvanel5' "$entry" && grep -qx 'Icon=orvanel5' "$entry" ||
    { echo "Exec= or Icon= changed"; return 1; }
  [ -s "$root/usr/share/icons/hicolor/scalable/apps/orvanel5.svg" ] || { echo "missing: the icon"; return 1; }
}

metainfo() {
  local file=$root/usr/share/metainfo/example.calverin.Orvanel5.metainfo.xml
  [ -s "$file" ] || { echo "missing: $file"; return 1; }
  appstreamcli validate --no-net "$file"
}

man_pages() {
  for page in orvanel5 orvanel5d; do
    local text warnings
    warnings=$(man_text "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "$page.1: $warnings"; return 1; }
    text=$(man_text "$page" 2>/dev/null)
    [[ $text == *"$version"* ]] || { echo "$page.1 does not name version $version"; return 1; }
  done
  # The runner's options and commands, as --help lists them, are all in its page.
  local page help
  page=$(man_text orvanel5d 2>/dev/null)
  help=$("$root/usr/bin/orvanel5d" --help) || return 1
  for word in --db --help --version list add remove allow disallow serve SIGUSR1; do
    [[ $help == *"$word"* && $page == *"$word"* ]] ||
      { echo "'$word' is missing from --help or the page"; return 1; }
  done
}

service_unit() {
  local unit=$root/usr/lib/systemd/system/orvanel5d.service
  [ -s "$unit" ] || { echo "missing: $unit"; return 1; }
  grep -qx 'ExecStart=/usr/bin/orvanel5d --db /var/lib/orvanel5/cvor.db serve' "$unit" ||
    { grep ExecStart "$unit"; return 1; }
  # systemd-analyze checks that the program exists and runs man for Documentation=: point both at the
  # unpacked tree.
  mkdir -p "$scratch/unit" || return 1
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$scratch/unit/orvanel5d.service" ||
    return 1
  MANPATH=$root/usr/share/man systemd-analyze verify "$scratch/unit/orvanel5d.service"
}

maintainer_scripts() {
  local control=$scratch/control
  dpkg-deb -e "$deb" "$control" || return 1
  for script in postinst prerm postrm; do
    [ -x "$control/$script" ] || { echo "missing: $script"; return 1; }
    sh -n "$control/$script" || return 1
  done
}

check "package name and library dependencies" fields
check "both programs, stripped Release builds" programs
check "--version of both programs, without a display" version_lines
check "unpacked runner stores and lists a port" runner_works
check "desktop entry and icon" desktop_entry
check "AppStream metainfo" metainfo
check "manual pages" man_pages
check "systemd unit" service_unit
check "maintainer scripts" maintainer_scripts

echo "Package checks: ${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
