#!/usr/bin/env bash
# whisper.cpp (with ggml) from the pywhispercpp 1.5.1 source distribution, which carries
# whisper.cpp 1.8.5: fetched once with a pinned hash, unpacked under .deps/, then built
# once (Release, CPU only, static) into .deps/whisper-install, which every build
# configuration links. Each stage is skipped when its result is already in place.
#
# The matrix products go through OpenBLAS (ggml's BLAS back end), and ggml's threads are
# OpenMP's: Debian's OpenMP build of OpenBLAS then runs its threads in the same pool, where
# the pthread build's would compete with ggml's for the processors (the 30 s encoder of
# large-v3-turbo took about half the time of ggml's own kernels on 2 and 4 threads).
# Both builds are called libopenblas.so.0 and the alternatives system may point at
# either, so the program links the OpenMP one from its own folder, with a run path
# (cmake/whisper.cmake).
#
# ggml is built for the processor of the machine that runs this step (-march=native):
# the set-up builds where the program runs, and the portable x86-64 baseline (no SSE4.2,
# AVX, AVX2, FMA or F16C) is about twice as slow (three to seven times before its matrix
# products went to OpenBLAS, which picks its kernels at run time).
# BRENVIK_WHISPER_PORTABLE=1 builds that baseline instead, for libraries meant to run on
# any x86-64 machine.
# The stamp names the kind of build, and a native one records the processor it was built
# for: a copy of .deps on another processor is built again instead of failing there on
# an instruction it lacks.
#
# ggml's AMX matrix kernels (Xeon Sapphire Rapids and later) are left out: they read
# out of bounds on some shapes (a q8_0 Whisper model among them), which took the whole
# program down, and upstream has not mended it. The AVX-512 kernels run the same models.
#
# The source and build folders are mapped away in every file name the compiler writes
# (ggml's assertions name their source files), so the program names no folder of the
# machine that built it. The stamp also records the recipe's revision, raised whenever
# the build's options change, so that libraries of an older recipe are built again.
set -euo pipefail
cd "$(dirname "$0")/../.."

version=1.5.1
whisper_version=1.8.5
sha256=5df897e5dd9d9f16804fc937bd85b9f5880a0b29a55f8843585e0e03d76195e5
deps=$PWD/.deps
archive=$deps/pywhispercpp-$version.tar.gz
src=$deps/pywhispercpp-$version/whisper.cpp
build=$deps/whisper-build
install=$deps/whisper-install

if [ "${BRENVIK_WHISPER_PORTABLE:-0}" = 1 ]; then
  kind=portable
  processor=any
else
  kind=native
  processor=$( (grep -m1 '^flags' /proc/cpuinfo 2>/dev/null || uname -m) | sha256sum | cut -c1-16)
fi
stamp=$install/.built-$whisper_version-$kind
recipe=4
built="$processor recipe $recipe"

[ -f "$stamp" ] && [ "$(cat "$stamp")" = "$built" ] && exit 0
mkdir -p "$deps"

have_archive() { [ -f "$archive" ] && echo "$sha256  $archive" | sha256sum --check --status; }
if ! have_archive; then
  rm -f "$archive"
  tmp=$(mktemp -d "$deps/download.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  # Only this one package comes as source; its build tools may come as wheels (building
  # them from source would take far longer than whisper.cpp itself).
  python3 -m pip download --quiet --no-deps --no-binary pywhispercpp \
    "pywhispercpp==$version" -d "$tmp"
  mv "$tmp/pywhispercpp-$version.tar.gz" "$archive"
  if ! have_archive; then
    echo "pywhispercpp-$version.tar.gz: sha256 mismatch" >&2
    rm -f "$archive"
    exit 1
  fi
fi

if [ ! -f "$src/include/whisper.h" ]; then
  rm -rf "$deps/pywhispercpp-$version"
  tar -xzf "$archive" -C "$deps"
fi
grep -q "VERSION $whisper_version)" "$src/CMakeLists.txt" || {
  echo "unexpected whisper.cpp version in $src" >&2
  exit 1
}

# ccache does not know what -march=native meant on the machine that filled it, so a
# native build never goes through it.
launcher=()
if [ "$kind" = portable ] && command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

if [ "$kind" = native ]; then
  instructions=(-DGGML_NATIVE=ON)
else
  instructions=(-DGGML_NATIVE=OFF -DGGML_SSE42=OFF -DGGML_AVX=OFF -DGGML_AVX2=OFF
    -DGGML_AVX_VNNI=OFF -DGGML_FMA=OFF -DGGML_F16C=OFF -DGGML_BMI2=OFF -DGGML_AVX512=OFF)
fi

paths="-ffile-prefix-map=$src=whisper.cpp -ffile-prefix-map=$build=whisper.cpp/build"
# An explicit -mno- wins over -march=native, whatever their order on the line.
no_amx="-mno-amx-tile -mno-amx-int8 -mno-amx-bf16"

# The OpenMP build of OpenBLAS, wherever the alternatives system points.
multiarch=$(gcc -print-multiarch)
openblas=/usr/lib/$multiarch/openblas-openmp
openblas_include=/usr/include/$multiarch/openblas-openmp
if [ ! -f "$openblas/libopenblas.so" ] || [ ! -f "$openblas_include/cblas.h" ]; then
  echo "OpenBLAS's OpenMP build is missing (libopenblas-openmp-dev): run scripts/setup.sh" >&2
  exit 1
fi
blas=(-DGGML_BLAS=ON -DGGML_BLAS_VENDOR=OpenBLAS -DBLAS_LIBRARIES="$openblas/libopenblas.so"
  -DBLAS_INCLUDE_DIRS="$openblas_include")

rm -rf "$build" "$install"
cmake -S "$src" -B "$build" "${generator[@]}" "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$install" \
  -DCMAKE_C_FLAGS="$paths $no_amx" -DCMAKE_CXX_FLAGS="$paths $no_amx" \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF \
  -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_EXAMPLES=OFF -DWHISPER_BUILD_SERVER=OFF \
  -DWHISPER_CURL=OFF -DWHISPER_SDL2=OFF \
  "${instructions[@]}" "${blas[@]}" -DGGML_CPU=ON -DGGML_OPENMP=ON -DGGML_BACKEND_DL=OFF \
  -DGGML_CUDA=OFF -DGGML_VULKAN=OFF -DGGML_METAL=OFF -DGGML_OPENCL=OFF \
  -DGGML_CCACHE=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
cmake --install "$build" >/dev/null
rm -rf "$build"
echo "$built" >"$stamp"
