#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz (AddressSanitizer and
# UndefinedBehaviorSanitizer included) and runs each for SECONDS (default 10).
# Inputs that find new paths collect in fuzz/corpus-<name>/; a crashing input
# is saved under build-fuzz/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
targets=(json glob)

scripts/configure.sh build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUILLMERE_FUZZ=ON \
  -DQUILLMERE_WINDOW=OFF -DQUILLMERE_TESTS=OFF -DQUILLMERE_BENCH=OFF -DQUILLMERE_WERROR=OFF
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

for name in "${targets[@]}"; do
  echo "== Fuzzing $name for ${seconds}s"
  mkdir -p "fuzz/corpus-$name"
  "build-fuzz/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -dict="fuzz/$name.dict" -artifact_prefix="build-fuzz/${name}-" -print_final_stats=1 \
    "fuzz/corpus-$name" "fuzz/seeds/$name"
done
