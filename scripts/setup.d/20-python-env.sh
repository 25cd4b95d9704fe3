#!/usr/bin/env bash
# The project's Python environment at .venv, made from Debian's python3: the embedded
# interpreter of the translation worker runs from it. The hash-checked wheels of the
# pinned requirements are kept in .deps/wheels, so an install (cmake --install, see
# cmake/install.cmake) makes the installed program's environment from them without a
# second download. Re-running is cheap: pip is asked only when the pinned requirements
# changed since the last run.
set -euo pipefail
cd "$(dirname "$0")/../.."

venv=.venv
wheels=.deps/wheels
requirements=scripts/requirements.txt
want=$(sha256sum "$requirements" | cut -d' ' -f1)

if [ "$(cat "$wheels/.requirements.sha256" 2>/dev/null)" != "$want" ]; then
  rm -rf "$wheels"
  mkdir -p "$wheels"
  /usr/bin/python3 -m pip download --quiet --disable-pip-version-check --no-input \
    --only-binary :all: --require-hashes -r "$requirements" -d "$wheels"
  echo "$want" >"$wheels/.requirements.sha256"
fi

# Made from Debian's interpreter, the one the application embeds; anything else is
# made again.
stamp=$venv/.requirements.sha256
if [ ! -x "$venv/bin/python" ] || ! grep -qx 'home = /usr/bin' "$venv/pyvenv.cfg" 2>/dev/null ||
  ! "$venv/bin/python" -c 'import sys; sys.exit(sys.prefix == sys.base_prefix)'; then
  rm -rf "$venv"
  /usr/bin/python3 -m venv "$venv"
fi
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ] || ! "$venv/bin/python" -c 'import ctranslate2' 2>/dev/null; then
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-input \
    --no-index --find-links "$wheels" --only-binary :all: --require-hashes -r "$requirements"
  echo "$want" >"$stamp"
fi
