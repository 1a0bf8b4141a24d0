#!/usr/bin/env bash
# The README's curl lines for the emulator's control API, run verbatim against
# a running emulator: each one must get a 2xx answer. A line the emulator
# refuses (a missing Content-Type, a path or body it does not take) fails here
# before a user copies it. Usage: control_api_docs_test.sh EMULATOR SOURCE_DIR
set -u
emulator=$1
src=$(cd "$2" && pwd)
work=$(mktemp -d)
. "$src/scripts/emulator.sh"
trap 'stop_emulator; rm -rf "$work"' EXIT
command -v curl >/dev/null || { echo "curl not installed"; exit 77; }

# The indented curl lines of the paragraph that introduces /emulator/v1/.
sed -n '/^Under `\/emulator\/v1\/`/,/^A journal entry holds/p' "$src/README.md" |
  sed -n 's/^    \(curl .*\)$/\1/p' >"$work/lines"
[ "$(wc -l <"$work/lines")" -ge 10 ] || { echo "FAIL: the README's curl lines were not found"; exit 1; }

start_emulator "$emulator" "$work" --demo || exit 1
url=$emulator_url
cat >"$work/seed.json" <<'EOF'
{"linkableRepositories": [{"connection": "projects/demo-project/locations/global/connections/github-main",
  "repositories": [{"name": "projects/demo-project/locations/global/connections/github-main/repositories/docs",
                    "remoteUri": "https://github.com/demo-org/docs.git"}]}]}
EOF

failures=0
cd "$work" || exit 1
while IFS= read -r line; do
  # curl as written, told to fail on an HTTP error and to say the status.
  curl() { command curl --fail-with-body -o "$work/answer" -w '%{http_code}' "$@"; }
  status=$(eval "$line" 2>"$work/curl.err")
  if [ $? -ne 0 ] || [[ $status != 2* ]]; then
    echo "FAIL: $line -> ${status:-no answer}: $(head -c 400 "$work/answer" 2>/dev/null)"
    failures=$((failures + 1))
  fi
done <"$work/lines"
echo "$(wc -l <"$work/lines") lines, $failures failed"
[ "$failures" -eq 0 ]
