#!/usr/bin/env bash
# Builds Brenvik Translator and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
cat <<'MSG'
Built the speech engine (build/libvelmor.a), its tests and benchmarks.
The desktop application is not built yet: there is nothing to start. Run the tests
with scripts/test.sh and the benchmarks from build/bench/.
MSG
