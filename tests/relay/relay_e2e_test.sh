#!/usr/bin/env bash
# Two homes on loopback, one NATS server with JetStream started here, one
# relay per home. N messages go each way while each relay is killed with
# SIGKILL twice and started again and the server is restarted once; every
# message must be printed by its recipient's listener exactly once, naming
# its sender.
#
#   relay_e2e_test.sh <vell> <nats-server> [N]
set -u
vell=$1
nats_server=$2
count=${3:-1000}
token=relay-test-$RANDOM$RANDOM

. "$(dirname "$0")/relay_test_lib.sh"
mkdir -p "$work/a" "$work/b" "$work/store"

# A free loopback port: the server picks one the first time (-p -1) and
# gets the same one back when it is restarted.
port=-1
server_pid=
start_server() {
  "$nats_server" -js -a 127.0.0.1 -p "$port" --auth "$token" -sd "$work/store" >>"$work/server.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 100); do
    if [ "$port" = -1 ]; then
      found=$(grep -o 'client connections on 127.0.0.1:[0-9]*' "$work/server.log" | head -n1 | sed 's/.*://')
      [ -n "$found" ] && port=$found
    fi
    [ "$port" != -1 ] && grep -q "Server is ready" "$work/server.log" && return 0
    sleep 0.1
  done
  fail "the server did not start"
}
stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" 2>/dev/null
  : >"$work/server.log"
}

declare -A relay_pid
start_relay() {  # home name
  QUV_HOME="$work/$1" "$vell" relay --server "nats://127.0.0.1:$port" --token "$token" --name "$1" \
    >>"$work/relay-$1.out" 2>>"$work/relay-$1.err" &
  relay_pid[$1]=$!
  pids+=("$!")
}
kill_relay() {  # home name
  kill -KILL "${relay_pid[$1]}"
  wait "${relay_pid[$1]}" 2>/dev/null
}
start_listener() {  # home agent
  QUV_HOME="$work/$1" "$vell" poll "$2" listen >"$work/$2.out" 2>"$work/$2.err" &
  pids+=("$!")
}
# Sends count messages from one agent to the other, each a process of its own.
send_all() {  # home from to
  for i in $(seq "$count"); do
    echo "$i" >"$work/progress-$1"
    QUV_HOME="$work/$1" "$vell" send "$3" "$2-$i" --from "$2" >/dev/null 2>&1 ||
      echo "send $2-$i failed" >>"$work/send-$1.err"
  done
}
events() {  # agent
  grep -c '^<EVENT type="msg"' "$work/$1.out"
}

start_server
start_listener a alice
start_listener b bob
start_relay a
start_relay b

send_all a alice bob &
sender_a=$!
send_all b bob alice &
sender_b=$!

# The faults, spread over the sending: the k-th once home a has sent k/6 of its messages.
after_sixths() {  # k
  local sent
  while :; do
    sent=$(cat "$work/progress-a" 2>/dev/null || true)
    [ "${sent:-0}" -ge $((count * $1 / 6)) ] && return
    sleep 0.05
  done
}
after_sixths 1; kill_relay a; start_relay a
after_sixths 2; kill_relay b; start_relay b
after_sixths 3; stop_server; start_server
# Both relays find the restarted server by themselves and say so.
for home in a b; do
  for _ in $(seq 150); do grep -q RELAY_ONLINE "$work/relay-$home.err" && break; sleep 0.1; done
  grep -q RELAY_ONLINE "$work/relay-$home.err" || fail "relay $home did not reconnect to the restarted server"
done
after_sixths 4; kill_relay a; sleep 0.5; start_relay a
after_sixths 5; kill_relay b; sleep 0.5; start_relay b

wait "$sender_a" "$sender_b"
[ -s "$work/send-a.err" ] && fail "sending in home a: $(head -n3 "$work/send-a.err")"
[ -s "$work/send-b.err" ] && fail "sending in home b: $(head -n3 "$work/send-b.err")"

# Everything arrives well within the server's redelivery wait after the last fault.
for _ in $(seq 300); do
  [ "$(events bob)" -ge "$count" ] && [ "$(events alice)" -ge "$count" ] && break
  sleep 0.1
done
# Any late repeat would come within one more redelivery wait.
sleep 5

check() {  # recipient sender
  local expected actual
  expected=$(seq "$count" | sed "s/^/<EVENT type=\"msg\" from=\"$2\">$2-/; s/\$/<\/EVENT>/" | sort)
  actual=$(grep '^<EVENT type="msg"' "$work/$1.out" | sort)
  if [ "$expected" != "$actual" ]; then
    echo "$1: $(events "$1") EVENT lines for $count messages" >&2
    diff <(echo "$expected") <(echo "$actual") | head -n 10 >&2
    fail "$1 did not print each of $2's $count messages exactly once"
  fi
}
check bob alice
check alice bob

# Without the token the server lets nobody in, and the relay says why.
mkdir -p "$work/c"
QUV_HOME="$work/c" "$vell" send bob "from c" --from carol >/dev/null 2>&1 || fail "sending in home c"
QUV_HOME="$work/c" "$vell" relay --server "nats://127.0.0.1:$port" --token "wrong-$token" --name c \
  2>"$work/relay-c.err" &
pids+=("$!")
sleep 2
grep -q "RELAY_OFFLINE (cannot connect: .*Authorization Violation" "$work/relay-c.err" ||
  fail "a relay with a wrong token did not say that the server refused it"
grep -q "from c" "$work/bob.out" && fail "a message went out through a relay with a wrong token"
echo "relay e2e: $count messages each way, each printed once, through 4 relay kills and a server restart"
