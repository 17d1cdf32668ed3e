#!/usr/bin/env bash
# The relay over TLS, against a NATS server (started here on a loopback
# port) whose certificate a CA made here with openssl signed: two homes
# that trust that CA exchange a message each way, and `vell list` in each
# shows the other's agent and its home; a relay given another CA refuses
# the server and says so; once a relay stops, its home lists no remote
# agent any more.
#
#   relay_tls_test.sh <vell> <nats-server>
set -u
vell=$1
nats_server=$2
token=tls-test-$RANDOM$RANDOM

. "$(dirname "$0")/relay_test_lib.sh"

# A CA, the server's certificate for 127.0.0.1 signed by it, and a second CA
# that signed nothing here.
certificates() {
  local dir=$work/tls
  mkdir -p "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=vell test CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" &&
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=another CA" \
      -keyout "$dir/other.key" -out "$dir/other.pem" &&
    openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
      -keyout "$dir/server.key" -out "$dir/server.csr" &&
    printf 'subjectAltName=IP:127.0.0.1\n' >"$dir/san.ext" &&
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
      -days 2 -extfile "$dir/san.ext" -out "$dir/server.pem"
}
certificates >"$work/openssl.log" 2>&1 || fail "openssl could not make the certificates: $(tail -n3 "$work/openssl.log")"

"$nats_server" -js -a 127.0.0.1 -p -1 --auth "$token" -sd "$work/store" \
  --tls --tlscert "$work/tls/server.pem" --tlskey "$work/tls/server.key" >"$work/server.log" 2>&1 &
pids+=("$!")
eventually grep -q "Server is ready" "$work/server.log" || fail "the server did not start"
port=$(grep -o 'client connections on 127.0.0.1:[0-9]*' "$work/server.log" | head -n1 | sed 's/.*://')
[ -n "$port" ] || fail "the server named no port"

declare -A relay_pid
start_relay() {  # home ca
  mkdir -p "$work/$1"
  : >"$work/relay-$1.err"
  QUV_HOME="$work/$1" "$vell" relay --server "tls://127.0.0.1:$port" --tls-ca "$2" --token "$token" --name "$1" \
    2>"$work/relay-$1.err" &
  relay_pid[$1]=$!
  pids+=("$!")
}
start_listener() {  # home agent
  mkdir -p "$work/$1"
  QUV_HOME="$work/$1" "$vell" poll "$2" listen >"$work/$2.out" 2>"$work/$2.err" &
  pids+=("$!")
}

start_listener a alice
start_listener b bob
start_relay a "$work/tls/ca.pem"
start_relay b "$work/tls/ca.pem"
for home in a b; do
  eventually grep -q "RELAY_STARTED:$home" "$work/relay-$home.err" || fail "relay $home did not start"
done
grep -q RELAY_OFFLINE "$work/relay-a.err" "$work/relay-b.err" && fail "a relay that trusts the CA was refused"

# Each home lists the other's agent where it listens, once its relay has learnt it.
listed() {  # home agent where
  QUV_HOME="$work/$1" "$vell" list >"$work/list-$1.out" 2>&1 &&
    grep -E -q "^$2 +elsewhere \\($3\\) " "$work/list-$1.out"
}
eventually listed a bob b || fail "vell list in home a does not show bob elsewhere (b): $(cat "$work/list-a.out")"
eventually listed b alice a || fail "vell list in home b does not show alice elsewhere (a): $(cat "$work/list-b.out")"
QUV_HOME="$work/a" "$vell" list --json >"$work/list-a.json" 2>&1
grep -q '"relay": {' "$work/list-a.json" && grep -q '"online": true' "$work/list-a.json" &&
  grep -q '"elsewhere": \[' "$work/list-a.json" ||
  fail "vell list --json in home a does not show its relay and bob's home: $(cat "$work/list-a.json")"

QUV_HOME="$work/a" "$vell" send bob "over TLS to bob" --from alice >/dev/null 2>&1 || fail "sending in home a"
QUV_HOME="$work/b" "$vell" send alice "over TLS to alice" --from bob >/dev/null 2>&1 || fail "sending in home b"
eventually grep -q '^<EVENT type="msg" from="alice">over TLS to bob</EVENT>$' "$work/bob.out" ||
  fail "bob did not print alice's message"
eventually grep -q '^<EVENT type="msg" from="bob">over TLS to alice</EVENT>$' "$work/alice.out" ||
  fail "alice did not print bob's message"

# A relay that trusts another CA refuses the server, says so, and sends nothing.
mkdir -p "$work/c"
QUV_HOME="$work/c" "$vell" send bob "through an untrusted server" --from carol >/dev/null 2>&1 || fail "sending in home c"
start_relay c "$work/tls/other.pem"
eventually grep -q "RELAY_OFFLINE (cannot connect: " "$work/relay-c.err" ||
  fail "a relay that does not trust the server's CA did not say it could not connect"
grep -q "SSL.*certificate" "$work/relay-c.err" ||
  fail "the relay did not say that the server's certificate was refused: $(cat "$work/relay-c.err")"
sleep 1
grep -q "untrusted server" "$work/bob.out" && fail "a message went out through a relay that refused the server"

# A relay that stopped leaves its home listing no remote agent.
kill -TERM "${relay_pid[a]}"
wait "${relay_pid[a]}" 2>/dev/null
QUV_HOME="$work/a" "$vell" list >"$work/list-a.out" 2>&1
grep -q "elsewhere" "$work/list-a.out" && fail "home a still lists remote agents after its relay stopped: $(cat "$work/list-a.out")"
echo "relay over TLS: a message each way, the remote agents listed, another CA refused"
