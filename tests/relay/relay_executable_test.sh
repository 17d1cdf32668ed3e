#!/usr/bin/env bash
# `vell relay` runs vell-relay from beside vell, which alone links the NATS
# client: vell itself needs none of its libraries, so its short commands
# start without loading them.
#
#   relay_executable_test.sh <vell> <vell-relay>
set -u
vell=$1
relay=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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
echo "relay executable: vell-relay runs for vell relay; vell links no relay library"
