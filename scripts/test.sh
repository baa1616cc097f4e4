#!/usr/bin/env bash
# Checks the formatting and lints the scripts, builds Quillmere and runs every
# test: unit, process, window and page tests,
# then each fuzz target for a few seconds, the threaded tests under
# ThreadSanitizer, and the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer. Installs what is missing first. Ends with the
# wall and CPU seconds of each step.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
tick_hz=$(getconf CLK_TCK)
times_file=$(mktemp)
show_times() {
  echo "== Times"
  cat "$times_file"
  rm -f "$times_file"
}
trap show_times EXIT

# Sets `ticks` to the CPU time (user and system, in clock ticks) of the
# processes that this shell has started and that have ended.
children_ticks() {
  local stat
  read -r stat <"/proc/$BASHPID/stat"
  stat=${stat##*) }
  local -a fields
  read -ra fields <<<"$stat"
  ticks=$((fields[13] + fields[14]))
}

# timed NAME COMMAND...: runs COMMAND and notes its wall and CPU seconds.
timed() {
  local name=$1 start=${EPOCHREALTIME/./} before status=0 ticks
  shift
  children_ticks
  before=$ticks
  "$@" || status=$?
  children_ticks
  local wall_ms=$(((${EPOCHREALTIME/./} - start) / 1000)) cpu_ms=$(((ticks - before) * 1000 / tick_hz))
  printf '%-44s %5d.%d s wall %5d.%d s CPU%s\n' "$name" $((wall_ms / 1000)) $((wall_ms % 1000 / 100)) \
    $((cpu_ms / 1000)) $((cpu_ms % 1000 / 100)) "$( ((status == 0)) || echo ", failed ($status)")" \
    >>"$times_file"
  return $status
}

timed "Setup" scripts/setup.sh

# The C++ formatting, the shell scripts and the page's JavaScript.
timed "Lint" scripts/lint.sh

# optimized LEVEL: the build type's flags for optimization LEVEL with line
# tables only, one CMake argument a line. Line tables are all the debug
# information a failure's report needs; the full tables take a third of the
# compile time.
optimized() {
  printf '%s\n' "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O$1 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O$1 -g1 -DNDEBUG"
}

echo "== Build"
build() {
  local -a flags
  mapfile -t flags < <(optimized 2)
  scripts/configure.sh build "${flags[@]}"
  cmake --build build -j "$jobs"
}
timed "Build" build

# The sanitizer builds compile while the tests run: page, window and process
# tests wait on a browser, a display or their children as much as they
# compute. They compile at a lower priority, so the tests keep the CPU they
# need, with line tables only: reports still name each frame's file and
# line.
# Warnings are the plain build's to check: instrumentation changes what the
# compiler's flow analysis warns about, so the sanitizer builds take them as
# warnings only.
sanitizer_flags=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  -DQUILLMERE_WINDOW=OFF -DQUILLMERE_BENCH=OFF -DQUILLMERE_WERROR=OFF)
sanitizer_builds() {
  local -a flags
  # One build for the fuzz targets and the unit tests under AddressSanitizer
  # and UndefinedBehaviorSanitizer, at -O1: the fuzzers and the tests that
  # race a swapping child run many rounds.
  mapfile -t flags < <(optimized 1)
  scripts/configure.sh build-asan -DQUILLMERE_SANITIZE=address,undefined -DQUILLMERE_FUZZ=ON \
    "${sanitizer_flags[@]}" "${flags[@]}"
  nice -n 10 cmake --build build-asan -j "$jobs" --target core_tests main_tests scheduler_tests json_fuzz glob_fuzz
  # The program starts no threads outside the window, which needs a display;
  # these are the removals that race another thread swapping folders for links.
  # Only the test program that holds them is built, without optimization: it
  # runs in seconds.
  mapfile -t flags < <(optimized 0)
  scripts/configure.sh build-tsan -DQUILLMERE_SANITIZE=thread "${sanitizer_flags[@]}" "${flags[@]}"
  nice -n 10 cmake --build build-tsan -j "$jobs" --target threaded_tests
}
sanitizer_log=$(mktemp)
timed "Sanitizer builds (during the tests)" sanitizer_builds >"$sanitizer_log" 2>&1 &
sanitizers=$!

echo "== Tests"
# Page tests wait on a browser and stress tests on their children as much
# as they compute, so a few more run at once than there are cores.
tests_status=0
timed "Tests" ctest --test-dir build --output-on-failure -j "$((jobs + 1))" || tests_status=$?

echo "== Sanitizer builds"
sanitizers_status=0
wait "$sanitizers" || sanitizers_status=$?
if ((sanitizers_status != 0)); then
  cat "$sanitizer_log"
else
  grep -E '^(-- Build files|\[[0-9]+/[0-9]+\] Linking)' "$sanitizer_log" || true
fi
rm -f "$sanitizer_log"
((tests_status == 0 && sanitizers_status == 0))

echo "== Fuzzing"
timed "Fuzzing" scripts/fuzz.sh "${QUILLMERE_FUZZ_SECONDS:-10}" build-asan

echo "== Threaded tests under ThreadSanitizer"
# Suites named Threaded* carry the label; finding none is a failure.
timed "Threaded tests under ThreadSanitizer" \
  ctest --test-dir build-tsan --output-on-failure -L threaded --no-tests=error

echo "== Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# A few of them wait on a child or a clock as much as they compute.
# The put back of a confirmation of 22,000 entries checks what the history
# keeps, not memory: it runs in the plain build, and would take more than
# half of this step here.
timed "Unit tests under ASan and UBSan" \
  ctest --test-dir build-asan --output-on-failure -j "$((jobs + 1))" -L 'unit|threaded' --no-tests=error \
  -E '^PutBackTest\.EveryItemOfALargeConfirmationGoesBack$'
