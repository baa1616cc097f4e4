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
#               the icon, the manual page and the documents, and nothing else;
#               desktop-file-validate accepts the menu entry;
#   service   - the installed program, started without a display, writes the
#               service unit, which `systemd-analyze verify` accepts (so the
#               program's path reads back exactly: it must exist);
#   autostart - where no user service manager answers, the program writes the
#               autostart entry (desktop-file-validate accepts it) and starts
#               the agent itself; a second start leaves the running agent
#               alone; the entry started as a session starts it (gio launch)
#               starts the agent with its output in the logs;
#   package   - `cpack -G DEB` makes a package whose contents (dpkg-deb
#               --contents) are the same files under /usr, owned by root,
#               whose menu entry desktop-file-validate accepts, and on which
#               lintian reports no error.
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

for tool in desktop-file-validate systemd-analyze lintian dpkg-deb cpack gio; do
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

page_files=$(cd "$build" && find index.html app.css js -type f | LC_ALL=C sort)
expected_files() {
  local prefix=$1
  {
    echo "${prefix}bin/quillmere"
    echo "${prefix}share/applications/quillmere.desktop"
    echo "${prefix}share/doc/quillmere/changelog.gz"
    echo "${prefix}share/doc/quillmere/copyright"
    echo "${prefix}share/icons/hicolor/scalable/apps/quillmere.svg"
    echo "${prefix}share/man/man1/quillmere.1.gz"
    sed "s|^|${prefix}share/quillmere/|" <<<"$page_files"
  } | LC_ALL=C sort
}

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
done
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

# --- service -----------------------------------------------------------------
for prefix in "$plain" "$odd"; do
  name=service-$(basename "$prefix" | tr -c 'a-z' '-')
  # Without a display the window cannot open: the program ends with a
  # failure, after it has set up the agent.
  world "$name" timeout 60 "$prefix/bin/quillmere" >"$tmp/$name.log" 2>&1
  unit=$tmp/$name/home/.config/systemd/user/com.user.tarnwick.service
  [[ -f $unit ]] || {
    fail service "no unit for $prefix: $(cat "$tmp/$name.log")"
    continue
  }
  grep -qx "Service unit written to $unit" "$tmp/$name.log" || fail service "output: $(cat "$tmp/$name.log")"
  # Offline: the unit read as a file; only its syntax and its program are checked.
  timed "systemd-analyze verify (unit)" systemd-analyze verify "$unit" >"$tmp/verify.log" 2>&1 ||
    fail service "systemd-analyze verify for $prefix: $(cat "$tmp/verify.log")"
  [[ ! -s $tmp/verify.log ]] || fail service "systemd-analyze verify said: $(cat "$tmp/verify.log")"
done

# --- autostart -----------------------------------------------------------------
home=$tmp/autostart/home
entry=$home/.config/autostart/com.user.tarnwick.desktop
out_log=$home/.local/state/Quillmere/tarnwick_out.log
lock=$home/.local/share/Quillmere/agent.lock
no_manager() {
  QUILLMERE_STANDIN_ONLY=show-environment QUILLMERE_STANDIN_STATUS=1 \
    QUILLMERE_STANDIN_STDERR=$'Failed to connect to bus: No medium found\n' world autostart "$@"
}
agent_id() { cat "$lock" 2>/dev/null; }
agent_runs() { [[ -n $(agent_id) ]] && kill -0 "$(agent_id)" 2>/dev/null; }
starts_in_log() { grep -c 'Starting tarnwick background scheduler' "$out_log" 2>/dev/null; }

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
[[ $(tr '\0' ' ' <"/proc/$first/cmdline") == "$odd/bin/quillmere --background " ]] ||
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
  timed "lintian" lintian --tag-display-limit 0 "$deb" >"$tmp/lintian.log" 2>&1
  # Warnings and notes are shown; only errors fail.
  grep -v 'running with root privileges' "$tmp/lintian.log" | sed 's/^/lintian: /'
  ! grep -q '^E:' "$tmp/lintian.log" || fail package "lintian reports errors"
fi

finish package
