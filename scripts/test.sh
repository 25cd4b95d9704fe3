#!/usr/bin/env bash
# Builds and runs every test: the test suite, the same suite under ASan+UBSan, the
# threaded tests under TSan, and each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each phase prints its time as it ends, and the run its total.
phase=
phase_start=$SECONDS
end_phase() {
  [ -n "$phase" ] || return 0
  local t=$((SECONDS - phase_start))
  printf '== %s: %dm%02ds\n' "$phase" $((t / 60)) $((t % 60))
}
begin_phase() {
  end_phase
  phase=$1
  phase_start=$SECONDS
  echo "== $phase"
}
trap 'end_phase; t=$SECONDS; printf "== total: %dm%02ds\n" $((t / 60)) $((t % 60))' EXIT

begin_phase "set-up"
scripts/setup.sh

jobs=$(nproc)
# The loaders of outside bytes get a minute each; the kernel targets, which reach the
# same parsers first, get half.
fuzz_seconds=${FUZZ_SECONDS:-60}
# ccache makes a second run (or a developer's rebuild) cheap; a clean machine gains nothing.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

begin_phase "build and test (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 900

# Libraries that hold memory until exit, and uninstrumented ones whose synchronisation
# the race detector cannot see, are named in tests/sanitizer/.
lsan="suppressions=$PWD/tests/sanitizer/lsan.supp"

begin_phase "ASan + UBSan"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMOR_SANITIZE=address,undefined \
  -DVELMOR_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS="$lsan" \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 1800

begin_phase "TSan (threaded tests)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_SANITIZE=thread \
  -DVELMOR_BENCH=OFF "${launcher[@]}" >/dev/null
# Only the programs that hold threaded tests (the target lists them).
cmake --build build-tsan -j "$jobs" --target threaded_tests
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/sanitizer/tsan.supp" ctest --test-dir build-tsan -j "$jobs" --output-on-failure \
  --timeout 900 -R 'ComputePool|Threaded'

begin_phase "fuzz"
CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMOR_FUZZ=ON -DVELMOR_TESTS=OFF -DVELMOR_BENCH=OFF -DVELMOR_SANITIZE=address,undefined \
  >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_targets
rm -rf build-fuzz/corpus
build-fuzz/tests/fuzz/fuzz_seeds build-fuzz/corpus
for target in build-fuzz/tests/fuzz/fuzz_*; do
  name=$(basename "$target")
  [ "$name" = fuzz_seeds ] && continue
  mkdir -p "build-fuzz/corpus/$name" build-fuzz/artifacts
  seconds=$fuzz_seconds
  case "$name" in fuzz_load | fuzz_speech_load) ;; *) seconds=$(((fuzz_seconds + 1) / 2)) ;; esac
  echo "-- $name (${seconds}s)"
  LSAN_OPTIONS="$lsan" "$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/artifacts/ "build-fuzz/corpus/$name" 2>&1 | tail -n 12
done

end_phase
phase=
echo "== all tests passed"
