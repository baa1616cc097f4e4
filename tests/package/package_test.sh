#!/usr/bin/env bash
# The conditions given to wait_for are evaluated at each try, so they are
# quoted whole (SC2016); the page's files are prefixed a line at a time with
# sed (SC2001); tr makes a unit name of a folder name, ASCII on purpose (SC2018).
# shellcheck disable=SC2001,SC2016,SC2018
# Quillmere installed as a Linux desktop program, checked with the real tools
# and nothing installed into the system: everything goes to a temporary
# folder, HOME and the XDG base directories included, with the stand-in for
# systemctl first on PATH.
#   install   - `cmake --install` into two prefixes (one with a blank, "%" and
#               "$" in its path) places the program, its page, the menu entry,
#               the icon and its PNGs, the metadata, the unit, the manual page
#               and the documents, and nothing else; desktop-file-validate
#               accepts the menu entry, `systemd-analyze verify` the unit;
#   command   - --help, --version (the project's version, as in the package,
#               its changelog and the manual page) and an unknown option
#               answer without writing anything into the home folder;
#   service   - the installed program, started without a display, writes the
#               service unit, which `systemd-analyze verify` accepts (so the
#               program's path reads back exactly: it must exist); its
#               condition holds while the program is there and fails once it
#               is gone (the unit then does nothing, and never fails);
#   autostart - where no user service manager answers, the program writes the
#               autostart entry (desktop-file-validate accepts it) and starts
#               the agent itself; a second start leaves the running agent
#               alone; the entry started as a session starts it (gio launch)
#               starts the agent with its output in the logs, which it opens
#               itself, private;
#   package   - `cpack -G DEB` makes a package whose contents (dpkg-deb
#               --contents) are the same files under /usr, owned by root,
#               whose menu entry desktop-file-validate accepts, whose metadata
#               `appstreamcli validate` accepts, whose copyright is the MIT
#               (Expat) license, and on which lintian reports no error and no
#               missing hardening.
# Prints how long each tool took.
# Usage: package_test.sh BUILD STANDINS_DIR
set -uo pipefail

build=$(realpath "$1")
standins=$(realpath "$2")

# shellcheck source=tests/process_util.sh
source "$(dirname "$0")/../process_util.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-package-XXXXXX")
agents=()
cleanup() {
  # Only the agents this test started, by the ids they wrote.
  stop_processes "${agents[@]}"
  rm -rf "$tmp"
}
trap cleanup EXIT

for tool in desktop-file-validate systemd-analyze lintian dpkg-deb cpack gio appstreamcli; do
  command -v "$tool" >/dev/null || {
    echo "FAIL: $tool is missing (scripts/setup.sh installs it)"
    exit 1
  }
done

# timed LABEL COMMAND...: runs COMMAND, prints how long it took, keeps its status.
timed() {
  local label=$1 start ms status
  shift
  start=$(date +%s%N)
  "$@"
  status=$?
  ms=$((($(date +%s%N) - start) / 1000000))
  printf 'time: %-40s %3d.%03d s\n' "$label" $((ms / 1000)) $((ms % 1000)) >&3
  return $status
}
exec 3>&1

# The files below $1, one relative path a line, sorted.
files_below() { (cd "$1" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort); }

page_files=$(cd "$build" && find index.html app.css quillmere.svg js -type f | LC_ALL=C sort)
icon_sizes=(16 22 24 32 48 64 128 256)
expected_files() {
  local prefix=$1 size
  {
    echo "${prefix}bin/quillmere"
    echo "${prefix}lib/systemd/user/quillmere.service"
    echo "${prefix}share/applications/quillmere.desktop"
    echo "${prefix}share/doc/quillmere/changelog.gz"
    echo "${prefix}share/doc/quillmere/copyright"
    echo "${prefix}share/icons/hicolor/scalable/apps/quillmere.svg"
    for size in "${icon_sizes[@]}"; do
      echo "${prefix}share/icons/hicolor/${size}x${size}/apps/quillmere.png"
    done
    echo "${prefix}share/man/man1/quillmere.1.gz"
    echo "${prefix}share/metainfo/com.user.quillmere.metainfo.xml"
    sed "s|^|${prefix}share/quillmere/|" <<<"$page_files"
  } | LC_ALL=C sort
}

# The icons below $1 (a share folder): PNGs of their sizes.
check_icons() {
  local size png
  for size in "${icon_sizes[@]}"; do
    png=$1/icons/hicolor/${size}x${size}/apps/quillmere.png
    [[ $(file -b "$png") == "PNG image data, $size x $size, 8-bit/color RGBA, non-interlaced" ]] ||
      fail "$2" "icon $png: $(file -b "$png")"
  done
}

# The ConditionFileIsExecutable= line of the unit at $1, as systemd-analyze
# condition takes it.
condition_of() { grep '^ConditionFileIsExecutable=' "$1"; }

# The Exec value of a desktop entry at $1.
exec_of() { sed -n 's/^Exec=//p' "$1"; }

# --- install -------------------------------------------------------------------
plain=$tmp/prefix
odd="$tmp/odd prefix 100% \$x"
for prefix in "$plain" "$odd"; do
  timed "cmake --install" cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
    fail install "cmake --install --prefix $prefix: $(cat "$tmp/install.log")"
  [[ $(files_below "$prefix") == "$(expected_files "")" ]] ||
    fail install "files below $prefix:
$(diff <(files_below "$prefix") <(expected_files "") | head -20)"
  [[ -x $prefix/bin/quillmere ]] || fail install "the program is not executable"
  entry=$prefix/share/applications/quillmere.desktop
  timed "desktop-file-validate (menu entry)" desktop-file-validate "$entry" >"$tmp/validate.log" 2>&1 ||
    fail install "desktop-file-validate $entry: $(cat "$tmp/validate.log")"
  check_icons "$prefix/share" install
  packaged_unit=$prefix/lib/systemd/user/quillmere.service
  # The unit's Documentation= names the manual page: found where it was installed.
  MANPATH=$prefix/share/man timed "systemd-analyze verify (installed unit)" systemd-analyze verify "$packaged_unit" \
    >"$tmp/verify.log" 2>&1 || fail install "systemd-analyze verify: $(cat "$tmp/verify.log")"
  [[ ! -s $tmp/verify.log ]] || fail install "systemd-analyze verify said: $(cat "$tmp/verify.log")"
  systemd-analyze condition "$(condition_of "$packaged_unit")" >/dev/null 2>&1 ||
    fail install "the installed unit's condition fails: $(condition_of "$packaged_unit")"
done
grep -qx 'ConditionFileIsExecutable=/tmp/.*/odd prefix 100%% \$x/bin/quillmere' \
  "$odd/lib/systemd/user/quillmere.service" ||
  fail install "condition in the odd prefix: $(condition_of "$odd/lib/systemd/user/quillmere.service")"
[[ $(exec_of "$plain/share/applications/quillmere.desktop") == "\"$plain/bin/quillmere\"" ]] ||
  fail install "Exec of the menu entry: $(exec_of "$plain/share/applications/quillmere.desktop")"
[[ $(exec_of "$odd/share/applications/quillmere.desktop") == \
  "\"$tmp/odd prefix 100%% \\\\\$x/bin/quillmere\"" ]] ||
  fail install "Exec of the menu entry in the odd prefix: $(exec_of "$odd/share/applications/quillmere.desktop")"

# A world of its own for each start of the program: HOME and the XDG base
# directories in `tmp/$1`, the stand-ins first on PATH, no display.
world() {
  local home=$tmp/$1/home
  mkdir -p "$home"
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
    HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" \
    XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" PATH="$standins:$PATH" QUILLMERE_STANDIN_LOG="$tmp/$1/calls" \
    "${@:2}"
}

# --- command -----------------------------------------------------------------
version=$(sed -n 's/^project(Quillmere VERSION \([0-9.]*\) .*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")
status=0
world command timeout 60 "$plain/bin/quillmere" --version >"$tmp/version.out" 2>&1 || status=$?
[[ $status == 0 && $(cat "$tmp/version.out") == "quillmere $version" ]] ||
  fail command "--version ($status): $(cat "$tmp/version.out")"
[[ $(zcat "$plain/share/doc/quillmere/changelog.gz" | head -n1) == "quillmere ($version) unstable; urgency=medium" ]] ||
  fail command "changelog: $(zcat "$plain/share/doc/quillmere/changelog.gz" | head -n1)"
zcat "$plain/share/man/man1/quillmere.1.gz" | grep -q "^\.TH QUILLMERE 1 .* \"Quillmere $version\"" ||
  fail command "manual page: $(zcat "$plain/share/man/man1/quillmere.1.gz" | head -n1)"
status=0
world command timeout 60 "$plain/bin/quillmere" --help >"$tmp/help.out" 2>&1 || status=$?
if [[ $status != 0 ]] || ! grep -q -- '--forget' "$tmp/help.out"; then
  fail command "--help ($status): $(cat "$tmp/help.out")"
fi
status=0
world command timeout 60 "$plain/bin/quillmere" --nope >"$tmp/nope.out" 2>&1 || status=$?
if [[ $status != 2 ]] || ! grep -qx 'quillmere: unknown option: --nope' "$tmp/nope.out"; then
  fail command "unknown option ($status): $(cat "$tmp/nope.out")"
fi
[[ -z $(find "$tmp/command/home" -mindepth 1) && ! -e $tmp/command/calls ]] ||
  fail command "the command line touched: $(find "$tmp/command/home" -mindepth 1) $(cat "$tmp/command/calls" 2>/dev/null)"

# --- service -----------------------------------------------------------------
for prefix in "$plain" "$odd"; do
  name=service-$(basename "$prefix" | tr -c 'a-z' '-')
  # Without a display the window cannot open: the program ends with a
  # failure, after it has set up the agent.
  world "$name" timeout 60 "$prefix/bin/quillmere" >"$tmp/$name.log" 2>&1
  unit=$tmp/$name/home/.config/systemd/user/quillmere.service
  [[ -f $unit ]] || {
    fail service "no unit for $prefix: $(cat "$tmp/$name.log")"
    continue
  }
  grep -qx "Service unit written to $unit" "$tmp/$name.log" || fail service "output: $(cat "$tmp/$name.log")"
  # Offline: the unit read as a file; only its syntax and its program are checked.
  MANPATH=$prefix/share/man timed "systemd-analyze verify (unit)" systemd-analyze verify "$unit" >"$tmp/verify.log" 2>&1 ||
    fail service "systemd-analyze verify for $prefix: $(cat "$tmp/verify.log")"
  [[ ! -s $tmp/verify.log ]] || fail service "systemd-analyze verify said: $(cat "$tmp/verify.log")"
  [[ $(stat -c %a "$unit") == 600 ]] || fail service "unit mode: $(stat -c %a "$unit")"
done
# Once the program is gone, the unit's condition fails: systemd skips it at
# login, neither starting nor failing it.
unit=$tmp/service-$(basename "$odd" | tr -c 'a-z' '-')/home/.config/systemd/user/quillmere.service
timed "systemd-analyze condition" systemd-analyze condition "$(condition_of "$unit")" >/dev/null 2>&1 ||
  fail service "the condition fails with the program there: $(condition_of "$unit")"
mv "$odd/bin/quillmere" "$odd/bin/quillmere.away"
systemd-analyze condition "$(condition_of "$unit")" >/dev/null 2>&1 &&
  fail service "the condition holds with the program gone: $(condition_of "$unit")"
mv "$odd/bin/quillmere.away" "$odd/bin/quillmere"

# --- autostart -----------------------------------------------------------------
home=$tmp/autostart/home
entry=$home/.config/autostart/quillmere-agent.desktop
out_log=$home/.local/state/Quillmere/quillmere_out.log
lock=$home/.local/share/Quillmere/agent.lock
no_manager() {
  QUILLMERE_STANDIN_ONLY=show-environment QUILLMERE_STANDIN_STATUS=1 \
    QUILLMERE_STANDIN_STDERR=$'Failed to connect to bus: No medium found\n' world autostart "$@"
}
agent_id() { cat "$lock" 2>/dev/null; }
agent_runs() { [[ -n $(agent_id) ]] && kill -0 "$(agent_id)" 2>/dev/null; }
starts_in_log() { grep -c 'Starting quillmere background scheduler' "$out_log" 2>/dev/null; }

no_manager timeout 60 "$odd/bin/quillmere" >"$tmp/autostart.log" 2>&1
if ! grep -qx "Autostart entry written to $entry" "$tmp/autostart.log" ||
  ! grep -qx "Background agent started." "$tmp/autostart.log"; then
  fail autostart "output: $(cat "$tmp/autostart.log")"
fi
timed "desktop-file-validate (autostart entry)" desktop-file-validate "$entry" >"$tmp/validate.log" 2>&1 ||
  fail autostart "desktop-file-validate: $(cat "$tmp/validate.log")"
wait_for 60 agent_runs || fail autostart "no agent runs: $(cat "$out_log" 2>/dev/null)"
first=$(agent_id)
[[ -n $first ]] && agents+=("$first")
wait_for 60 eval '[[ $(starts_in_log) == 1 ]]' || fail autostart "log: $(cat "$out_log" 2>/dev/null)"
[[ $(tr '\0' ' ' <"/proc/$first/cmdline") == "$odd/bin/quillmere --background --log-files " ]] ||
  fail autostart "the agent runs as: $(tr '\0' ' ' <"/proc/$first/cmdline")"

no_manager timeout 60 "$odd/bin/quillmere" >"$tmp/autostart-again.log" 2>&1
grep -qx "Background agent already running (process $first)." "$tmp/autostart-again.log" ||
  fail autostart "second start: $(cat "$tmp/autostart-again.log")"
[[ $(agent_id) == "$first" ]] || fail autostart "another agent: $(agent_id)"
kill "$first"
wait_for 60 eval '! kill -0 "$first" 2>/dev/null' || fail autostart "the agent did not end"

# At login the session runs the entry's Exec line.
(cd "$home" && world autostart timeout 20 gio launch "$entry") >"$tmp/gio.log" 2>&1 ||
  fail autostart "gio launch: $(cat "$tmp/gio.log")"
wait_for 60 eval '[[ $(starts_in_log) == 2 ]]' || fail autostart "log after login: $(cat "$out_log")"
wait_for 60 agent_runs || fail autostart "no agent after login"
[[ -n $(agent_id) ]] && agents+=("$(agent_id)")
# Everything the agent and the window made is the user's alone.
while IFS= read -r made; do
  mode=$(stat -c %a "$made")
  [[ ( -d $made && $mode == 700 ) || ( -f $made && $mode == 600 ) ]] || fail autostart "$made: $mode"
done < <(find "$home/.local/share/Quillmere" "$home/.local/state/Quillmere" "$entry")

# --- package -------------------------------------------------------------------
timed "cpack -G DEB" cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/package" \
  >"$tmp/cpack.log" 2>&1 || fail package "cpack: $(cat "$tmp/cpack.log")"
deb=$(find "$tmp/package" -maxdepth 1 -name 'quillmere_*.deb' | head -n1)
if [[ -z $deb ]]; then
  fail package "no package made: $(cat "$tmp/cpack.log")"
else
  echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
  timed "dpkg-deb --contents" dpkg-deb --contents "$deb" >"$tmp/contents" ||
    fail package "dpkg-deb --contents failed"
  listed=$(awk '$1 !~ /^d/ {print $NF}' "$tmp/contents" | sed 's|^\./||' | LC_ALL=C sort)
  [[ $listed == "$(expected_files usr/)" ]] ||
    fail package "contents:
$(diff <(echo "$listed") <(expected_files usr/) | head -20)"
  awk '{print $2}' "$tmp/contents" | grep -vqx 'root/root' && fail package "files not owned by root"
  dpkg-deb --field "$deb" Depends | grep -q 'libwx' || fail package "Depends: $(dpkg-deb --field "$deb" Depends)"
  dpkg-deb -x "$deb" "$tmp/unpacked"
  timed "desktop-file-validate (packaged entry)" desktop-file-validate \
    "$tmp/unpacked/usr/share/applications/quillmere.desktop" >"$tmp/validate.log" 2>&1 ||
    fail package "desktop-file-validate: $(cat "$tmp/validate.log")"
  [[ $(exec_of "$tmp/unpacked/usr/share/applications/quillmere.desktop") == '"/usr/bin/quillmere"' ]] ||
    fail package "Exec: $(exec_of "$tmp/unpacked/usr/share/applications/quillmere.desktop")"
  grep -q '^Keywords=.*delete;cleanup;disk;space;junk;' "$tmp/unpacked/usr/share/applications/quillmere.desktop" ||
    fail package "Keywords: $(grep Keywords "$tmp/unpacked/usr/share/applications/quillmere.desktop")"
  [[ $(dpkg-deb --field "$deb" Version) == "$version" ]] || fail package "Version: $(dpkg-deb --field "$deb" Version)"
  check_icons "$tmp/unpacked/usr/share" package
  timed "appstreamcli validate" appstreamcli validate --no-net \
    "$tmp/unpacked/usr/share/metainfo/com.user.quillmere.metainfo.xml" >"$tmp/appstream.log" 2>&1 ||
    fail package "appstreamcli validate: $(cat "$tmp/appstream.log")"
  grep -q "<release version=\"$version\"" "$tmp/unpacked/usr/share/metainfo/com.user.quillmere.metainfo.xml" ||
    fail package "the metadata does not name version $version"
  unit=$tmp/unpacked/usr/lib/systemd/user/quillmere.service
  for line in 'ExecStart="/usr/bin/quillmere" --background' \
    'ConditionFileIsExecutable=/usr/bin/quillmere' 'Documentation=man:quillmere(1)'; do
    grep -qxF "$line" "$unit" || fail package "unit without $line: $(cat "$unit")"
  done
  copyright=$tmp/unpacked/usr/share/doc/quillmere/copyright
  for line in 'License: Expat' ' Permission is hereby granted, free of charge, to any person obtaining a copy'; do
    grep -qxF "$line" "$copyright" || fail package "copyright without \"$line\": $(cat "$copyright")"
  done
  timed "lintian" lintian --tag-display-limit 0 "$deb" >"$tmp/lintian.log" 2>&1
  # Warnings and notes are shown; errors and missing hardening fail.
  grep -v 'running with root privileges' "$tmp/lintian.log" | sed 's/^/lintian: /'
  ! grep -q '^E:' "$tmp/lintian.log" || fail package "lintian reports errors"
  ! grep -q 'hardening-no-' "$tmp/lintian.log" || fail package "lintian reports missing hardening"
fi

finish package
