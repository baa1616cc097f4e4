#!/usr/bin/env bash
# Builds Quillmere and opens its window. Installs what is missing first.
# Like any start of the window, this registers the background agent for this
# build's program; it says so, and how to remove it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build
cmake --build build -j "$(nproc)"
program=$PWD/build/quillmere
if [[ $(uname) == Linux ]]; then
  cat <<NOTE
Note: the window registers a background agent (the systemd user service
quillmere.service, or an autostart entry) that runs this build
($program) every half hour, also after the window closes. It does nothing
once the build is gone. To remove only the agent:
  systemctl --user disable --now quillmere.service
  rm "\${XDG_CONFIG_HOME:-\$HOME/.config}/systemd/user/quillmere.service"
To remove the agent and all of Quillmere's data (the state, the history, the logs):
  "$program" --forget
NOTE
fi
exec "$program" "$@"
