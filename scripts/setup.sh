#!/usr/bin/env bash
# Installs what building, running and testing Quillmere needs on Debian 12,
# skipping what is already there. Safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang clang-format libclang-rt-14-dev make pkg-config shellcheck
  libicu-dev libgtest-dev libgmock-dev
  libwxgtk3.2-dev libwxgtk-webview3.2-dev
  xvfb xauth xdotool x11-utils imagemagick
  faketime chromium python3
  # The Linux installation and package, checked with the real tools
  # (systemd for systemd-analyze; libglib2.0-bin for gio; dpkg-dev for
  # dpkg-shlibdeps and dpkg-buildflags; appstream for appstreamcli, which
  # checks the metadata for software centres).
  lintian desktop-file-utils systemd libglib2.0-bin dpkg-dev appstream
  # Desktop notifications through GIO (its headers), and the tests' own
  # session bus with a notification service written with Python's GIO.
  libglib2.0-dev dbus-daemon python3-gi
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js may come from Debian or from elsewhere; only its commands matter.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
fi

# The page tests' browser driver and the JavaScript linter.
here=$(cd "$(dirname "$0")/.." && pwd)
if [[ ! -d "$here/page/tests/node_modules/playwright-core" || ! -x "$here/page/tests/node_modules/.bin/eslint" ]]; then
  (cd "$here/page/tests" && npm ci --no-audit --no-fund)
fi
