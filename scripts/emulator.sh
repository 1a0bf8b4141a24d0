# Starting and stopping connwright-emulator from a script, sourced by
# scripts/demo, scripts/check-package, bench/common.sh and the install test.
# Bash; it sets no shell options of its own.

# start_emulator BINARY DIR [FLAG...]: starts BINARY on a free port with the
# flags given, its output in DIR/emulator.out and DIR/emulator.err, and waits
# for its ready file (DIR/emulator.ready) or its end, for 60 s at most. Sets
# emulator_pid and emulator_url (the first URL the ready file names).
# Returns 1, with the emulator's standard error, when it did not start.
start_emulator() {
  local bin=$1 dir=$2 tries=0
  shift 2
  emulator_url=""
  "$bin" --port 0 --ready-file "$dir/emulator.ready" "$@" \
    >"$dir/emulator.out" 2>"$dir/emulator.err" &
  emulator_pid=$!
  while [ ! -s "$dir/emulator.ready" ] && kill -0 "$emulator_pid" 2>/dev/null && [ "$tries" -lt 1200 ]; do
    sleep 0.05
    tries=$((tries + 1))
  done
  if [ -s "$dir/emulator.ready" ]; then
    emulator_url=$(head -n 1 "$dir/emulator.ready")
    return 0
  fi
  echo "the emulator did not start:" >&2
  cat "$dir/emulator.err" >&2
  stop_emulator
  return 1
}

# stop_emulator: ends the emulator that start_emulator started, if any.
stop_emulator() {
  if [ -n "${emulator_pid:-}" ]; then
    kill "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true
    emulator_pid=""
  fi
}
