#!/usr/bin/env bash
# The relay command without a server: `vell relay` runs vell-relay from
# beside vell, which alone links the NATS client (vell itself needs none of
# its libraries, so its short commands start without loading them), and one
# relay serves a home at a time.
#
#   relay_command_test.sh <vell> <vell-relay>
set -u
vell=$1
relay=$2
work=$(mktemp -d)
first=
trap '[ -n "$first" ] && kill -9 "$first" 2>/dev/null; rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
needed "$relay" | grep -q '^libnats' || fail "vell-relay does not link the NATS client: $(needed "$relay" | tr '\n' ' ')"
if needed "$vell" | grep -E -q '^lib(nats|ssl|crypto|protobuf-c)\.'; then
  fail "vell links relay libraries: $(needed "$vell" | tr '\n' ' ')"
fi

# The words after "relay" reach vell-relay unchanged: its own check of
# --replicas answers, with its status.
QUV_HOME="$work/home" "$vell" relay --server nats://127.0.0.1:9 --replicas 9 >"$work/out" 2>"$work/err"
status=$?
[ "$status" = 2 ] || fail "vell relay --replicas 9 ended with $status, expected 2"
grep -q 'RELAY_FAILED (--replicas must be 1 to 5)' "$work/err" || fail "vell-relay did not check --replicas: $(cat "$work/err")"

# Without vell-relay beside it, vell says what it could not run.
mkdir "$work/alone"
cp "$vell" "$work/alone/vell"
QUV_HOME="$work/home" "$work/alone/vell" relay --server nats://127.0.0.1:9 >"$work/out" 2>"$work/err"
status=$?
[ "$status" = 1 ] || fail "vell relay without vell-relay ended with $status, expected 1"
grep -q "RELAY_FAILED (cannot run $work/alone/vell-relay: " "$work/err" ||
  fail "vell relay without vell-relay did not name it: $(cat "$work/err")"
# A second relay in the same home says which one serves it and ends with 1;
# the first, unable to reach its server, keeps running. Port 9 (discard)
# has no server on loopback.
QUV_HOME="$work/home" "$vell" relay --server nats://127.0.0.1:9 --name first 2>"$work/first.err" &
first=$!
for _ in $(seq 100); do grep -q RELAY_STARTED "$work/first.err" && break; sleep 0.05; done
grep -q RELAY_STARTED "$work/first.err" || fail "the first relay did not start: $(cat "$work/first.err")"
QUV_HOME="$work/home" timeout 10 "$vell" relay --server nats://127.0.0.1:9 --name second 2>"$work/second.err"
status=$?
[ "$status" = 1 ] || fail "a second relay in the same home ended with $status, expected 1"
grep -q "RELAY_FAILED (another relay serves this home: first, pid $first)" "$work/second.err" ||
  fail "the second relay did not say which relay serves the home: $(cat "$work/second.err")"
kill -0 "$first" || fail "the first relay ended"
# Once it is gone, the home takes a relay again.
kill -TERM "$first"
wait "$first"
first=
QUV_HOME="$work/home" timeout 2 "$vell" relay --server nats://127.0.0.1:9 --name third 2>"$work/third.err"
[ "$?" = 124 ] || fail "a relay after the first had stopped did not run: $(cat "$work/third.err")"
echo "relay command: vell-relay runs for vell relay; vell links no relay library; one relay per home"
