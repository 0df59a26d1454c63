#!/usr/bin/env bash
# Builds the Debian packages orvanel5 and orvanel5d from a plain Release build (no sanitizers, no tests, no
# benchmarks; a compiler warning fails it), unpacks them into a scratch folder and checks what they hold.
# One line per check, then "Package checks: N passed, M failed"; exits 1 when a check failed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${PACKAGE_BUILD_DIR:-build/package}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANEL_SANITIZE= -DORVANEL_BUILD_UI=ON \
  -DORVANEL_BUILD_TESTS=OFF -DORVANEL_BUILD_BENCH=OFF -DORVANEL_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr \
  >/dev/null
cmake --build "$build" -j "$(nproc)"
rm -f "$build"/orvanel5_*.deb "$build"/orvanel5d_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
window_deb=$(echo "$build"/orvanel5_*.deb)
runner_deb=$(echo "$build"/orvanel5d_*.deb)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Both packages unpacked into one tree, as installing both would lay them out.
root=$scratch/root
for deb in "$window_deb" "$runner_deb"; do
  dpkg-deb -x "$deb" "$root"
  echo "Unpacked $deb"
done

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

version=$(dpkg-deb -f "$runner_deb" Version)
man_text() { LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$1.1.gz"; }

# The runner's package pulls in no Qt library, so a headless server stays free of it; the window's package
# depends on the runner's of the same version.
fields() {
  local package depends
  for pair in "orvanel5:$window_deb" "orvanel5d:$runner_deb"; do
    package=$(dpkg-deb -f "${pair#*:}" Package) || return 1
    [ "$package" = "${pair%%:*}" ] || { echo "Package: $package in ${pair#*:}"; return 1; }
  done
  depends=$(dpkg-deb -f "$runner_deb" Depends) || return 1
  for library in libc6 libsodium23 libsqlite3-0 libssl3 libtomlplusplus3; do
    [[ $depends == *"$library "* ]] || { echo "orvanel5d Depends lacks $library: $depends"; return 1; }
  done
  [[ ${depends,,} != *qt* ]] || { echo "orvanel5d depends on Qt: $depends"; return 1; }
  depends=$(dpkg-deb -f "$window_deb" Depends) || return 1
  for library in libqt6widgets6 "orvanel5d (= $version)"; do
    [[ $depends == *"$library"* ]] || { echo "orvanel5 Depends lacks $library: $depends"; return 1; }
  done
}

# Each file belongs to the package of its program: the runner's package holds no file of the window's.
file_sets() {
  local runner_files window_files
  runner_files=$(dpkg-deb -c "$runner_deb" | awk '{print $6}' | grep -v '/$' | sort) || return 1
  window_files=$(dpkg-deb -c "$window_deb" | awk '{print $6}' | grep -v '/$' | sort) || return 1
  local shared
  shared=$(comm -12 <(echo "$runner_files") <(echo "$window_files"))
  [ -z "$shared" ] || { echo "in both packages: $shared"; return 1; }
  for file in ./usr/bin/orvanel5d ./usr/lib/systemd/system/orvanel5d.service \
    ./usr/share/man/man1/orvanel5d.1.gz ./usr/share/doc/orvanel5d/copyright; do
    grep -qx "$file" <<<"$runner_files" || { echo "orvanel5d lacks $file"; return 1; }
  done
  for file in ./usr/bin/orvanel5 ./usr/share/applications/orvanel5.desktop ./usr/share/man/man1/orvanel5.1.gz \
    ./usr/share/doc/orvanel5/copyright; do
    grep -qx "$file" <<<"$window_files" || { echo "orvanel5 lacks $file"; return 1; }
  done
  ! grep -q 'qt\|Qt' <<<"$runner_files" || { echo "Qt files in orvanel5d"; return 1; }
}

# Debian's machine-readable format, naming the project's licence with its whole text.
copyright_files() {
  local license_terms
  license_terms=$(sed -n '/^Permission is hereby granted/,$p' LICENSE | sed 's/^$/./; s/^/ /') || return 1
  for package in orvanel5 orvanel5d; do
    local file=$root/usr/share/doc/$package/copyright
    [ -s "$file" ] || { echo "missing: $file"; return 1; }
    [ "$(stat -c %a "$file")" = 644 ] || { echo "$file is not 0644"; return 1; }
    head -1 "$file" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
      { echo "$package: no Format line"; return 1; }
    grep -qx 'Files: \*' "$file" && grep -qx 'Copyright: 2026 Calverin' "$file" ||
      { echo "$package: no Files/Copyright paragraph"; return 1; }
    [ "$(grep -c '^License: Expat$' "$file")" = 2 ] || { echo "$package: License: Expat twice expected"; return 1; }
    [[ $(cat "$file") == *"$license_terms"* ]] || { echo "$package: the licence text differs from LICENSE"; return 1; }
    # Paragraphs are separated by one empty line; no other line is empty or starts with a tab.
    ! grep -qP '^\t|^[ ]+$' "$file" || { echo "$package: malformed continuation line"; return 1; }
  done
  grep -q '^Copyright (c) 2026 Calverin$' LICENSE || { echo "LICENSE lacks its copyright line"; return 1; }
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
  for word in --db --help --version list add remove allow disallow serve SIGUSR1 export apply --dry-run hash; do
    [[ $help == *"$word"* && $page == *"$word"* ]] ||
      { echo "'$word' is missing from --help or the page"; return 1; }
  done
}

service_unit() {
  local unit=$root/usr/lib/systemd/system/orvanel5d.service
  [ -s "$unit" ] || { echo "missing: $unit"; return 1; }
  grep -qx 'ExecStart=/usr/bin/orvanel5d --db /var/lib/orvanel5/cvor.db serve --log --drain 20' "$unit" ||
    { grep ExecStart "$unit"; return 1; }
  # The drain ends before systemd would kill the service.
  grep -qx 'TimeoutStopSec=30' "$unit" || { echo "no TimeoutStopSec=30"; return 1; }
  grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit" || { echo "no ExecReload"; return 1; }
  # A configuration error (orvanel5d exit status 78) is not restarted forever.
  grep -qx 'RestartPreventExitStatus=78' "$unit" || { echo "no RestartPreventExitStatus=78"; return 1; }
  # systemd-analyze checks that the program exists and runs man for Documentation=: point both at the
  # unpacked tree.
  mkdir -p "$scratch/unit" || return 1
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$scratch/unit/orvanel5d.service" ||
    return 1
  MANPATH=$root/usr/share/man systemd-analyze verify "$scratch/unit/orvanel5d.service"
}

# The unit's sandbox may only get tighter: its overall exposure (0 best, 10 worst) stays at or below 1.1.
service_exposure() {
  local report exposure
  mkdir -p "$scratch/unit" || return 1
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$root/usr/lib/systemd/system/orvanel5d.service" \
    >"$scratch/unit/orvanel5d.service" || return 1
  report=$(systemd-analyze security --offline=true "$scratch/unit/orvanel5d.service" 2>&1) ||
    { echo "$report"; return 1; }
  exposure=$(sed -n 's/.*Overall exposure level for orvanel5d.service: \([0-9.]*\).*/\1/p' <<<"$report")
  [ -n "$exposure" ] || { echo "$report"; return 1; }
  awk -v e="$exposure" 'BEGIN { exit !(e <= 1.1) }' || { echo "exposure $exposure, above 1.1"; return 1; }
}

maintainer_scripts() {
  local control=$scratch/control
  dpkg-deb -e "$runner_deb" "$control" || return 1
  for script in postinst prerm postrm; do
    [ -x "$control/$script" ] || { echo "missing: $script"; return 1; }
    sh -n "$control/$script" || return 1
  done
}

check "package names and dependencies (orvanel5d without Qt)" fields
check "each file in its program's package" file_sets
check "machine-readable copyright files" copyright_files
check "both programs, stripped Release builds" programs
check "--version of both programs, without a display" version_lines
check "unpacked runner stores and lists a port" runner_works
check "desktop entry and icon" desktop_entry
check "AppStream metainfo" metainfo
check "manual pages" man_pages
check "systemd unit" service_unit
check "systemd unit exposure" service_exposure
check "maintainer scripts" maintainer_scripts

echo "Package checks: ${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
