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

# One clang build serves the sanitizer run of the whole suite and the fuzz targets: the
# same sanitizers, with the fuzzer's coverage instrumentation (which only the fuzz
# targets read) on every target.
begin_phase "ASan + UBSan"
CC=clang-19 CXX=clang++-19 cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMOR_SANITIZE=address,undefined -DVELMOR_FUZZ=ON -DVELMOR_BENCH=OFF "${launcher[@]}" \
  >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS="$lsan" \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 1800

begin_phase "TSan (threaded tests)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_SANITIZE=thread \
  -DVELMOR_BENCH=OFF "${launcher[@]}" >/dev/null
# Only the programs that hold threaded tests (the target lists them; the pattern is
# BRENVIK_THREADED_TESTS of cmake/brenvik.cmake).
cmake --build build-tsan -j "$jobs" --target threaded_tests
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/sanitizer/tsan.supp" ctest --test-dir build-tsan -j "$jobs" --output-on-failure \
  --timeout 900 -R 'ComputePool|Threaded'

# Each target gets the same time as before; they run side by side, one per processor.
begin_phase "fuzz"
fuzz=build-asan/fuzz
rm -rf "$fuzz"
mkdir -p "$fuzz/artifacts"
build-asan/tests/fuzz/fuzz_seeds "$fuzz/corpus"
fuzz_target() {
  local name=$1 seconds=$2 rc=0
  mkdir -p "$fuzz/corpus/$name"
  LSAN_OPTIONS="$lsan" "build-asan/tests/fuzz/$name" -max_total_time="$seconds" -timeout=20 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$fuzz/artifacts/" \
    "$fuzz/corpus/$name" >"$fuzz/$name.log" 2>&1 || rc=$?
  printf -- '-- %s (%ss)%s\n%s\n' "$name" "$seconds" "$( ((rc)) && echo ": FAILED")" "$(tail -n 12 "$fuzz/$name.log")"
  return "$rc"
}
export -f fuzz_target
export fuzz lsan
for target in build-asan/tests/fuzz/fuzz_*; do
  name=$(basename "$target")
  [ "$name" = fuzz_seeds ] && continue
  seconds=$fuzz_seconds
  case "$name" in fuzz_load | fuzz_speech_load) ;; *) seconds=$(((fuzz_seconds + 1) / 2)) ;; esac
  echo "$name $seconds"
done | xargs -P "$jobs" -n 2 bash -c 'fuzz_target "$@"' _

end_phase
phase=
echo "== all tests passed"
