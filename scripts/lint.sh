#!/usr/bin/env bash
# Checks what needs no build: the C++ formatting against .clang-format, every
# shell script with shellcheck, and the page's JavaScript with ESLint
# (page/eslint.config.js; the tool comes from page/tests/node_modules).
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== Format"
git ls-files -z '*.cc' '*.h' '*.c' '*.mm' | xargs -0 clang-format --dry-run --Werror

echo "== Layers of core"
# Each folder of core/ includes its own headers and those of the layers below
# it (docs/design.md, "The layers of core"); tests may also use core/testing/.
declare -A below=([base]="" [fs]="base" [store]="fs base" [rules]="fs base"
  [gate]="rules store fs base" [testing]="gate rules store fs base")
misplaced=0
while IFS= read -r -d '' file; do
  layer=${file#core/}
  layer=${layer%%/*}
  if [[ ! -v below[$layer] ]]; then
    echo "$file is in no layer of core"
    misplaced=1
    continue
  fi
  allowed=" $layer ${below[$layer]} "
  [[ $file == *_test.cc ]] && allowed+="testing "
  while IFS= read -r used; do
    if [[ $allowed != *" $used "* ]]; then
      echo "$file includes core/$used/, which core/$layer/ may not use"
      misplaced=1
    fi
  done < <(sed -nE 's|^#include "core/([a-z_]+)/.*|\1|p' "$file" | sort -u)
done < <(git ls-files -z 'core/*.cc' 'core/*.h' 'core/*.mm')
((misplaced == 0))
echo "the layers hold"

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
