#!/usr/bin/env bash
# UDP through a SOCKS5 UDP association: orvanel5d and dante-server side by side, with the direct no-proxy
# baseline, in one run on loopback. Each figure is measured on each server in turn, round by round (every
# other round in reverse order, so a drift in the shared machine's load favours no one), and the table gives
# the median.
#
#   bench/udp_compare.sh [--build DIR] [--baseline DIR] [--rounds N] [--round-trips N] [--seconds S]
#
# --build: a Release build directory (default build-bench beside this folder; configured and built when
# udp_relay or orvanel5d is missing). --baseline: another build directory of orvanel5d (an earlier commit,
# say) measured alongside, with a column of it over direct. Figures: round trip of 64-byte datagrams one at a
# time (p50, p99, microseconds) and datagrams per second with 32 in flight.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
rounds=3
relay_args=()
baseline=""
while (($#)); do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --baseline) baseline="$(cd "$2" && pwd)"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --round-trips) relay_args+=(--round-trips "$2"); shift 2 ;;
    --seconds) relay_args+=(--seconds "$2"); shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--baseline DIR] [--rounds N] [--round-trips N] [--seconds S]" >&2; exit 2 ;;
  esac
done

if ! command -v danted >/dev/null && [ ! -x /usr/sbin/danted ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends dante-server
fi
danted_bin="$(command -v danted || echo /usr/sbin/danted)"

if [ ! -x "$build/bin/udp_relay" ] || [ ! -x "$build/bin/orvanel5d" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANEL_BUILD_UI=OFF \
    -DORVANEL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target udp_relay orvanel5d -j2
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

# An orvanel5d with one open port relaying UDP, in a throwaway list file: start_orvanel5 PROGRAM DB sets
# udp_port.
start_orvanel5() {
  free_port; udp_port=$port
  "$1" --db "$2" add "$udp_port" >/dev/null
  "$1" --db "$2" set "$udp_port" udp=on >/dev/null
  start_server "$1" --db "$2" serve
}
start_orvanel5 "$build/bin/orvanel5d" "$work/cvor.db"
orv_port=$udp_port
servers="direct orvanel5 dante"
if [ -n "$baseline" ]; then
  start_orvanel5 "$baseline/bin/orvanel5d" "$work/baseline.db"
  base_port=$udp_port
  servers="direct orvanel5 baseline dante"
  wait_listening "$base_port"
fi

free_port; dante_port=$port
dante_conf "$dante_port" none "udpassociate udpreply" >"$work/danted.conf"
start_server "$danted_bin" -f "$work/danted.conf" -N 1

wait_listening "$orv_port"
wait_listening "$dante_port"

for round in $(seq "$rounds"); do
  order=$servers
  ((round % 2 == 0)) && order=$(echo "$servers" | tr ' ' '\n' | tac | tr '\n' ' ')
  for server in $order; do
    case "$server" in
      direct) args=(--direct) ;;
      orvanel5) args=(--socks "$orv_port") ;;
      baseline) args=(--socks "$base_port") ;;
      dante) args=(--socks "$dante_port") ;;
    esac
    "$relay" "${args[@]}" "${relay_args[@]}" | sed "s/^/$server /" >>"$work/figures"
  done
  echo "round $round of $rounds done" >&2
done

awk -v baseline="$baseline" '
  { values[$1, $2] = values[$1, $2] " " $3; keys[$2] = 1 }
  function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n ? a[int((n + 1) / 2)] : "-"
  }
  END {
    split("rtt50_us rtt99_us dgrams_per_s rtt_lost", order, " ")
    printf "%-14s %12s %12s", "figure", "direct", "orvanel5"
    if (baseline != "") printf " %12s", "baseline"
    printf " %12s %12s", "dante", "orv/direct"
    if (baseline != "") printf " %12s", "base/direct"
    printf "\n"
    for (k = 1; k <= 4; k++) {
      key = order[k]
      d = median(values["direct", key]); o = median(values["orvanel5", key]); t = median(values["dante", key])
      b = median(values["baseline", key])
      printf "%-14s %12s %12s", key, d, o
      if (baseline != "") printf " %12s", b
      printf " %12s %12s", t, (d > 0) ? sprintf("%.2f", o / d) : "-"
      if (baseline != "") printf " %12s", (d > 0) ? sprintf("%.2f", b / d) : "-"
      printf "\n"
    }
  }' "$work/figures"
