#!/usr/bin/env bash
# Starts the desktop the GUI and sound tests run against, once per ctest run: an X
# display (Xvfb) and a PulseAudio server with a null sink "vmic" and a virtual microphone
# "vmic_source" fed by that sink's monitor, made the default source. A test plays a WAV
# into "vmic" and a recorder captures it at real time. The monitor itself is not the
# default: a test that chooses it says so.
# Writes the environment the tests need to <rig dir>/env; tests/rig/stop.sh ends both.
set -euo pipefail
rig=$1
. "$(dirname "$0")/process.sh"
# A run repeated by ctest starts the rig again without stopping the last one.
"$(dirname "$0")/stop.sh" "$rig"
rm -rf "$rig"
mkdir -p "$rig/runtime"
chmod 700 "$rig/runtime"

# The server takes the first free display number itself and writes it down once it
# listens: two rigs started at once (two test runs on one machine) cannot both pick one
# number and end up sharing a server that either of them then stops.
# Without -noreset the server resets each time its last client leaves, as between two
# tests, and a program connecting during that reset fails to open the display.
# Detached with no tie to ctest's pipes, or ctest would wait for them to close.
# Sets `display`, or says in `why` what went wrong.
start_x() {
  : >"$rig/display"
  setsid Xvfb -displayfd 3 -noreset -screen 0 1440x900x24 -nolisten tcp </dev/null >"$rig/xvfb.log" 2>&1 3>"$rig/display" &
  local pid=$! line end=$((SECONDS + 10))
  echo "$pid" >"$rig/xvfb.pid"
  display=
  while [ "$SECONDS" -lt "$end" ]; do
    # The number is whole once its line has ended.
    if IFS= read -r line <"$rig/display" && [ -n "${line//[^0-9]/}" ]; then
      display=${line//[^0-9]/}
      # Its socket was made before the number was written: another X server, ending
      # there (another rig's, stopped without waiting), has taken it away.
      [ -S "/tmp/.X11-unix/X$display" ] && return 0
      why="display :$display has no socket /tmp/.X11-unix/X$display (an X server that was ending there removed it)"
      display=
      return 1
    fi
    if ended "$pid"; then
      why="Xvfb ended without a display: $(tail -n 3 "$rig/xvfb.log")"
      return 1
    fi
    sleep 0.05
  done
  # Now and then on a loaded machine a server takes half a minute to write its number:
  # another one is up sooner.
  why="Xvfb gave no display within 10 s: $(tail -n 3 "$rig/xvfb.log")"
  return 1
}

for attempt in 1 2 3; do
  start_x && break
  "$(dirname "$0")/stop.sh" "$rig"
  if [ "$attempt" = 3 ]; then
    echo "desktop rig: no X display after 3 tries; the last: $why" >&2
    exit 1
  fi
  echo "desktop rig: $why; starting another X server" >&2
done

export XDG_RUNTIME_DIR="$rig/runtime"
export HOME="$rig"
pulse_ok=0
if command -v pulseaudio >/dev/null; then
  setsid pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
    --load=module-native-protocol-unix --load="module-null-sink sink_name=vmic" \
    --load="module-remap-source master=vmic.monitor source_name=vmic_source source_properties=device.description=Virtual_microphone" \
    --log-target=file:"$rig/pulse.log" </dev/null >/dev/null 2>&1 &
  echo $! >"$rig/pulse.pid"
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && { pulse_ok=1; break; }; sleep 0.05; done
  if [ "$pulse_ok" = 1 ]; then
    pactl set-default-sink vmic >/dev/null
    pactl set-default-source vmic_source >/dev/null
  fi
fi

{
  echo "DISPLAY=:$display"
  echo "XDG_RUNTIME_DIR=$rig/runtime"
  if [ "$pulse_ok" = 1 ]; then echo "PULSE_SERVER=unix:$rig/runtime/pulse/native"; fi
} >"$rig/env"
echo "desktop rig: display :$display, sound server $([ "$pulse_ok" = 1 ] && echo up || echo missing)"
