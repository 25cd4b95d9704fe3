#!/usr/bin/env bash
# Ends what tests/rig/start.sh started.
rig=$1
for name in pulse xvfb; do
  if [ -f "$rig/$name.pid" ]; then
    kill "$(cat "$rig/$name.pid")" 2>/dev/null || true
    rm -f "$rig/$name.pid"
  fi
done
exit 0
