#!/usr/bin/env bash
# Runs a command inside a private test environment made of real services:
#  - its own XDG directories (settings never touch the user's),
#  - a private D-Bus session bus with an unlocked gnome-keyring Secret Service,
#  - a real X server (Xvfb) with an EWMH window manager (openbox), published as TOVRIN_TEST_X_DISPLAY
#    rather than DISPLAY, so only the tests that want a display see one,
#  - a PulseAudio daemon with a null sink "tovrin_test_sink" as default sink and a virtual
#    microphone "tovrin_test_mic" (a null sink's monitor remapped as a source) as default source;
#    with TOVRIN_TEST_SOUND_SERVER=pipewire a private PipeWire with its PulseAudio server set up
#    the same way instead (scripts/with-pipewire.sh),
#  - a PostgreSQL server of its own (TOVRIN_TEST_PG_URL) for the product server's tests.
# Everything is torn down when the command ends.
set -euo pipefail

root=$(mktemp -d /tmp/tovrin-test.XXXXXX)
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" \
       XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY TOVRIN_SERVER TOVRIN_TOKEN TOVRIN_RESUME TOVRIN_SPEECH_URL PULSE_SERVER

pids=()
pgroot=""
runas=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "$pgroot" ]; then
    "${runas[@]}" /usr/lib/postgresql/15/bin/pg_ctl -D "$pgroot/data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$pgroot"
  fi
  pulseaudio --kill 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

# Session bus.
eval "$(dbus-launch --sh-syntax)"
pids+=("$DBUS_SESSION_BUS_PID")

# Secret Service with a login keyring made and unlocked up front, so no prompt ever appears.
printf 'tovrin-test' | gnome-keyring-daemon --unlock --components=secrets --daemonize >"$root/keyring.env" 2>/dev/null
. <(sed 's/^/export /' "$root/keyring.env")
for _ in $(seq 50); do [ -e "$XDG_DATA_HOME/keyrings/login.keyring" ] && break; sleep 0.1; done

# Sound server. As root PulseAudio needs to be told it may run as a per-user daemon.
export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse" PULSE_STATE_PATH="$root/pulse-state"
sound=()
if [ "${TOVRIN_TEST_SOUND_SERVER:-pulseaudio}" = pipewire ]; then
  sound=("$(dirname "$0")/with-pipewire.sh")
else
cat >"$root/pulse.pa" <<PA
load-module module-native-protocol-unix
load-module module-null-sink sink_name=tovrin_test_sink sink_properties=device.description=TovrinTestSink
load-module module-null-sink sink_name=tovrin_mic_feed sink_properties=device.description=TovrinMicFeed
load-module module-remap-source source_name=tovrin_test_mic master=tovrin_mic_feed.monitor source_properties=device.description=TovrinTestMic
set-default-sink tovrin_test_sink
set-default-source tovrin_test_mic
PA
pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit -n -F "$root/pulse.pa" \
  --log-target=file:"$root/pulse.log" 2>/dev/null || { cat "$root/pulse.log" >&2 || true; exit 1; }
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null
fi

# X server and window manager. Tests that use it set DISPLAY from TOVRIN_TEST_X_DISPLAY and
# QT_QPA_PLATFORM=xcb themselves, and carry the CTest lock "x11" (focus and stacking are shared).
exec 9>"$root/xvfb.display"
Xvfb -displayfd 9 -screen 0 1280x800x24 -nolisten tcp -noreset >"$root/xvfb.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do [ -s "$root/xvfb.display" ] && break; sleep 0.05; done
exec 9>&-
export TOVRIN_TEST_X_DISPLAY=":$(head -n1 "$root/xvfb.display")"
DISPLAY="$TOVRIN_TEST_X_DISPLAY" openbox --sm-disable >"$root/openbox.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do DISPLAY="$TOVRIN_TEST_X_DISPLAY" xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.05; done

# PostgreSQL for the server's tests: a private cluster listening only on a Unix socket in its own
# folder. PostgreSQL refuses to run as root, so as root it runs as "nobody".
pgbin=/usr/lib/postgresql/15/bin
if [ -x "$pgbin/initdb" ]; then
  pgroot=$(mktemp -d /tmp/tovrin-pg.XXXXXX)
  if [ "$(id -u)" -eq 0 ]; then chown nobody "$pgroot"; runas=(runuser -u nobody --); fi
  "${runas[@]}" "$pgbin/initdb" -D "$pgroot/data" -U postgres --auth=trust -E UTF8 >"$pgroot/initdb.log" 2>&1 \
    || { cat "$pgroot/initdb.log" >&2; exit 1; }
  "${runas[@]}" "$pgbin/pg_ctl" -D "$pgroot/data" -l "$pgroot/server.log" -w \
    -o "-c listen_addresses='' -c unix_socket_directories='$pgroot' -c fsync=off -c max_connections=200" \
    start >/dev/null || { cat "$pgroot/server.log" >&2; exit 1; }
  export TOVRIN_TEST_PG_URL="postgresql:///postgres?host=$pgroot&user=postgres"
fi

export TOVRIN_TEST_ENV=1
"${sound[@]}" "$@"
