#!/usr/bin/env bash
# Runs the CI test of our Cloud Build automation against a fresh
# connwright-emulator, then stops it:
#   examples/ci/run.sh [EMULATOR]
# EMULATOR (or $CONNWRIGHT_EMULATOR; by default connwright-emulator on the
# PATH) is the emulator to run. CLOUDBUILD_TRANSPORTS="grpc rest" runs the
# test once over each of the client's transports; gRPC, its default, alone
# when unset.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
emulator=${1:-${CONNWRIGHT_EMULATOR:-connwright-emulator}}
[[ $emulator == /* || $emulator != */* ]] || emulator=$PWD/$emulator
cd "$here"

# The client, exactly as package-lock.json pins it; installed again only when
# the lock file changes.
stamp=node_modules/.installed-lock-sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null || true)" != "$want" ]; then
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
  echo "$want" >"$stamp"
fi

# A fresh directory for the ready file: one left by an earlier run that was
# killed would hold that run's URLs, and the wait below would read them.
work=$(mktemp -d)
pid=
stop() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" || true; fi
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

token=ci-token-$$
"$emulator" --port 0 --grpc-port 0 --token "$token" --ready-file "$work/ready" >/dev/null &
pid=$!
while [ ! -s "$work/ready" ] && kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
if [ ! -s "$work/ready" ]; then
  status=0
  wait "$pid" || status=$?
  pid=
  echo "the emulator did not start (exit status $status)" >&2
  exit 1
fi

export EMULATOR_URL EMULATOR_GRPC_URL EMULATOR_TOKEN=$token
EMULATOR_URL=$(sed -n 1p "$work/ready")
EMULATOR_GRPC_URL=$(sed -n 2p "$work/ready")
# Google's auth library must not look for a metadata server (see the test).
export METADATA_SERVER_DETECTION=none
for transport in ${CLOUDBUILD_TRANSPORTS:-grpc}; do
  if [ "$transport" = grpc ] && [ -z "$EMULATOR_GRPC_URL" ]; then
    echo "this emulator serves REST only: run with CLOUDBUILD_TRANSPORTS=rest" >&2
    exit 1
  fi
  echo "== over $transport"
  CLOUDBUILD_TRANSPORT=$transport node --test connections.test.js
done

# Stopped by SIGTERM, the emulator exits with status 0.
kill "$pid"
status=0
wait "$pid" || status=$?
pid=
exit "$status"
