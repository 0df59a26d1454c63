#!/usr/bin/env bash
# UDP through a SOCKS5 UDP association: Orvanel5's engine and dante-server side by side, with the direct
# no-proxy baseline, in one run on loopback. Each figure is measured on each server in turn, round by round,
# and the table gives the median.
#
#   bench/udp_compare.sh [--build DIR] [--rounds N] [--round-trips N] [--seconds S]
#
# --build: a Release build directory (default build-bench beside this folder; configured and built when
# udp_relay is missing). Figures: round trip of 64-byte datagrams one at a time (p50, p99, microseconds) and
# datagrams per second with 32 in flight.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
rounds=3
relay_args=()
while (($#)); do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --round-trips) relay_args+=(--round-trips "$2"); shift 2 ;;
    --seconds) relay_args+=(--seconds "$2"); shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--rounds N] [--round-trips N] [--seconds S]" >&2; exit 2 ;;
  esac
done

if ! command -v danted >/dev/null && [ ! -x /usr/sbin/danted ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends dante-server
fi
danted_bin="$(command -v danted || echo /usr/sbin/danted)"

if [ ! -x "$build/bin/udp_relay" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANEL_BUILD_UI=OFF \
    -DORVANEL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target udp_relay -j2
fi
relay="$build/bin/udp_relay"

work="$(mktemp -d /tmp/orvanel5-udp.XXXXXX)"
. "$root/bench/servers.sh"
cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port; orv_port=$port
start_server "$relay" --serve "$orv_port"

free_port; dante_port=$port
dante_conf "$dante_port" none "udpassociate udpreply" >"$work/danted.conf"
start_server "$danted_bin" -f "$work/danted.conf" -N 1

wait_listening "$orv_port"
wait_listening "$dante_port"

for round in $(seq "$rounds"); do
  for server in direct orvanel5 dante; do
    case "$server" in
      direct) args=(--direct) ;;
      orvanel5) args=(--socks "$orv_port") ;;
      dante) args=(--socks "$dante_port") ;;
    esac
    "$relay" "${args[@]}" "${relay_args[@]}" | sed "s/^/$server /" >>"$work/figures"
  done
  echo "round $round of $rounds done" >&2
done

awk '
  { values[$1, $2] = values[$1, $2] " " $3; keys[$2] = 1 }
  function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n ? a[int((n + 1) / 2)] : "-"
  }
  END {
    split("rtt50_us rtt99_us dgrams_per_s rtt_lost", order, " ")
    printf "%-14s %12s %12s %12s %14s\n", "figure", "direct", "orvanel5", "dante", "orv/direct"
    for (k = 1; k <= 4; k++) {
      key = order[k]
      d = median(values["direct", key]); o = median(values["orvanel5", key]); t = median(values["dante", key])
      ratio = (d > 0) ? sprintf("%.2f", o / d) : "-"
      printf "%-14s %12s %12s %12s %14s\n", key, d, o, t, ratio
    }
  }' "$work/figures"
