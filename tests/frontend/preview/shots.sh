#!/bin/sh
# Screenshots of both pages in WebKitGTK under Xvfb, over the stand-in bridge, into the
# given folder (PNG). Needs xvfb-run, xdotool, imagemagick's import and Debian's
# python3-gi with gir1.2-webkit2-4.1 and gir1.2-soup-3.0. Not part of the test suite:
# the real window tests drive the application's own shell.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: shots.sh <out dir>}
mkdir -p "$out"
run() { xvfb-run -a -s "-screen 0 1440x900x24" /usr/bin/python3 "$here/preview.py" "$@"; }
run index.html 620 680 "$here/scenarios/main-record-languages-dialogs.txt" "$out"
run index.html 620 680 "$here/scenarios/main-failures-file-swap.txt" "$out"
run index.html 620 680 "$here/scenarios/main-keys-pointer.txt" "$out"
run widget.html 440 84 "$here/scenarios/widget-phases.txt" "$out"
PATCH='window.__fake.state.status.brenvik_installed=false; window.__fake.state.status.brenvik_ready=false;' \
  run index.html 620 680 "$here/scenarios/setup-first-start.txt" "$out"
mkdir -p "$out/dark-small"
GTK_THEME=Adwaita:dark run index.html 480 560 "$here/scenarios/main-record-languages-dialogs.txt" "$out/dark-small"
