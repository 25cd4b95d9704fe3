#!/usr/bin/env bash
# Ends what tests/rig/start.sh started, and returns once both servers are gone. An X
# server still ending removes its socket's file as it goes, and a new server given the
# same display number meanwhile would lose its own; a sound server still ending would
# remove the socket of the next one in the same runtime folder.
rig=$1

. "$(dirname "$0")/process.sh"

# Waits up to `seconds` for process `pid` to end.
wait_end() {
  local pid=$1 seconds=$2
  local end=$((SECONDS + seconds))
  while ! ended "$pid"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.05
  done
}

status=0
for name in pulse xvfb; do
  file="$rig/$name.pid"
  [ -f "$file" ] || continue
  pid=$(tr -dc 0-9 <"$file")
  # A stale file's number may belong to another program by now.
  case "$name" in pulse) program=pulseaudio ;; xvfb) program=Xvfb ;; esac
  if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$program" ]; then
    kill "$pid" 2>/dev/null || true
    if ! wait_end "$pid" 10; then
      echo "desktop rig: $program (process $pid) did not end within 10 s of SIGTERM; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
      if ! wait_end "$pid" 5; then
        echo "desktop rig: $program (process $pid) is still there 5 s after SIGKILL" >&2
        status=1
        continue
      fi
    fi
  fi
  rm -f "$file"
done
exit $status
