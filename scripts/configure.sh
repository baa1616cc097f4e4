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
cmake -S . -B "$dir" -G Ninja -DQUILLMERE_WERROR=ON "$@"
