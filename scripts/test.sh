#!/usr/bin/env bash
# Checks the formatting and lints the scripts, builds Quillmere and runs every
# test: unit, process, window and page tests,
# then each fuzz target for a few seconds, the threaded tests under
# ThreadSanitizer, and the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=$(nproc)

# The C++ formatting, the shell scripts and the page's JavaScript.
scripts/lint.sh

echo "== Build"
scripts/configure.sh build
cmake --build build -j "$jobs"

echo "== Tests"
# Page tests wait on a browser and stress tests on their children as much
# as they compute, so a few more run at once than there are cores.
ctest --test-dir build --output-on-failure -j "$((jobs + 1))"

echo "== Fuzzing"
scripts/fuzz.sh "${QUILLMERE_FUZZ_SECONDS:-10}"

echo "== Threaded tests under ThreadSanitizer"
# The program starts no threads outside the window, which needs a display;
# these are the removals that race another thread swapping folders for links.
# Only the test program that holds them is built.
# Warnings are the plain build's to check: instrumentation changes what the
# compiler's flow analysis warns about, so the sanitizer builds take them as
# warnings only.
scripts/configure.sh build-tsan -DQUILLMERE_SANITIZE=thread -DQUILLMERE_WINDOW=OFF -DQUILLMERE_BENCH=OFF \
  -DQUILLMERE_WERROR=OFF
cmake --build build-tsan -j "$jobs" --target threaded_tests
# Suites named Threaded* carry the label; finding none is a failure.
ctest --test-dir build-tsan --output-on-failure -L threaded --no-tests=error

echo "== Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/configure.sh build-asan -DQUILLMERE_SANITIZE=address,undefined \
  -DQUILLMERE_WINDOW=OFF -DQUILLMERE_BENCH=OFF -DQUILLMERE_WERROR=OFF
cmake --build build-asan -j "$jobs" --target core_tests main_tests scheduler_tests
ctest --test-dir build-asan --output-on-failure -j "$jobs" -L 'unit|threaded' --no-tests=error
