#!/usr/bin/env bash
# Builds Quillmere and opens its window. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build
cmake --build build -j "$(nproc)"
exec build/quillmere "$@"
