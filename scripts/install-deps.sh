#!/usr/bin/env bash
# Installs everything Tovrin needs to build, run and test on Debian 12. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-websockets-dev
  # windows: Qt Quick with its controls, PDF text, SVG icons, X11 and D-Bus integration
  qt6-declarative-dev qt6-pdf-dev qt6-svg-dev libqt6svg6 qt6-qpa-plugins
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts qml6-module-qtquick-window
  qml6-module-qtquick-templates qml6-module-qtqml-workerscript qml6-module-qtquick-dialogs
  libxcb1-dev libxcb-keysyms1-dev libx11-xcb-dev libx11-dev
  libsecret-1-dev libsoxr-dev libsndfile1-dev libpulse-dev
  # self-update: signature checks, archive listing, unpacking; release artefacts and their checks
  libssl-dev libarchive-dev unzip zip minisign dpkg-dev fakeroot lintian desktop-file-utils appstream jq
  # the update tests: a FUSE folder that refuses the atomic exchange, a process stopped mid-step
  bindfs strace
  # the package check: a clean Debian root
  debootstrap
  # test peers: private session bus, Secret Service, sound server, test audio, curl for the bench
  dbus dbus-x11 gnome-keyring libsecret-tools pulseaudio pulseaudio-utils pipewire pipewire-pulse pipewire-bin wireplumber sox espeak-ng curl
  libbenchmark-dev
  # fuzz targets (libFuzzer) and profiling the benchmarks
  clang libclang-rt-14-dev linux-perf
  # tovrin-server: HTTP and JSON, outbound HTTPS and SMTP, its two stores; its test peers: a real
  # PostgreSQL server and an SMTP sink; readiness to systemd
  libboost1.81-dev libboost-json1.81-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev libpq-dev libsystemd-dev
  postgresql python3-aiosmtpd
  # tovrin-server's local speech: the recogniser, its English model, and (tests, benchmark) the
  # recordings of its test set and its batch decoder
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us pocketsphinx-testdata pocketsphinx
  # windows under test: a real X server, an EWMH window manager, real key presses, screenshots
  xvfb openbox xdotool x11-utils imagemagick
  # the clipboard read back, window states set from outside (full screen), the accessibility bus
  xclip wmctrl python3-pyatspi at-spi2-core
  # the overlay under a real compositing manager (translucency, rounded corners)
  xcompmgr
  # windows: the desktop scheme and file chooser on GTK desktops; encrypted PDFs for the importer tests
  qt6-gtk-platformtheme qpdf
  # languages: fonts for Chinese, Japanese and Korean and for Devanagari (DejaVu covers Arabic and
  # Hebrew), so interviews in those scripts render and their overlay tests see real glyphs
  fonts-wqy-microhei fonts-lohit-deva
  # companion: the pairing QR code; a real browser for the phone page's tests
  libqrencode-dev chromium zbar-tools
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
