#!/usr/bin/env bash
# Runs the same SOCKS5 workloads against orvanel5d and the peers people would otherwise pick (Debian's
# microsocks and dante-server), one after the other on loopback, plus the direct no-proxy baseline, and prints
# one table with each figure and the ratio of orvanel5 to the best peer.
#
#   bench/compare_peers.sh [--build DIR] [--baseline DIR] [--rounds N] [--figures K1,K2] [--raw DIR] [--quick]
#
# --build: a Release build directory (default build-bench beside this folder; configured and built when the
# programs are missing). --rounds: how many times each figure is measured on each server, taking turns; the
# table gives the median, since a single measurement on a shared machine strays by up to a fifth (default 3).
# --baseline: another build directory of orvanel5d (an earlier commit, say) measured alongside in every
# round, with a last column giving this build over that one.
# --figures: only these figures (keys as in the loop below), for more rounds of a noisy one.
# --raw: keep every round's measurement there, one file per server ("figure value" lines), for ranges.
# Rounds take the servers in turn, every other round in reverse order (A B, then B A), so a drift in the
# shared machine's load during a round does not favour whoever goes first.
# --quick: smaller workloads and one round, for a trial run of a few seconds per server.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
load_args=()
rounds=3
baseline=""
only=""
raw=""
while (($#)); do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --baseline) baseline="$(cd "$2" && pwd)"; shift 2 ;;
    --figures) only=",$2,"; shift 2 ;;
    --raw) mkdir -p "$2"; raw="$(cd "$2" && pwd)"; shift 2 ;;
    --quick) load_args+=(--stream-mib 128 --session-seconds 0.5 --held 1000); rounds=1; shift ;;
    *) echo "usage: $0 [--build DIR] [--baseline DIR] [--rounds N] [--figures K1,K2] [--raw DIR] [--quick]" >&2; exit 2 ;;
  esac
done

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
missing=()
command -v microsocks >/dev/null || missing+=(microsocks)
command -v danted >/dev/null || [ -x /usr/sbin/danted ] || missing+=(dante-server)
if ((${#missing[@]})); then
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
danted_bin="$(command -v danted || echo /usr/sbin/danted)"

if [ ! -x "$build/bin/socks_load" ] || [ ! -x "$build/bin/orvanel5d" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANEL_BUILD_UI=OFF \
    -DORVANEL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target socks_load orvanel5d -j2
fi
load="$build/bin/socks_load"
orvanel5d="$build/bin/orvanel5d"

# 10,000 held connections need about 10,000 descriptors in the client and twice that in each server.
ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d /tmp/orvanel5-peers.XXXXXX)"
. "$root/bench/servers.sh"
bench_user=""
cleanup() {
  stop_servers
  [ -n "$bench_user" ] && userdel "$bench_user" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

user=bench
pass=bench-pw-1

# An orvanel5d with an open and a protected port in a throwaway database: start_orvanel5 PROGRAM DB sets
# open_port, auth_port and server_pid.
start_orvanel5() {
  free_port; open_port=$port
  free_port; auth_port=$port
  "$1" --db "$2" add "$open_port" >/dev/null
  printf '%s\n' "$pass" | "$1" --db "$2" add "$auth_port" --user "$user" >/dev/null
  start_server "$1" --db "$2" serve
  server_pid=$!
}
start_orvanel5 "$orvanel5d" "$work/cvor.db"
orv_open=$open_port orv_auth=$auth_port orv_pid=$server_pid

servers="direct orvanel5 microsocks dante"
if [ -n "$baseline" ]; then
  start_orvanel5 "$baseline/bin/orvanel5d" "$work/baseline.db"
  base_open=$open_port base_auth=$auth_port base_pid=$server_pid
  servers="$servers baseline"
fi

free_port; ms_open=$port
free_port; ms_auth=$port
start_server microsocks -i 127.0.0.1 -p "$ms_open"
ms_pid=$!
start_server microsocks -i 127.0.0.1 -p "$ms_auth" -u "$user" -P "$pass"

free_port; dante_open=$port
dante_conf "$dante_open" none >"$work/danted-open.conf"
start_server "$danted_bin" -f "$work/danted-open.conf" -N 1
dante_pid=$!

# dante checks usernames against the system's password database, so its auth run needs a system user: a
# throwaway one with an MD5-crypt password, made only when running as root and removed on exit.
dante_auth_args=()
dante_auth_note=""
if [ "$(id -u)" -eq 0 ]; then
  bench_user="orv5b$$"
  useradd -M -N -s /usr/sbin/nologin "$bench_user"
  echo "$bench_user:$pass" | chpasswd -c MD5
  free_port; dante_auth=$port
  dante_conf "$dante_auth" username >"$work/danted-auth.conf"
  start_server "$danted_bin" -f "$work/danted-auth.conf" -N 1
  dante_auth_args=(--auth-port "$dante_auth" --user "$bench_user" --pass "$pass")
else
  dante_auth_note="dante's username method needs a system user; run as root to measure it"
fi

for port in ${base_open:+"$base_open" "$base_auth"} "$orv_open" "$orv_auth" "$ms_open" "$ms_auth" "$dante_open" ${dante_auth:+"$dante_auth"}; do
  wait_listening "$port"
done

orv_args=(--port "$orv_open" --auth-port "$orv_auth" --user "$user" --pass "$pass" --pid "$orv_pid")
ms_args=(--port "$ms_open" --auth-port "$ms_auth" --user "$user" --pass "$pass" --pid "$ms_pid")
dante_args=(--port "$dante_open" "${dante_auth_args[@]}" --pid "$dante_pid")
base_args=()
[ -n "$baseline" ] && base_args=(--port "$base_open" --auth-port "$base_auth" --user "$user" --pass "$pass" --pid "$base_pid")
# Figure by figure, every server in turn and round by round, so that a change in the shared machine's load
# touches all servers alike. The memory figures come first, while every server is fresh, and only once.
for figure in idlekib stalledkib download upload sessions1 sessions32 sess32p99 auth1 auth32 rtt50 rtt99 relay1000 burst64 held10000; do
  [ -z "$only" ] || [[ $only == *",$figure,"* ]] || continue
  echo "measuring $figure ..." >&2
  figure_rounds=$rounds
  [ "$figure" = idlekib ] || [ "$figure" = stalledkib ] && figure_rounds=1
  for round in $(seq "$figure_rounds"); do
    order=$servers
    ((round % 2 == 0)) && order=$(echo "$servers" | tr ' ' '\n' | tac | tr '\n' ' ')
    for server in $order; do
      case "$server" in
        direct) args=(--direct) ;;
        orvanel5) args=("${orv_args[@]}") ;;
        microsocks) args=("${ms_args[@]}") ;;
        dante) args=("${dante_args[@]}") ;;
        baseline) args=("${base_args[@]}") ;;
      esac
      timeout 600 "$load" "${args[@]}" --figures "$figure" "${load_args[@]}" >>"$work/$server.txt" ||
        echo "($server: socks_load ended early on $figure)" >&2
    done
  done
done

[ -n "$raw" ] && for server in $servers; do cat "$work/$server.txt" >>"$raw/$server.txt"; done
echo
awk -v dir="$work" -v serverlist="$servers" '
  function value(server, key) { return (server SUBSEP key) in v ? v[server, key] : "-" }
  # The median of the rounds that gave a figure.
  function median(list,    a, n, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; ++i)
      for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : sprintf("%.1f", (a[n / 2] + a[n / 2 + 1]) / 2)
  }
  BEGIN {
    nservers = split(serverlist, servers, " ")
    for (s = 1; s <= nservers; ++s) {
      file = dir "/" servers[s] ".txt"
      while ((getline line < file) > 0) {
        split(line, f, " ")
        if (f[2] != "-") rounds[servers[s], f[1]] = rounds[servers[s], f[1]] " " f[2]
      }
    }
    for (k in rounds) v[k] = median(rounds[k])
    n = split("download upload sessions1 sessions32 sess32p99 auth1 auth32 rtt50 rtt99 relay1000 burst64 idlekib stalledkib held10000", keys, " ")
    label["download"] = "one connection download, MiB/s"
    label["upload"] = "one connection upload, MiB/s"
    label["sessions1"] = "sessions/s, 1 at a time (open port)"
    label["sessions32"] = "sessions/s, 32 at a time (open port)"
    label["sess32p99"] = "session time p99, 32 at a time, ms (lower is better)"
    label["burst64"] = "browser burst, 64 x 20 fetches of 16 KiB, ms (lower)"
    label["auth1"] = "sessions/s with username/password, 1 at a time"
    label["auth32"] = "sessions/s with username/password, 32 at a time"
    label["rtt50"] = "64-byte round trip p50, us (lower is better)"
    label["rtt99"] = "64-byte round trip p99, us (lower is better)"
    label["relay1000"] = "1,000 connections relaying 64 KiB each way, MiB/s"
    label["idlekib"] = "RSS per idle connection, KiB (lower is better)"
    label["stalledkib"] = "RSS per stalled session, KiB (lower is better)"
    label["held10000"] = "10,000 concurrent connections held and served"
    lower["rtt50"] = lower["rtt99"] = lower["idlekib"] = lower["stalledkib"] = lower["sess32p99"] = lower["burst64"] = 1
    target["download"] = target["upload"] = ">= 1.2x"
    target["sessions1"] = target["sessions32"] = target["relay1000"] = ">= 1.0x"
    target["sess32p99"] = "<= 1.5x ms"
    target["auth1"] = target["auth32"] = ">= 1.0x"
    target["rtt50"] = "<= 1.0x"
    target["idlekib"] = "<= 16 KiB"
    target["stalledkib"] = "<= 32 KiB"
    target["held10000"] = "10000"
    printf "%-50s %10s %10s %10s %10s %12s %10s", "figure", "direct", "orvanel5", "microsocks", "dante", "orv/best", "target"
    if (nservers > 4) printf " %10s %10s", "baseline", "orv/base"
    printf "\n"
    for (k = 1; k <= n; ++k) {
      key = keys[k]
      measured = 0
      for (s = 1; s <= nservers; ++s) if (value(servers[s], key) != "-") measured = 1
      if (!measured) continue
      best = ""
      for (s = 3; s <= 4; ++s) {
        x = value(servers[s], key)
        if (x == "-") continue
        if (best == "" || (lower[key] ? x + 0 < best + 0 : x + 0 > best + 0)) best = x
      }
      o = value("orvanel5", key)
      ratio = (o != "-" && best != "" && best + 0 > 0) ? sprintf("%.2f", o / best) : "-"
      printf "%-50s %10s %10s %10s %10s %12s %10s", label[key], value("direct", key), o,
             value("microsocks", key), value("dante", key), ratio, target[key]
      if (nservers > 4) {
        b = value("baseline", key)
        printf " %10s %10s", b, (o != "-" && b != "-" && b + 0 > 0) ? sprintf("%.3f", o / b) : "-"
      }
      printf "\n"
    }
  }'
[ -n "$dante_auth_note" ] && echo "dante auth: $dante_auth_note"
echo "medians of $rounds round(s) per figure and server, from this one run; orv/best is orvanel5 over the best peer (lower-is-better rows: below 1 is ahead)"
echo "descriptor limit $(ulimit -n): a single-process proxy needs two per relayed connection, plus its own few"
