#!/usr/bin/env bash
# Installs what is needed, builds and starts Tovrin. Arguments go to tovrin.
# When nothing answers at the client's server address and that address is on this machine, a
# development-mode tovrin-server is started there first (codes are shown in the app instead of
# mailed) and stopped again when the app quits. Without a speech key it recognises speech itself,
# so the first run shows a transcript. TOVRIN_SERVER_* variables set by the caller reach it, so a
# model and a speech key can be given here (see README, "Running the server").
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh -DTOVRIN_SANITIZE=OFF -DTOVRIN_TESTS=OFF

server_url="${TOVRIN_SERVER:-http://127.0.0.1:8787}"
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap stop_server EXIT

if ! curl -fsS -m 2 "$server_url/healthz" >/dev/null 2>&1; then
  hostport="${server_url#http://}"
  hostport="${hostport%%/*}"
  case "$hostport" in
    127.0.0.1:* | localhost:*)
      log="build/tovrin-server.log"
      TOVRIN_SERVER_DEV="${TOVRIN_SERVER_DEV:-1}" build/bin/tovrin-server --listen "127.0.0.1:${hostport##*:}" >"$log" 2>&1 &
      server_pid=$!
      for _ in $(seq 100); do
        curl -fsS -m 1 "$server_url/healthz" >/dev/null 2>&1 && break
        kill -0 "$server_pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
        sleep 0.1
      done
      echo "Started a development tovrin-server on $server_url (log: $log)." >&2
      ;;
    *)
      echo "Tovrin's server at $server_url does not answer." >&2
      ;;
  esac
fi

build/bin/tovrin "$@"
