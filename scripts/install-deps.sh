#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, test and benchmark; skips what is already there.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ clang libclang-rt-14-dev pkg-config
  libssl-dev libsodium-dev libsqlite3-dev libtomlplusplus-dev sqlite3 libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-svg-dev libqt6svg6 qt6-image-formats-plugins
  xvfb xauth trayer openbox x11-apps imagemagick curl ncat netcat-openbsd microsocks dante-server iproute2
  python3-socks python3-dnspython haproxy prometheus
  dpkg-dev file desktop-file-utils appstream man-db groff-base systemd util-linux chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  # Another apt (an unattended upgrade, a second terminal) may hold the lock: wait for it rather than fail.
  lock_wait=(-o DPkg::Lock::Timeout=600)
  $SUDO apt-get "${lock_wait[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${lock_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
