#!/usr/bin/env bash
# Builds Brenvik Translator and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
cat <<'MSG'
Built the speech engine (build/libvelmor.a), its tests, benchmarks and tools.
The desktop application is not built yet. What runs today:
  build/tools/make_checkpoint model.qelt        a synthetic real-size checkpoint
  build/tools/velmor_transcribe model.qelt a.wav  the engine's JSON for a 16 kHz WAV
  build/bench/bench_transcribe                   whole-engine benchmarks
MSG
