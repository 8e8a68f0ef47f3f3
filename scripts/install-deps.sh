#!/usr/bin/env bash
# Installs everything Tovrin needs to build, run and test on Debian 12. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-websockets-dev
  libsecret-1-dev libsoxr-dev libsndfile1-dev libpulse-dev
  # test peers: private session bus, Secret Service, sound server, test audio, curl for the bench
  dbus dbus-x11 gnome-keyring libsecret-tools pulseaudio pulseaudio-utils sox espeak-ng curl
  libbenchmark-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
