#!/usr/bin/env bash
# Installs what is missing, builds Brenvik Translator and starts it on your display.
#
# Without a display (a headless machine, a container) it says so, starts the application
# under a virtual display, saves a screenshot of each window into build/ and stops.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build build -j "$(nproc)" --target brenvik-translator
app=build/shell/program/brenvik-translator

if [ -n "${DISPLAY:-}" ] && xset q >/dev/null 2>&1; then
  exec "$app"
fi

echo "No display is available: starting Brenvik Translator on a virtual display (Xvfb)"
echo "to take a screenshot of each window."
display=
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=$n; break; fi
done
[ -n "$display" ] || { echo "no free X display number" >&2; exit 1; }
Xvfb ":$display" -screen 0 1440x900x24 -nolisten tcp >build/xvfb.log 2>&1 &
xvfb_pid=$!
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.05; done
export DISPLAY=":$display"
"$app" &
app_pid=$!

window_id() { xwininfo -root -tree 2>/dev/null | grep -F "\"$1\":" | awk '{ print $1; exit }' || true; }
main=
for _ in $(seq 200); do
  main=$(window_id "Brenvik Translator")
  if [ -n "$main" ] && xwininfo -id "$main" 2>/dev/null | grep -q IsViewable; then break; fi
  sleep 0.05
done
[ -n "$main" ] || { echo "the main window did not appear" >&2; exit 1; }
sleep 2 # let the pages load and paint
import -window "$main" build/screenshot-main.png
echo "saved build/screenshot-main.png (the main window)"
widget=$(window_id "Dictation")
# The widget shows while a dictation runs: hold the dictation shortcut for the picture.
if [ -n "$widget" ] && command -v xdotool >/dev/null; then
  xdotool keydown alt+space 2>/dev/null || true
  for _ in $(seq 40); do
    if xwininfo -id "$widget" 2>/dev/null | grep -q IsViewable; then break; fi
    sleep 0.05
  done
  if xwininfo -id "$widget" 2>/dev/null | grep -q IsViewable; then
    sleep 1
    # A transparent window: cut its picture from the screen.
    geometry=$(xwininfo -id "$widget" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4}
      /Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h "+" x "+" y}')
    import -window root -crop "$geometry" +repage build/screenshot-widget.png &&
      echo "saved build/screenshot-widget.png (the dictation widget)"
  else
    echo "the dictation widget stays hidden until a dictation starts (Alt+Space)"
  fi
  xdotool keyup alt+space 2>/dev/null || true
fi
import -window root build/screenshot-desktop.png
echo "saved build/screenshot-desktop.png (the whole virtual display)"
