#!/usr/bin/env bash
# Installs Brenvik Translator for the current user (into ~/.local unless --prefix says
# otherwise): installs what is missing, builds the program and runs `cmake --install`,
# which puts the program, its Python environment, the desktop entry, the icons and the
# licences of the code it carries under the prefix. `--remove` takes them away again.
#
#   scripts/install.sh [--prefix DIR]
#   scripts/install.sh --remove [--prefix DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

prefix="$HOME/.local"
remove=0
while (($#)); do
  case "$1" in
    --prefix) [ $# -ge 2 ] || { echo "--prefix needs a folder" >&2; exit 2; }; prefix=$2; shift 2 ;;
    --prefix=*) prefix=${1#--prefix=}; shift ;;
    --remove) remove=1; shift ;;
    -h | --help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ -n "$prefix" ] || { echo "--prefix needs a folder" >&2; exit 2; }
prefix=$(realpath -m -- "$prefix")

id=com.qartex.brenviktranslator
if [ "$remove" = 1 ]; then
  # Exactly what the install puts in place; a folder goes too when that leaves it empty,
  # up to but never including the prefix itself.
  prune() {
    local dir=$1
    while [ "${dir#"$prefix"/}" != "$dir" ] && rmdir -- "$dir" 2>/dev/null; do dir=$(dirname -- "$dir"); done
  }
  rm -f -- "$prefix/bin/brenvik-translator" "$prefix/share/applications/$id.desktop"
  rm -rf -- "$prefix/lib/brenvik-translator"
  prune "$prefix/bin"
  prune "$prefix/lib"
  prune "$prefix/share/applications"
  for folder in 32x32 128x128 128x128@2 256x256; do
    rm -f -- "$prefix/share/icons/hicolor/$folder/apps/$id.png"
    prune "$prefix/share/icons/hicolor/$folder/apps"
  done
  for licence in whisper.cpp-LICENSE ggml-LICENSE nlohmann-json-copyright pybind11-copyright; do
    rm -f -- "$prefix/share/doc/brenvik-translator/$licence"
  done
  prune "$prefix/share/doc/brenvik-translator"
  echo "Removed Brenvik Translator from $prefix"
  exit 0
fi

scripts/setup.sh
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build build -j "$(nproc)" --target brenvik-translator
cmake --install build --prefix "$prefix" --component app --strip
echo "Installed Brenvik Translator into $prefix: start it from the menu or with $prefix/bin/brenvik-translator"
