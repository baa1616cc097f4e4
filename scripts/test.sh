#!/usr/bin/env bash
# Builds Quillmere and runs every test: unit, process, window and page tests,
# then the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
# then each fuzz target for a few seconds. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=$(nproc)

echo "== Build"
cmake -S . -B build
cmake --build build -j "$jobs"

echo "== Tests"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DQUILLMERE_SANITIZE=address,undefined \
  -DQUILLMERE_WINDOW=OFF -DQUILLMERE_BENCH=OFF
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit

echo "== Fuzzing"
scripts/fuzz.sh "${QUILLMERE_FUZZ_SECONDS:-10}"
