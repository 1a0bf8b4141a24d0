# Shared by bench/run and bench/field (sourced, not run): the build, the
# throwaway certificates and the emulator's start.

# Builds connwright and connwright-emulator in build-bench (the bench preset:
# Release, a tree of its own) unless $1 is 0, then checks that both are there.
bench_build() {
  local build=$1 root=$2 jobs
  jobs=$(nproc 2>/dev/null || echo 2)
  if [ "$build" = 1 ]; then
    cmake --preset bench >/dev/null
    cmake --build build-bench -j "$jobs" --target connwright connwright-emulator
  fi
  local exe
  for exe in connwright connwright-emulator; do
    [ -x "$root/build-bench/$exe" ] || {
      echo "$0: $root/build-bench/$exe is missing (drop --no-build)" >&2
      return 1
    }
  done
}

# A throwaway CA (DIR/ca.pem) and a certificate for 127.0.0.1 that it signed
# (DIR/server.pem, DIR/server.key), made fresh each run.
bench_make_certs() {
  (
    cd "$1"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
      -subj "/CN=connwright bench CA" -keyout ca.key -out ca.pem \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -subj "/CN=127.0.0.1" -keyout server.key -out server.csr
    printf '%s\n' subjectAltName=IP:127.0.0.1 basicConstraints=CA:FALSE \
      keyUsage=critical,digitalSignature extendedKeyUsage=serverAuth >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 \
      -extfile server.ext -out server.pem
    rm -f ca.key server.csr ca.srl
  ) >/dev/null 2>&1 || { echo "$0: making the certificates failed" >&2; return 1; }
}

# Starts `connwright-emulator` over TLS with the certificates of
# bench_make_certs in WORK and the flags given (scripts/emulator.sh); sets
# emulator_pid and emulator_url (https://127.0.0.1:PORT).
bench_start_emulator() {
  local bin=$1 work=$2
  shift 2
  . "$(dirname "${BASH_SOURCE[0]}")/../scripts/emulator.sh"
  start_emulator "$bin/connwright-emulator" "$work" --tls-cert "$work/server.pem" \
    --tls-key "$work/server.key" "$@" || { echo "$0: the emulator did not start" >&2; return 1; }
  case "$emulator_url" in
    https://127.0.0.1:*) ;;
    *) echo "$0: the emulator serves $emulator_url, not HTTPS" >&2; return 1 ;;
  esac
}
