#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer included) and runs each for SECONDS (default 10).
# They are built in BUILD when given, a folder configured with clang and
# -DQUILLMERE_FUZZ=ON (scripts/test.sh passes the one of its unit tests under
# the same sanitizers), else in build-fuzz, configured here.
# Inputs that find new paths collect in fuzz/corpus-<name>/; a crashing input
# is saved in the build folder and fails the script.
#   scripts/fuzz.sh [SECONDS [BUILD]]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
build=${2:-build-fuzz}
targets=(json glob)

if [[ -z ${2:-} ]]; then
  scripts/configure.sh build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUILLMERE_FUZZ=ON \
    -DQUILLMERE_WINDOW=OFF -DQUILLMERE_TESTS=OFF -DQUILLMERE_BENCH=OFF -DQUILLMERE_WERROR=OFF
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

# The targets run side by side, each on a core of its own; each one's output
# is shown whole once all have ended.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
pids=()
for name in "${targets[@]}"; do
  mkdir -p "fuzz/corpus-$name"
  "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -dict="fuzz/$name.dict" -artifact_prefix="$build/${name}-" -print_final_stats=1 \
    "fuzz/corpus-$name" "fuzz/seeds/$name" >"$logs/$name" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  echo "== Fuzzing ${targets[$i]} for ${seconds}s: $( ((status == 0)) && echo passed || echo "failed ($status)")"
  cat "$logs/${targets[$i]}"
  ((status == 0)) || failed=1
done
exit "$failed"
