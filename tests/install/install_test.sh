#!/usr/bin/env bash
# `cmake --install` of a build tree, into a temporary prefix and under a
# temporary DESTDIR: exactly the files a user gets, nothing from the tests,
# and programs that run from anywhere without the build tree.
# Usage: install_test.sh BUILD_DIR
set -u
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
. "$src/scripts/emulator.sh"
cleanup() {
  stop_emulator
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Both packages' files: a plain install has them all.
expected=$(awk '$1 !~ /^#/ && NF == 2 {print $2}' "$src/packaging/files.txt" | sort)

# Each way of installing, and where its files land.
while IFS='|' read -r how root; do
  out=$(cd "$work" && eval "$how" 2>&1) || { fail "$how: $out"; continue; }
  got=$(cd "$work/$root" 2>/dev/null && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
  [[ $got == "$expected" ]] || fail "$how installs:
$got"
done <<'TABLE'
cmake --install "$build" --prefix "$work/prefix"|prefix
DESTDIR="$work/dest" cmake --install "$build" --prefix /opt/cw|dest/opt/cw
TABLE

prefix=$work/prefix
bin=$prefix/bin
for program in connwright connwright-emulator; do
  if readelf -d "$bin/$program" | grep -Eq 'RPATH|RUNPATH'; then
    fail "$program keeps a library search path: $(readelf -d "$bin/$program" | grep -E 'RPATH|RUNPATH')"
  fi
done

# Run from a directory that knows nothing of the build.
mkdir "$work/elsewhere"
cd "$work/elsewhere"
env -i PATH="$bin:/usr/bin:/bin" HOME="$work" connwright -h 2>"$work/usage" >/dev/null ||
  fail "the installed connwright -h exits with $?"
grep -q '^Usage of connwright:$' "$work/usage" || fail "installed usage: $(head -n 1 "$work/usage")"

# With an empty environment, as the client runs below.
printf '#!/bin/sh\nexec env -i PATH="%s:/usr/bin:/bin" connwright-emulator "$@"\n' "$bin" >"$work/emulator"
chmod +x "$work/emulator"
if ! start_emulator "$work/emulator" "$work" --demo --token install-test 2>"$work/start.err"; then
  fail "the installed emulator did not start: $(cat "$work/start.err")"
else
  # The tests' build has the gRPC side: the start line and the ready file name both.
  grep -Eq '^listening on [^ ]+ \(REST\) and [^ ]+ \(gRPC\)$' "$work/emulator.out" ||
    fail "the installed emulator does not say it serves gRPC: $(head -n 1 "$work/emulator.out")"
  [[ $(wc -l <"$work/emulator.ready") == 2 ]] || fail "the installed emulator's ready file: $(cat "$work/emulator.ready")"
  out=$(env -i PATH="$bin:/usr/bin:/bin" HOME="$work" CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD="$emulator_url/" \
    connwright -project demo-project -action get -name github-main -token install-test 2>&1)
  [[ $out == *"Name: projects/demo-project/locations/global/connections/github-main"* ]] ||
    fail "the installed connwright against the installed emulator: $out"
fi

# The installed page is the one man reads.
MANWIDTH=80 man -l "$prefix/share/man/man1/connwright.1.gz" 2>/dev/null | grep -q '^EXIT STATUS' ||
  fail "man -l of the installed page renders no EXIT STATUS"

((failures == 0)) && echo "the installed tree is complete and runs on its own"
exit $((failures > 0))
