#!/usr/bin/env bash
# Checks what needs no build: the C++ formatting against .clang-format, every
# shell script with shellcheck, and the page's JavaScript with ESLint
# (page/eslint.config.js; the tool comes from page/tests/node_modules).
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== Format"
git ls-files -z '*.cc' '*.h' '*.c' '*.mm' | xargs -0 clang-format --dry-run --Werror

echo "== Shell scripts"
# Every tracked file that starts as a shell script, whatever its name.
scripts=()
while IFS= read -r -d '' file; do
  if [[ $file == *.sh ]] || head -n1 "$file" | grep -qE '^#!.*\b(ba|da)?sh\b'; then
    scripts+=("$file")
  fi
done < <(git ls-files -z)
shellcheck "${scripts[@]}"
echo "${#scripts[@]} scripts checked"

echo "== JavaScript"
(cd page && tests/node_modules/.bin/eslint --max-warnings 0 .)
echo "page/js and page/tests checked"
