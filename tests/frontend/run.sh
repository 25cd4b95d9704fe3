#!/bin/sh
# Logic tests of the web pages on Node's built-in test runner: no packages, no network.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
node=$(command -v node || command -v nodejs || true)
if [ -z "$node" ]; then
  echo "the front-end tests need Node.js 18 or later (Debian package nodejs)" >&2
  exit 1
fi
exec "$node" --test "$here"/*.test.mjs
