#!/usr/bin/env bash
# The relay authenticated by a credentials file, against a NATS server in
# operator mode (started here on a loopback port) whose operator, accounts
# and users nats_creds.py makes: two homes whose relays hold a user of the
# trusted account carry a message; a relay whose user belongs to an account
# the operator never signed is refused, says so, and sends nothing.
#
#   relay_creds_test.sh <vell> <nats-server>
set -u
vell=$1
nats_server=$2
here=$(dirname "$0")

. "$(dirname "$0")/relay_test_lib.sh"

python3 "$here/nats_creds.py" "$work/creds" >"$work/creds.log" 2>&1 ||
  fail "the credentials could not be made: $(tail -n3 "$work/creds.log")"
{
  cat "$work/creds/server.conf.part"
  echo "listen: 127.0.0.1:-1"
  echo "jetstream { store_dir: \"$work/store\" }"
} >"$work/server.conf"
"$nats_server" -c "$work/server.conf" >"$work/server.log" 2>&1 &
pids+=("$!")
eventually grep -q "Server is ready" "$work/server.log" || fail "the server did not start"
port=$(grep -o 'client connections on 127.0.0.1:[0-9]*' "$work/server.log" | head -n1 | sed 's/.*://')
[ -n "$port" ] || fail "the server named no port"

start_relay() {  # home creds
  mkdir -p "$work/$1"
  : >"$work/relay-$1.err"
  QUV_HOME="$work/$1" "$vell" relay --server "nats://127.0.0.1:$port" --creds "$2" --name "$1" \
    2>"$work/relay-$1.err" &
  pids+=("$!")
}

mkdir -p "$work/b"
QUV_HOME="$work/b" "$vell" poll bob listen >"$work/bob.out" 2>"$work/bob.err" &
pids+=("$!")
start_relay a "$work/creds/user.creds"
start_relay b "$work/creds/user.creds"
for home in a b; do
  eventually grep -q "RELAY_STARTED:$home" "$work/relay-$home.err" || fail "relay $home did not start"
done
grep -q RELAY_OFFLINE "$work/relay-a.err" "$work/relay-b.err" && fail "a relay with the trusted user's credentials was refused"
bob_listed_in_b() { QUV_HOME="$work/a" "$vell" list 2>&1 | grep -q -E '^bob +elsewhere \(b\) '; }
eventually bob_listed_in_b || fail "home a did not learn that bob listens in home b"
QUV_HOME="$work/a" "$vell" send bob "with credentials" --from alice >/dev/null 2>&1 || fail "sending in home a"
eventually grep -q '^<EVENT type="msg" from="alice">with credentials</EVENT>$' "$work/bob.out" ||
  fail "bob did not print alice's message"

# A user of an account that the operator never signed.
mkdir -p "$work/c"
QUV_HOME="$work/c" "$vell" send bob "from a stranger" --from carol >/dev/null 2>&1 || fail "sending in home c"
start_relay c "$work/creds/stranger.creds"
eventually grep -q "RELAY_OFFLINE (cannot connect: .*Authorization Violation" "$work/relay-c.err" ||
  fail "a relay with a stranger's credentials did not say that the server refused it"
sleep 1
grep -q "from a stranger" "$work/bob.out" && fail "a message went out through a relay the server refused"
echo "relay with credentials: a trusted user's message delivered, a stranger refused"
