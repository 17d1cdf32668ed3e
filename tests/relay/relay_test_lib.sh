# What the relay tests share, sourced by each: a work directory removed at
# the end (kept when KEEP is set), the processes started into `pids` killed
# then, and `fail`, which shows the logs and names the cause last.
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  wait 2>/dev/null
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
fail() {
  failure="$*"
  # Said again after the logs, so that the cause is the last line.
  trap 'echo "FAILED: $failure" >&2; cleanup' EXIT
  echo "FAILED: $failure" >&2
  for f in "$work"/*.err "$work"/server.log; do [ -f "$f" ] && { echo "== $f" >&2; tail -n 20 "$f" >&2; }; done
  exit 1
}
# waits up to 10 s for a command to succeed
eventually() {
  for _ in $(seq 100); do "$@" && return 0; sleep 0.1; done
  return 1
}
