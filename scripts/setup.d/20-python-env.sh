#!/usr/bin/env bash
# The project's Python environment at .venv, made from Debian's python3: the embedded
# interpreter of the translation worker runs from it. Re-running is cheap: pip is asked
# only when the pinned requirements changed since the last install.
set -euo pipefail
cd "$(dirname "$0")/../.."

venv=.venv
requirements=scripts/requirements.txt
stamp=$venv/.requirements.sha256

# Made from Debian's interpreter, the one the application embeds; anything else is
# made again.
if [ ! -x "$venv/bin/python" ] || ! grep -qx 'home = /usr/bin' "$venv/pyvenv.cfg" 2>/dev/null ||
  ! "$venv/bin/python" -c 'import sys; sys.exit(sys.prefix == sys.base_prefix)'; then
  rm -rf "$venv"
  /usr/bin/python3 -m venv "$venv"
fi

want=$(sha256sum "$requirements" | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ] || ! "$venv/bin/python" -c 'import ctranslate2' 2>/dev/null; then
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-input \
    --only-binary :all: --require-hashes -r "$requirements"
  echo "$want" >"$stamp"
fi
