#!/usr/bin/env bash
# Runs the page's browser tests: Debian's chromium through playwright-core,
# bridge calls answered by quillmere-bridge. Installs nothing: node_modules
# comes from `npm ci` here (scripts/setup.sh does it).
#   page/tests/run.sh [BRIDGE [FILE...]]
# BRIDGE: default $QUILLMERE_BRIDGE, else build/quillmere-bridge. FILEs: the
# test files to run (default: every *.test.js here), one after another.
# With --window, the named test files run in the real window instead: the
# program PROGRAM (a development build) under a virtual X server.
#   page/tests/run.sh BRIDGE --window PROGRAM FILE.test.js...
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bridge=${1:-${QUILLMERE_BRIDGE:-$here/../../build/quillmere-bridge}}
case $bridge in /*) ;; *) bridge=$PWD/$bridge ;; esac
named=()
if [[ ${2:-} == --window ]]; then
  program=$3
  case $program in /*) ;; *) program=$PWD/$program ;; esac
  if [[ ! -x $program ]]; then
    echo "page/tests: no window program at $program; build it first." >&2
    exit 1
  fi
  export QUILLMERE_WINDOW=$program
  named=("${@:4}")
elif [[ $# -gt 1 ]]; then
  named=("${@:2}")
fi

if [[ ! -d $here/node_modules/playwright-core ]]; then
  echo "page/tests: node_modules is missing; run 'npm ci' in page/tests (scripts/setup.sh does)." >&2
  exit 1
fi
if [[ ! -x $bridge ]]; then
  echo "page/tests: no quillmere-bridge at $bridge; build it first." >&2
  exit 1
fi

# A file named by a relative path: from here, or else one of the test files.
files=()
for file in "${named[@]}"; do
  if [[ $file == /* ]]; then
    files+=("$file")
  elif [[ -e $file ]]; then
    files+=("$PWD/$file")
  else
    files+=("$here/$file")
  fi
done
cd "$here"
((${#files[@]})) || files=(./*.test.js)
export QUILLMERE_BRIDGE=$bridge
exec node --test --test-concurrency=1 "${files[@]}"
