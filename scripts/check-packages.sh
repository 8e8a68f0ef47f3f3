#!/usr/bin/env bash
# Installs the Debian packages in a clean Debian 12 root and starts them there, as a new user's
# system would: debootstrap --variant=minbase from this machine's configured Debian mirror, then
#   apt-get install ./tovrin_<version>_amd64.deb (and tovrin-server's package),
#   tovrin --version,
#   tovrin --test-answer against a development tovrin-server in that root (its model a canned
#     stream served on loopback),
#   tovrin --check and a plain offscreen start, both failing on any "module ... is not installed"
#     or ReferenceError line.
#
#   scripts/check-packages.sh [--dist DIR]
#
# DIR holds the packages; without --dist, scripts/package.sh makes them afresh (a Release build in
# build-release/, incremental after the first run) into build-release/check-packages/.
# Where debootstrap can't run (not root, not installed, no Debian mirror configured, no chroot),
# it says so in one line and exits 0. Bounded: each step has a time limit, and the whole run
# prints how long it took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dist=""
while [ $# -gt 0 ]; do
  case "$1" in
    --dist) dist=$(realpath -m "$2"); shift 2 ;;
    *) echo "check-packages.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
started=$SECONDS
skip() {
  echo "check-packages: skipped: $*"
  exit 0
}
step() { echo "check-packages: $* ($((SECONDS - started)) s)"; }

[ "$(id -u)" = 0 ] || skip "needs root for debootstrap and chroot"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (scripts/install-deps.sh installs it)"

# The mirror this machine's apt uses for bookworm: deb822 sources first, then one-line ones.
mirror=$(awk '
  /^URIs:/ { uris = $2 } /^Suites:/ { suites = $0 }
  /^$/ { if (suites ~ /bookworm( |$)/ && uris != "" && mirror == "") mirror = uris; uris = ""; suites = "" }
  END { if (suites ~ /bookworm( |$)/ && uris != "" && mirror == "") mirror = uris; print mirror }
' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
if [ -z "$mirror" ]; then
  mirror=$(awk '$1 == "deb" && $3 == "bookworm" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/) { print $i; exit } }' \
    /etc/apt/sources.list 2>/dev/null || true)
fi
[ -n "$mirror" ] || skip "no Debian 12 (bookworm) mirror in the apt sources"
proxy=$(apt-config shell p Acquire::http::Proxy 2>/dev/null | sed -n "s/^p='\(.*\)'$/\1/p")
[ -z "$proxy" ] || export http_proxy="$proxy"

if [ -z "$dist" ]; then
  dist="$root/build-release/check-packages"
  rm -rf "$dist"
  step "packaging with scripts/package.sh"
  "$root/scripts/package.sh" --out "$dist" >/dev/null
fi
ls "$dist"/tovrin_*_amd64.deb >/dev/null 2>&1 || { echo "check-packages: no tovrin package in $dist" >&2; exit 1; }
deb=$(ls -1 "$dist"/tovrin_*_amd64.deb | sort -V | tail -n 1)
server_deb=$(ls -1 "$dist"/tovrin-server_*_amd64.deb 2>/dev/null | sort -V | tail -n 1 || true)
version=$(dpkg-deb --field "$deb" Version)

target=$(mktemp -d /var/tmp/tovrin-check-packages.XXXXXX)
chmod 0755 "$target" # apt's own user reads its lists there
model_pid=""
cleanup() {
  [ -z "$model_pid" ] || kill "$model_pid" 2>/dev/null || true
  for mount in "$target/dev" "$target/proc"; do
    mountpoint -q "$mount" 2>/dev/null && umount -l "$mount"
  done
  rm -rf --one-file-system "$target"
}
trap cleanup EXIT
in_root() { timeout "$1" chroot "$target" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "${@:2}"; }

step "making a Debian 12 root from $mirror"
cache=/var/cache/tovrin-check-packages
mkdir -p "$cache"
if ! timeout 900 debootstrap --variant=minbase --cache-dir="$cache" bookworm "$target" "$mirror" \
    >"$target.debootstrap.log" 2>&1; then
  tail -n 5 "$target.debootstrap.log" >&2
  rm -f "$target.debootstrap.log"
  skip "debootstrap could not make the root here (see the lines above)"
fi
rm -f "$target.debootstrap.log"
mount -t proc proc "$target/proc"
mount --bind /dev "$target/dev"
printf 'deb %s bookworm main\ndeb %s bookworm-updates main\n' "$mirror" "$mirror" >"$target/etc/apt/sources.list"
cp /etc/resolv.conf "$target/etc/resolv.conf" 2>/dev/null || true

step "installing $(basename "$deb")${server_deb:+ and $(basename "$server_deb")} with apt-get"
cp "$deb" ${server_deb:+"$server_deb"} "$target/tmp/"
in_root 600 apt-get update -qq >/dev/null
packages=("/tmp/$(basename "$deb")")
[ -z "$server_deb" ] || packages+=("/tmp/$(basename "$server_deb")")
DEBIAN_FRONTEND=noninteractive in_root 900 env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${packages[@]}" >"$target/tmp/install.log" 2>&1 || {
  tail -n 20 "$target/tmp/install.log" >&2
  echo "check-packages: FAILED: apt-get could not install the package" >&2
  exit 1
}

failures=0
fail() { echo "check-packages: FAILED: $*" >&2; failures=$((failures + 1)); }

step "tovrin --version"
printed=$(in_root 30 tovrin --version 2>&1 || true)
[ "$printed" = "Tovrin $version" ] || fail "tovrin --version printed '$printed', not 'Tovrin $version'"

qml_problems() { grep -E "is not installed|ReferenceError|module .* not found|Cannot assign|TypeError" "$1" || true; }

step "tovrin --check (every QML window, offscreen)"
if ! in_root 120 env QT_QPA_PLATFORM=offscreen tovrin --check >"$target/tmp/check.log" 2>&1; then
  fail "tovrin --check failed:"; sed 's/^/    /' "$target/tmp/check.log" >&2
fi
[ -z "$(qml_problems "$target/tmp/check.log")" ] || { fail "QML problems:"; qml_problems "$target/tmp/check.log" >&2; }

step "an offscreen start"
mkdir -p "$target/tmp/home"
status=0
in_root 8 env HOME=/tmp/home QT_QPA_PLATFORM=offscreen TOVRIN_TOKEN= tovrin >"$target/tmp/start.log" 2>&1 || status=$?
# Still running after 8 s (timeout's 124) is the good case.
[ "$status" = 124 ] || { fail "the offscreen start ended with status $status:"; sed 's/^/    /' "$target/tmp/start.log" >&2; }
[ -z "$(qml_problems "$target/tmp/start.log")" ] || { fail "QML problems:"; qml_problems "$target/tmp/start.log" >&2; }

if [ -z "$server_deb" ]; then
  fail "no tovrin-server package in $dist for the --test-answer check"
else
  step "tovrin --test-answer against tovrin-server"
  # The model: a canned chat-completions stream on loopback, from this machine (the root shares
  # its network).
  model_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  /usr/bin/python3 - "$model_port" <<'PY' &
import http.server, json, sys
class Model(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", 0)))
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.end_headers()
        for piece in ["The package ", "works."]:
            chunk = {"choices": [{"delta": {"content": piece}}]}
            self.wfile.write(b"data: " + json.dumps(chunk).encode() + b"\n\n")
        self.wfile.write(b"data: [DONE]\n\n")
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Model).serve_forever()
PY
  model_pid=$!
  server_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  url="http://127.0.0.1:$server_port"
  # Speech is not what this checks: "grant" needs no local speech model.
  in_root 120 env TOVRIN_SERVER_DEV=1 TOVRIN_SERVER_DB=/tmp/server.db TOVRIN_SERVER_SPEECH_MODE=grant \
    TOVRIN_SERVER_LLM_URL="http://127.0.0.1:$model_port/v1" TOVRIN_SERVER_LLM_MODEL=check \
    tovrin-server --listen "127.0.0.1:$server_port" >"$target/tmp/server.log" 2>&1 &
  server_pid=$!
  up=0
  for _ in $(seq 300); do
    if curl -fsS -m 1 "$url/healthz" >/dev/null 2>&1; then up=1; break; fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  answer=""
  if [ "$up" = 1 ]; then
    code=$(curl -fsS -m 5 -H 'content-type: application/json' -d '{"email":"check@example.com"}' \
      "$url/auth/start" | jq -r .devCode || true)
    token=$(curl -fsS -m 5 -H 'content-type: application/json' \
      -d "{\"email\":\"check@example.com\",\"code\":\"$code\"}" "$url/auth/verify" | jq -r .token || true)
    answer=$(in_root 60 env TOVRIN_SERVER="$url" TOVRIN_TOKEN="$token" tovrin --test-answer "Does it work?" 2>&1 || true)
  fi
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  case "$answer" in
    *"The package works."*) ;;
    *) fail "tovrin --test-answer printed:"; printf '%s\n' "$answer" | sed 's/^/    /' >&2
       sed 's/^/    server: /' "$target/tmp/server.log" >&2 ;;
  esac
fi

step "done with $failures failure(s)"
[ "$failures" = 0 ]
