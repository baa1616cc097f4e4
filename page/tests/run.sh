#!/usr/bin/env bash
# Runs the page's browser tests: Debian's chromium through playwright-core,
# bridge calls answered by quillmere-bridge. Installs nothing: node_modules
# comes from `npm ci` here (scripts/setup.sh does it).
#   page/tests/run.sh [BRIDGE [FILE...]]
# BRIDGE: default $QUILLMERE_BRIDGE, else build/quillmere-bridge. FILEs: the
# test files to run (default: every *.test.js here), one after another.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bridge=${1:-${QUILLMERE_BRIDGE:-$here/../../build/quillmere-bridge}}
case $bridge in /*) ;; *) bridge=$PWD/$bridge ;; esac

if [[ ! -d $here/node_modules/playwright-core ]]; then
  echo "page/tests: node_modules is missing; run 'npm ci' in page/tests (scripts/setup.sh does)." >&2
  exit 1
fi
if [[ ! -x $bridge ]]; then
  echo "page/tests: no quillmere-bridge at $bridge; build it first." >&2
  exit 1
fi

files=()
for file in "${@:2}"; do
  case $file in /*) files+=("$file") ;; *) files+=("$PWD/$file") ;; esac
done
cd "$here"
((${#files[@]})) || files=(./*.test.js)
export QUILLMERE_BRIDGE=$bridge
exec node --test --test-concurrency=1 "${files[@]}"
