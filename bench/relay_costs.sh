#!/usr/bin/env bash
# Where the time of the 1,000-connection relay goes, per connection, for orvanel5d and dante side by side:
# the server's CPU time, context switches, migrations and page faults (perf stat on the server process while
# one relay1000 figure runs), and its threads or processes.
#
#   bench/relay_costs.sh [--build DIR] [--rounds N]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
rounds=3
while (($#)); do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--rounds N]" >&2; exit 2 ;;
  esac
done
command -v perf >/dev/null || { echo "perf is missing: apt-get install linux-perf" >&2; exit 1; }
danted_bin="$(command -v danted || echo /usr/sbin/danted)"
[ -x "$danted_bin" ] || { echo "danted is missing: apt-get install dante-server" >&2; exit 1; }
if [ ! -x "$build/bin/socks_load" ] || [ ! -x "$build/bin/orvanel5d" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANEL_BUILD_UI=OFF \
    -DORVANEL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target socks_load orvanel5d -j2
fi
ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d /tmp/orvanel5-relay.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  sleep 0.5
  for pid in "${pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

wait_listening() {
  for _ in $(seq 100); do
    [ -n "$(ss -Htln "sport = :$1")" ] && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

port=$((30000 + RANDOM % 5000))
"$build/bin/orvanel5d" --db "$work/cvor.db" add "$port" >/dev/null
cat >"$work/danted.conf" <<CONF
logoutput: /dev/null
internal: 127.0.0.1 port = $((port + 1))
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }
CONF

# A fresh server under perf stat, which counts every thread and process it starts, including those that
# have ended; one relay1000 run through it; then the server is stopped and perf reports.
measure() { # name port command...
  local name=$1 port=$2
  shift 2
  setsid perf stat -x, -e task-clock,context-switches,cpu-migrations,page-faults -o "$work/$name.perf" \
    -- "$@" >/dev/null 2>&1 &
  local perf_pid=$!
  pids+=($perf_pid)
  wait_listening "$port"
  "$build/bin/socks_load" --port "$port" --figures relay1000 >"$work/$name.out"
  pkill -TERM -P "$perf_pid" || true
  wait "$perf_pid" || true
  awk -F, -v name="$name" -v out="$(cat "$work/$name.out")" '
    $3 == "task-clock" { ms = $1 } $3 == "context-switches" { cs = $1 }
    $3 == "cpu-migrations" { mig = $1 } $3 == "page-faults" { pf = $1 }
    END { split(out, f, " ");
          printf "%-10s %7s MiB/s   cpu %6.1f us   switches %6.2f   migrations %5.2f   page faults %6.2f  (per connection)\n",
                 name, f[2], ms * 1000 / 1000, cs / 1000, mig / 1000, pf / 1000 }' "$work/$name.perf"
}
for _ in $(seq "$rounds"); do
  measure orvanel5d "$port" "$build/bin/orvanel5d" --db "$work/cvor.db" serve
  measure dante $((port + 1)) "$danted_bin" -f "$work/danted.conf" -N 1
done
