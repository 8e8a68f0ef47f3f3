#!/usr/bin/env bash
# Runs a command against a private PipeWire sound server (pipewire, wireplumber and its PulseAudio
# server pipewire-pulse, with a D-Bus session bus of their own), set up like the PulseAudio daemon
# of scripts/test-env.sh: a null sink "tovrin_test_sink" as default sink and a virtual microphone
# "tovrin_test_mic" (a null sink's monitor remapped as a source) as default source. PULSE_SERVER
# points the command at it, and TOVRIN_TEST_SOUND_SERVER=pipewire makes the tests' private daemons
# PipeWire too. Everything is torn down when the command ends; the daemons also die with this
# script when it is killed.
#   --bare  no devices and no command: runs until the daemons end or the script is killed (the
#           tests' private daemons, which set up their own devices)
# TOVRIN_PIPEWIRE_ROOT names the folder to keep the daemons' files in (default: a new one).
set -euo pipefail

bare=0
if [ "${1:-}" = "--bare" ]; then bare=1; shift; fi
own_root=0
root=${TOVRIN_PIPEWIRE_ROOT:-}
if [ -z "$root" ]; then root=$(mktemp -d /tmp/tovrin-pipewire.XXXXXX); own_root=1; fi
run="$root/run"
rm -rf "$run" # a restart finds no stale sockets or pid files of the daemons before
mkdir -p "$run" "$root/config" "$root/state"
chmod 700 "$run"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "$own_root" = 1 ]; then rm -rf "$root"; fi
}
trap cleanup EXIT

# The daemons' environment only: the command keeps its own runtime folder and bus.
daemon_env=(setpriv --pdeathsig KILL env -u PULSE_SERVER -u DISPLAY XDG_RUNTIME_DIR="$run" PIPEWIRE_RUNTIME_DIR="$run"
            XDG_CONFIG_HOME="$root/config" XDG_STATE_HOME="$root/state" PULSE_RUNTIME_PATH="$run/pulse")
rm -f "$root/bus" "$root/bus.address"
setpriv --pdeathsig KILL dbus-daemon --session --nofork --print-address=3 --address="unix:path=$root/bus" \
  3>"$root/bus.address" &
pids+=("$!")
for _ in $(seq 100); do [ -s "$root/bus.address" ] && break; sleep 0.02; done
daemon_env+=(DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$root/bus.address")")

"${daemon_env[@]}" pipewire >"$root/pipewire.log" 2>&1 &
pipewire=$!
pids+=("$pipewire")
for _ in $(seq 50); do [ -S "$run/pipewire-0" ] && break; sleep 0.05; done
"${daemon_env[@]}" wireplumber >"$root/wireplumber.log" 2>&1 &
pids+=("$!")
"${daemon_env[@]}" pipewire-pulse >"$root/pipewire-pulse.log" 2>&1 &
pids+=("$!")

export PULSE_SERVER="unix:$run/pulse/native" TOVRIN_TEST_SOUND_SERVER=pipewire
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
pactl info >/dev/null || { cat "$root"/*.log >&2; exit 1; }
if [ "$bare" = 1 ]; then
  wait "$pipewire"
  exit
fi
pactl load-module module-null-sink sink_name=tovrin_test_sink sink_properties=device.description=TovrinTestSink >/dev/null
pactl load-module module-null-sink sink_name=tovrin_mic_feed sink_properties=device.description=TovrinMicFeed >/dev/null
pactl load-module module-remap-source source_name=tovrin_test_mic master=tovrin_mic_feed.monitor \
  source_properties=device.description=TovrinTestMic >/dev/null
# The session manager takes a moment to see new devices before it accepts them as defaults.
for _ in $(seq 100); do
  pactl set-default-sink tovrin_test_sink 2>/dev/null && pactl set-default-source tovrin_test_mic 2>/dev/null &&
    pactl info | grep -q "Default Source: tovrin_test_mic" && break
  sleep 0.05
done
pactl info | grep -q "Default Sink: tovrin_test_sink"

"$@"
