# Sourced by the comparison benchmarks: servers on loopback ports that no socket uses, each in a process group
# of its own. Set `work` (a folder for the servers' output) before starting one.

pids=()

# Each server runs in a process group of its own, so that stopping it reaches every child it forks.
start_server() {
  setsid "$@" >>"$work/servers.log" 2>&1 &
  pids+=($!)
}

# TERM to every server's group, up to 5 s for each to end, then KILL.
stop_servers() {
  for pid in "${pids[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do
      kill -0 -- "-$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
  done
}

# Sets `port` to a loopback port below the ephemeral range, where the loads' own connections linger in
# TIME_WAIT, that no socket uses.
next_port=$((20000 + RANDOM % 8000))
free_port() {
  while [ -n "$(ss -Htan "sport = :$next_port")" ]; do
    next_port=$((next_port + 1))
  done
  port=$((next_port++))
}

wait_listening() {
  for _ in $(seq 100); do
    [ -n "$(ss -Htln "sport = :$1")" ] && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1; see the servers' output:" >&2
  cat "$work/servers.log" >&2 2>/dev/null || true
  exit 1
}

# dante's configuration for one port on 127.0.0.1, to loopback destinations only, written to standard output.
# The optional third argument limits its SOCKS commands (`udpassociate udpreply`, say).
dante_conf() { # port socksmethod [commands]
  cat <<EOF
logoutput: /dev/null
internal: 127.0.0.1 port = $1
external: 127.0.0.1
clientmethod: none
socksmethod: $2
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8${3:+ command: $3} }
EOF
}
