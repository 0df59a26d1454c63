#!/usr/bin/env bash
# Where the time of the 1,000-connection relay goes, per connection, for orvanel5d and dante side by side:
# the server's CPU time, context switches, migrations and page faults (perf stat on the server process while
# one relay1000 figure runs), and its threads or processes.
#
#   bench/relay_costs.sh [--build DIR] [--rounds N] [--per-gib]
#
# --per-gib: also the server's CPU time for the one-connection download (socks_load moves 1 GiB), per GiB.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
rounds=3
per_gib=0
while (($#)); do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --per-gib) per_gib=1; shift ;;
    *) echo "usage: $0 [--build DIR] [--rounds N] [--per-gib]" >&2; exit 2 ;;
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
. "$root/bench/servers.sh"
cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT

# Ports no socket uses, not even one in TIME_WAIT: dante binds without SO_REUSEADDR.
free_port; orv_port=$port
free_port; dante_port=$port
"$build/bin/orvanel5d" --db "$work/cvor.db" add "$orv_port" >/dev/null
dante_conf "$dante_port" none >"$work/danted.conf"

# A fresh server under perf stat, which counts every thread and process it starts, including those that
# have ended; one socks_load figure through it; then the server is stopped and perf writes its counts.
# Prints "task-clock-ms switches migrations faults MiB/s".
counted_run() { # figure port command...
  local figure=$1 port=$2
  shift 2
  setsid perf stat -x, -e task-clock,context-switches,cpu-migrations,page-faults -o "$work/run.perf" \
    -- "$@" >/dev/null 2>&1 &
  local perf_pid=$! server_pid
  pids+=($perf_pid)
  wait_listening "$port"
  server_pid=$(pgrep -P "$perf_pid" | head -1)
  "$build/bin/socks_load" --port "$port" --pid "$server_pid" --figures "$figure" >"$work/run.out"
  pkill -TERM -P "$perf_pid" || true
  wait "$perf_pid" || true
  awk -F, -v out="$(cat "$work/run.out")" '
    $3 == "task-clock" { ms = $1 } $3 == "context-switches" { cs = $1 }
    $3 == "cpu-migrations" { mig = $1 } $3 == "page-faults" { pf = $1 }
    END { split(out, f, " "); print ms, cs, mig, pf, f[2] }' "$work/run.perf"
}

# relay1000 opens 1,000 sessions, relays 64 KiB each way on each, and closes them; idlekib opens the same
# 1,000 sessions and closes them without relaying. The difference is what the relay itself costs.
measure() { # name port command...
  local name=$1 port=$2
  shift 2
  read -r ms cs mig pf mibps < <(counted_run relay1000 "$port" "$@")
  read -r ms0 cs0 mig0 pf0 _ < <(counted_run idlekib "$port" "$@")
  awk -v name="$name" -v r="$mibps" -v ms="$ms" -v cs="$cs" -v mig="$mig" -v pf="$pf" \
      -v ms0="$ms0" -v cs0="$cs0" -v mig0="$mig0" -v pf0="$pf0" 'BEGIN {
    printf "%-10s %7s MiB/s | whole run: cpu %6.1f us, switches %5.2f, faults %6.2f | relay alone: cpu %6.1f us, switches %5.2f, migrations %5.2f, faults %6.2f  (per connection)\n",
           name, r, ms, cs / 1000, pf / 1000, ms - ms0, (cs - cs0) / 1000, (mig - mig0) / 1000, (pf - pf0) / 1000 }'
}
# The download figure moves 1 GiB through one connection; the whole run's CPU time is nearly all of it.
measure_gib() { # name port command...
  local name=$1 port=$2
  shift 2
  read -r ms _ _ _ mibps < <(counted_run download "$port" "$@")
  printf "%-10s %7s MiB/s one connection download | cpu %6.0f ms per GiB\n" "$name" "$mibps" "$ms"
}
for _ in $(seq "$rounds"); do
  measure orvanel5d "$orv_port" "$build/bin/orvanel5d" --db "$work/cvor.db" serve
  measure dante "$dante_port" "$danted_bin" -f "$work/danted.conf" -N 1
  if ((per_gib)); then
    measure_gib orvanel5d "$orv_port" "$build/bin/orvanel5d" --db "$work/cvor.db" serve
  fi
done
