#!/usr/bin/env bash
# Builds the server's Debian package into dist/:
#   tovrin-server_<version>_amd64.deb  /usr/bin/tovrin-server, its systemd unit, the settings
#                                      file /etc/tovrin-server/env (a conffile, mode 0640)
#
#   scripts/package-server.sh [--build-dir DIR] [--no-build] [--out DIR]
#
# The unit runs the server as a dynamic user with its state (the SQLite file) in
# /var/lib/tovrin-server; it is installed but not enabled: fill in the settings first, then
# `systemctl enable --now tovrin-server`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-release" out="$root/dist" build_it=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$(realpath -m "$2"); shift 2 ;;
    --no-build) build_it=0; shift ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    *) echo "package-server.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

if [ "$build_it" = 1 ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVRIN_TESTS=OFF -DTOVRIN_BENCH=OFF >/dev/null
  cmake --build "$build" --target tovrin-server -j6
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "package-server.sh: no project version in $build" >&2; exit 1; }
binary="$build/bin/tovrin-server"
[ -x "$binary" ] || { echo "package-server.sh: no $binary (build the tovrin-server target)" >&2; exit 1; }

mkdir -p "$out"
work=$(mktemp -d "$out/.package-server.XXXXXX")
trap 'rm -rf "$work"' EXIT
pkg="$work/pkg"

install -D -m 0755 "$binary" "$pkg/usr/bin/tovrin-server"
strip --strip-unneeded "$pkg/usr/bin/tovrin-server"
install -D -m 0644 "$root/server/tovrin-server.service" "$pkg/lib/systemd/system/tovrin-server.service"
install -d -m 0755 "$pkg/etc/tovrin-server"
{
  echo "# Settings of tovrin-server, one TOVRIN_SERVER_*=value per line (tovrin-server --help lists"
  echo "# them all). Secrets are better kept in files of their own, read through the *_FILE settings."
  echo "# An unknown or misspelt setting stops the server with a line naming the one it resembles."
  echo "#"
  echo "#TOVRIN_SERVER_LISTEN=127.0.0.1:8787"
  echo "#TOVRIN_SERVER_TRUSTED_PROXIES=127.0.0.1"
  echo "#TOVRIN_SERVER_DB=postgresql://tovrin@db.example.com/tovrin"
  echo "#TOVRIN_SERVER_SMTP_URL_FILE=/etc/tovrin-server/smtp-url"
  echo "#TOVRIN_SERVER_MAIL_FROM=Tovrin <codes@example.com>"
  echo "#TOVRIN_SERVER_LLM_URL=https://api.example.com/v1"
  echo "#TOVRIN_SERVER_LLM_MODEL=model-name"
  echo "#TOVRIN_SERVER_LLM_KEY_FILE=/etc/tovrin-server/llm-key"
  echo "#TOVRIN_SERVER_SPEECH_KEY_FILE=/etc/tovrin-server/speech-key"
  echo "#TOVRIN_SERVER_METRICS_LISTEN=127.0.0.1:9187"
} >"$pkg/etc/tovrin-server/env"
chmod 0640 "$pkg/etc/tovrin-server/env"
install -d -m 0755 "$pkg/usr/share/doc/tovrin-server"
printf 'tovrin-server %s\n\nSee the README of the Tovrin source, "Running it for real".\n' "$version" \
  | gzip -9n >"$pkg/usr/share/doc/tovrin-server/changelog.gz"

# Dependencies from the binary's libraries.
mkdir -p "$work/shlibs/debian"
printf 'Source: tovrin-server\n\nPackage: tovrin-server\nArchitecture: amd64\n' >"$work/shlibs/debian/control"
depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$pkg/usr/bin/tovrin-server" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')

install -d -m 0755 "$pkg/DEBIAN"
size=$(du -sk "$pkg" | cut -f1)
cat >"$pkg/DEBIAN/control" <<CONTROL
Package: tovrin-server
Version: $version
Architecture: amd64
Maintainer: Tovrin <packages@tovrin.invalid>
Installed-Size: $size
Depends: $depends, systemd
Recommends: pocketsphinx-en-us
Section: net
Priority: optional
Description: Tovrin's server
 Sign-in codes by mail, accounts and listening minutes, speech tokens (or speech
 recognised on the server itself, with the recommended English model), streamed
 answers from an OpenAI-compatible model, and release downloads, on SQLite or
 PostgreSQL. Runs as a systemd service.
CONTROL
echo /etc/tovrin-server/env >"$pkg/DEBIAN/conffiles"
cat >"$pkg/DEBIAN/postinst" <<'SCRIPT'
#!/bin/sh
set -e
if [ -d /run/systemd/system ]; then
  systemctl daemon-reload || true
  # An upgrade restarts a running server; a fresh install waits for its settings.
  if [ "$1" = configure ] && [ -n "$2" ]; then
    systemctl try-restart tovrin-server.service || true
  fi
fi
SCRIPT
cat >"$pkg/DEBIAN/prerm" <<'SCRIPT'
#!/bin/sh
set -e
if [ -d /run/systemd/system ] && [ "$1" = remove ]; then
  systemctl stop tovrin-server.service || true
fi
SCRIPT
cat >"$pkg/DEBIAN/postrm" <<'SCRIPT'
#!/bin/sh
set -e
if [ -d /run/systemd/system ]; then
  systemctl daemon-reload || true
fi
SCRIPT
chmod 0755 "$pkg/DEBIAN/postinst" "$pkg/DEBIAN/prerm" "$pkg/DEBIAN/postrm"

deb="$out/tovrin-server_${version}_amd64.deb"
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$work/server.deb" >/dev/null
mv -f "$work/server.deb" "$deb"
echo "$deb"
