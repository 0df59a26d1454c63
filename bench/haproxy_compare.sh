#!/usr/bin/env bash
# Sessions per second through HAProxy on loopback: to one orvanel5d runner, to two, and to dante, beside
# orvanel5d reached directly. The runners read HAProxy's PROXY protocol version 2 header; dante cannot, so
# HAProxy passes connections to it as they are. Prints one table of medians.
#
#   bench/haproxy_compare.sh [--build DIR] [--rounds N] [--quick]
#
# --build: a Release build directory (default build-bench beside this folder; configured and built when the
# programs are missing). --rounds: measurements per figure and setup, taking turns (default 3).
# --quick: shorter sessions and one round, for a trial run.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
rounds=3
load_args=()
while (($#)); do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --quick) load_args+=(--session-seconds 0.5); rounds=1; shift ;;
    *) echo "usage: $0 [--build DIR] [--rounds N] [--quick]" >&2; exit 2 ;;
  esac
done

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
missing=()
command -v haproxy >/dev/null || [ -x /usr/sbin/haproxy ] || missing+=(haproxy)
command -v danted >/dev/null || [ -x /usr/sbin/danted ] || missing+=(dante-server)
if ((${#missing[@]})); then
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
haproxy_bin="$(command -v haproxy || echo /usr/sbin/haproxy)"
danted_bin="$(command -v danted || echo /usr/sbin/danted)"

if [ ! -x "$build/bin/socks_load" ] || [ ! -x "$build/bin/orvanel5d" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANEL_BUILD_UI=OFF \
    -DORVANEL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target socks_load orvanel5d -j2
fi
load="$build/bin/socks_load"
orvanel5d="$build/bin/orvanel5d"
ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d /tmp/orvanel5-haproxy.XXXXXX)"
. "$root/bench/servers.sh"
cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Two runners, each with its own list: one open port behind a balancer on this machine.
runner_ports=()
for name in runner1 runner2; do
  free_port
  "$orvanel5d" --db "$work/$name.db" add "$port" >/dev/null
  "$orvanel5d" --db "$work/$name.db" set "$port" proxy-protocol=v2 >/dev/null
  start_server "$orvanel5d" --db "$work/$name.db" serve
  runner_ports+=("$port")
done
free_port; direct_port=$port
"$orvanel5d" --db "$work/direct.db" add "$direct_port" >/dev/null
start_server "$orvanel5d" --db "$work/direct.db" serve
free_port; dante_port=$port
dante_conf "$dante_port" none >"$work/danted.conf"
start_server "$danted_bin" -f "$work/danted.conf" -N 1

# One HAProxy with a frontend per setup. Its health checks speak SOCKS5 to the runners as deploy/haproxy.cfg
# does; dante is checked by a plain connect.
free_port; one_port=$port
free_port; two_port=$port
free_port; dante_front=$port
# HAProxy needs two descriptors per connection and a few of its own: its maxconn must fit the limit.
haproxy_maxconn=$(( ($(ulimit -n) - 100) / 2 ))
cat >"$work/haproxy.cfg" <<EOF
global
  maxconn $haproxy_maxconn
defaults
  mode tcp
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend one
  bind 127.0.0.1:$one_port
  default_backend one_runner
frontend two
  bind 127.0.0.1:$two_port
  default_backend two_runners
frontend dante
  bind 127.0.0.1:$dante_front
  default_backend dante
backend one_runner
  option tcp-check
  tcp-check send-binary 050100
  tcp-check expect binary 0500
  server runner1 127.0.0.1:${runner_ports[0]} send-proxy-v2 check check-send-proxy inter 2s
backend two_runners
  balance leastconn
  option tcp-check
  tcp-check send-binary 050100
  tcp-check expect binary 0500
  server runner1 127.0.0.1:${runner_ports[0]} send-proxy-v2 check check-send-proxy inter 2s
  server runner2 127.0.0.1:${runner_ports[1]} send-proxy-v2 check check-send-proxy inter 2s
backend dante
  server dante 127.0.0.1:$dante_port check inter 2s
EOF
start_server "$haproxy_bin" -db -f "$work/haproxy.cfg"

for p in "${runner_ports[@]}" "$direct_port" "$dante_port" "$one_port" "$two_port" "$dante_front"; do
  wait_listening "$p"
done
# The first health checks pass before any session is measured.
sleep 3

setups="direct haproxy_one haproxy_two haproxy_dante"
for figure in sessions1 sessions32; do
  echo "measuring $figure ..." >&2
  for round in $(seq "$rounds"); do
    order=$setups
    ((round % 2 == 0)) && order=$(echo "$setups" | tr ' ' '\n' | tac | tr '\n' ' ')
    for setup in $order; do
      case "$setup" in
        direct) target=$direct_port ;;
        haproxy_one) target=$one_port ;;
        haproxy_two) target=$two_port ;;
        haproxy_dante) target=$dante_front ;;
      esac
      timeout 600 "$load" --port "$target" --figures "$figure" "${load_args[@]}" >>"$work/$setup.txt" ||
        echo "($setup: socks_load ended early on $figure)" >&2
    done
  done
done

echo
awk -v dir="$work" -v setuplist="$setups" '
  function median(list,    a, n, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; ++i)
      for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : sprintf("%.1f", (a[n / 2] + a[n / 2 + 1]) / 2)
  }
  BEGIN {
    n = split(setuplist, setups, " ")
    for (s = 1; s <= n; ++s) {
      file = dir "/" setups[s] ".txt"
      while ((getline line < file) > 0) {
        split(line, f, " ")
        if (f[2] != "-") rounds[setups[s], f[1]] = rounds[setups[s], f[1]] " " f[2]
      }
    }
    label["sessions1"] = "sessions/s, 1 at a time"
    label["sessions32"] = "sessions/s, 32 at a time"
    printf "%-26s %12s %12s %12s %14s %10s\n", "figure", "orvanel5d", "HAProxy+1", "HAProxy+2", "HAProxy+dante", "2 / dante"
    split("sessions1 sessions32", keys, " ")
    for (k = 1; k <= 2; ++k) {
      key = keys[k]
      for (s = 1; s <= n; ++s) v[s] = ((setups[s], key) in rounds) ? median(rounds[setups[s], key]) : "-"
      ratio = (v[3] != "-" && v[4] != "-" && v[4] + 0 > 0) ? sprintf("%.2f", v[3] / v[4]) : "-"
      printf "%-26s %12s %12s %12s %14s %10s\n", label[key], v[1], v[2], v[3], v[4], ratio
    }
  }'
echo "medians of $rounds round(s); every setup on this one machine's loopback, so two runners add threads, not cores"
