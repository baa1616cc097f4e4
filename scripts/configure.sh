#!/usr/bin/env bash
# Configures build folder DIR for Ninja with warnings as errors, starting it
# afresh when an earlier configure chose another generator.
#   scripts/configure.sh DIR [CMAKE-ARGUMENTS...]
set -euo pipefail
cd "$(dirname "$0")/.."

dir=$1
shift
if [[ -f $dir/CMakeCache.txt ]] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt"; then
  echo "$dir was configured for another generator: starting it afresh"
  rm -rf "$dir"
fi
# CMake cannot change the compiler of a configured folder in one go either.
for arg in "$@"; do
  [[ $arg == -DCMAKE_CXX_COMPILER=* && -f $dir/CMakeCache.txt ]] || continue
  wanted=$(command -v "${arg#*=}" || true)
  cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")
  cached=$(command -v "$cached" || true)
  if [[ -z $wanted || -z $cached || $(realpath "$wanted") != "$(realpath "$cached")" ]]; then
    echo "$dir was configured for another compiler: starting it afresh"
    rm -rf "$dir"
  fi
done
cmake -S . -B "$dir" -G Ninja -DQUILLMERE_WERROR=ON "$@"
