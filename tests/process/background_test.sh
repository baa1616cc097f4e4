#!/usr/bin/env bash
# The background mode of the real program on Linux, each case in a home
# folder of its own (the XDG base directories below it), under faketime, with
# the stand-ins for systemctl first on PATH:
#   report    - a development build started at 10:30 runs a folder and writes
#               a report;
#   home      - the same with a state file that lists the home folder (edited
#               by hand, say) beside a watched folder: the home folder is
#               skipped with its reason and nothing in it is removed;
#   second    - a second agent for the same home folder says so and ends, and
#               the first runs on;
#   trash     - an installed copy (cmake --install) whose program is moved to
#               the home Trash removes its traces and ends, once it has stayed
#               there for the grace period;
#   removed   - the same, its program and page deleted (the package removed);
#   moved     - the same copy moved to another folder keeps everything and runs on;
#   upgraded  - the program replaced by a rename, as dpkg does, keeps everything
#               and runs on as the new program, in the same process;
#   reinstalled - the package removed and installed again within the grace
#               period keeps everything and runs on as the new program.
# The installed copies run with their clock ten times as fast (sleeps too), so
# that the two minutes of the grace period pass in twelve seconds. The cases
# run side by side; the whole test takes about twenty seconds.
# Usage: background_test.sh PROGRAM BUILD STANDINS_DIR
set -u

program=$1
build=$2
standins=$3

# shellcheck source=tests/process_util.sh
source "$(dirname "$0")/../process_util.sh"

work=$(mktemp -d /tmp/quillmere-process-XXXXXX)
declare -A wrapper

stop_all() {
  # faketime runs the program as its child: that child is ended first, by its id.
  local name child ids=()
  for name in "${!wrapper[@]}"; do
    while read -r child; do ids+=("$child"); done < <(pgrep -P "${wrapper[$name]}" || true)
    ids+=("${wrapper[$name]}")
  done
  stop_processes "${ids[@]}"
  rm -rf "$work"
}
trap stop_all EXIT

export TZ=XST-3 NO_FAKE_STAT=1
export PATH="$standins:$PATH"
unset QUILLMERE_STANDIN_STDERR QUILLMERE_STANDIN_STATUS QUILLMERE_STANDIN_ONLY
# The per-user folders follow HOME; no session bus is reached (a pass that
# acts says once that it cannot announce itself).
unset XDG_DATA_HOME XDG_STATE_HOME XDG_CONFIG_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR

unit_name=quillmere.service

# A home folder with the traces of an installation: state, logs, the enabled
# unit, an autostart entry and the window's web data and cache, private as
# Quillmere makes them.
make_home() {
  local home=$work/$1/home
  (
    umask 077
    mkdir -p "$home/.local/share/Quillmere" "$home/.local/state/Quillmere" \
      "$home/.config/systemd/user/default.target.wants" "$home/.config/autostart" \
      "$home/.local/share/quillmere/localstorage" "$home/.cache/quillmere/WebKitCache"
    printf '{}' >"$home/.local/share/Quillmere/app_state.json"
    printf 'out\n' >"$home/.local/state/Quillmere/quillmere_out.log"
    printf 'err\n' >"$home/.local/state/Quillmere/quillmere_err.log"
    printf '[Service]\n' >"$home/.config/systemd/user/$unit_name"
    ln -s "../$unit_name" "$home/.config/systemd/user/default.target.wants/$unit_name"
    printf '[Desktop Entry]\n' >"$home/.config/autostart/quillmere-agent.desktop"
    printf 'x' >"$home/.local/share/quillmere/localstorage/file__0.localstorage"
    printf 'x' >"$home/.cache/quillmere/WebKitCache/salt"
  )
}
traces=(.local/share/Quillmere/app_state.json .local/state/Quillmere/quillmere_out.log
  .local/state/Quillmere/quillmere_err.log ".config/systemd/user/$unit_name"
  ".config/systemd/user/default.target.wants/$unit_name"
  .config/autostart/quillmere-agent.desktop
  .local/share/quillmere/localstorage/file__0.localstorage .cache/quillmere/WebKitCache/salt)

# start NAME TIME EXECUTABLE [HOME_CASE]: runs EXECUTABLE --background at the
# faked TIME (as libfaketime reads it, for faketime -f: "@START" or "@START
# xRATE"), in the home folder of HOME_CASE (NAME when not given).
start() {
  local name=$1 time=$2 executable=$3 home_case=${4:-$1}
  HOME=$work/$home_case/home QUILLMERE_STANDIN_LOG=$work/$name/calls \
    faketime -f "$time" "$executable" --background >"$work/$name/out" 2>"$work/$name/err" &
  wrapper[$name]=$!
}

running() { kill -0 "${wrapper[$1]}" 2>/dev/null; }
stopped() { ! running "$1"; }
started() { grep -q 'Starting quillmere background scheduler' "$work/$1/out"; }
missing() { [[ ! -e $1 && ! -L $1 ]]; }

# The program installed as `cmake --install` places it, once for all cases.
installed=$work/installed
cmake --install "$build" --prefix "$installed" >"$work/install.log" 2>&1 || {
  echo "FAIL: cmake --install: $(cat "$work/install.log")"
  exit 1
}
# An installed copy in the case's own prefix; echoes its program.
install_copy() {
  mkdir -p "$work/$1"
  cp -R "$installed" "$work/$1/prefix"
  echo "$work/$1/prefix/bin/quillmere"
}

time_prefix='\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{6})?\] '

# --- report and second ---------------------------------------------------------
mkdir -p "$work/report" "$work/second"
make_home report
watched=$work/report/watched
mkdir -p "$watched"
printf 'x' >"$watched/old.tmp"
printf 'x' >"$watched/note.txt"
cat >"$work/report/home/.local/share/Quillmere/app_state.json" <<EOF
{"folders": [{"path": "$watched", "rules": ["All", "Temp"], "backgroundActive": true}],
 "rules": [{"name": "Temp", "namePattern": "*.tmp", "action": "delete"},
           {"name": "All", "action": "keep"}]}
EOF
start report '@2026-12-15 10:30:00' "$program"

# --- home --------------------------------------------------------------------
make_home home
home_dir=$work/home/home
mkdir -p "$home_dir/Documents" "$work/home/watched"
printf 'letter' >"$home_dir/Documents/letter.txt"
printf 'x' >"$work/home/watched/old.tmp"
cat >"$home_dir/.local/share/Quillmere/app_state.json" <<EOF
{"folders": [{"path": "$home_dir", "rules": ["All"], "backgroundActive": true},
             {"path": "$work/home/watched", "rules": ["All"], "backgroundActive": true}],
 "rules": [{"name": "All", "action": "delete"}]}
EOF
start home '@2026-12-15 10:30:00' "$program"

# --- installed copies, started outside the tick minutes, ten times as fast ----
installs=(trash removed moved upgraded reinstalled)
for name in "${installs[@]}"; do
  make_home "$name"
  start "$name" '@2026-12-15 10:12:00 x10' "$(install_copy "$name")"
done
# Nothing is done to a copy before it has started: one whose program is taken
# away before it has started at all would fail to start, not be watched.
for name in "${installs[@]}"; do
  wait_for 60 started "$name" || fail "$name" "no start line: $(cat "$work/$name/out" "$work/$name/err")"
done
mkdir -p "$work/trash/home/.local/share/Trash/files"
mv "$work/trash/prefix/bin/quillmere" "$work/trash/home/.local/share/Trash/files/"
rm -rf "$work/removed/prefix/bin/quillmere" "$work/removed/prefix/share/quillmere"
mkdir -p "$work/moved/elsewhere"
mv "$work/moved/prefix" "$work/moved/elsewhere/"
cp "$installed/bin/quillmere" "$work/upgraded/prefix/bin/quillmere.dpkg-new"
mv "$work/upgraded/prefix/bin/quillmere.dpkg-new" "$work/upgraded/prefix/bin/quillmere"
rm "$work/reinstalled/prefix/bin/quillmere"
acted=$SECONDS

# A second agent for the report's home folder while the first runs.
wait_for 60 started report || fail report "no start line: $(cat "$work/report/out")"
start second '@2026-12-15 10:30:20' "$program" report
wait_for 60 stopped second || fail second "still running: $(cat "$work/second/out")"
wait "${wrapper[second]}"
status=$?
unset "wrapper[second]"
[[ $status -eq 0 ]] || fail second "exit status $status"
if ! grep -Eqx "${time_prefix}Another background agent is running \(process [0-9]+\); this one ends\." \
  "$work/second/out" || [[ $(wc -l <"$work/second/out") -ne 1 ]]; then
  fail second "output: $(cat "$work/second/out")"
fi

# The package installed again once the program has seen it gone, well
# within the grace period.
wait_for 60 grep -q 'Program gone or in the Trash' "$work/reinstalled/out" ||
  fail reinstalled "did not see its program gone: $(cat "$work/reinstalled/out" "$work/reinstalled/err")"
cp "$installed/bin/quillmere" "$work/reinstalled/prefix/bin/quillmere"

# --- report: checks ---------------------------------------------------------
state="$work/report/home/.local/share/Quillmere/app_state.json"
wait_for 60 grep -q '"lastRun"' "$state" || fail report "no lastRun in the state file"
out=$work/report/out
grep -Eq "^\[2026-12-15T10:30:[0-5][0-9](\.[0-9]{6})?\] Starting quillmere background scheduler\.\.\.\$" "$out" ||
  fail report "start line: $(head -1 "$out")"
grep -Eq "^\[2026-12-15T10:30:[0-5][0-9](\.[0-9]{6})?\] Background deleted: $watched/old\.tmp\$" "$out" ||
  fail report "deletion line: $(cat "$out")"
# With no session bus the pass says once that it cannot announce itself.
wait_for 60 grep -Eq "^\[2026-12-15T10:30:[0-5][0-9](\.[0-9]{6})?\] Background runs are not announced: no session bus\.\$" "$out" ||
  fail report "announcement line: $(cat "$out")"
[[ $(wc -l <"$out") -eq 3 ]] || fail report "unexpected output: $(cat "$out")"
running report || fail report "ended: $(cat "$out")"
missing "$watched/old.tmp" || fail report "old.tmp was not deleted"
[[ -e $watched/note.txt ]] || fail report "note.txt was deleted"
for line in \
  '            "lastRun": "2026-12-15 10:30:00"' \
  '            "folderPath": "'"$watched"'",' \
  '                    "path": "'"$watched"'/old.tmp",' \
  '                    "status": "deleted",' \
  '                    "path": "'"$watched"'/note.txt",' \
  '                    "status": "keep",' \
  '            "shown": false,' \
  '    "currentFolderPath": "'"$watched"'"'; do
  grep -qxF -- "$line" "$state" || fail report "state file lacks: $line"
done
# Each record ends with the identity of its entry.
[[ $(grep -Ec '^ {20}"identity": "[0-9]+-[0-9]+-[bc]-?[0-9]+"$' "$state") -eq 2 ]] ||
  fail report "identities: $(grep identity "$state")"
grep -Eqx '            "timestamp": "2026-12-15 10:30:[0-5][0-9]"' "$state" ||
  fail report "report timestamp: $(grep timestamp "$state")"

# --- home: checks ------------------------------------------------------------
state="$home_dir/.local/share/Quillmere/app_state.json"
out=$work/home/out
wait_for 60 grep -q '"lastRun"' "$state" || fail home "no lastRun in the state file: $(cat "$out")"
grep -qxF "Background run skipped: Quillmere does not clean $home_dir: it is your home folder, which holds all your files. Choose a folder inside it, such as Downloads." \
  <(sed -E "s/^$time_prefix//" "$out") || fail home "no skip line: $(cat "$out")"
grep -qxF "Background deleted: $work/home/watched/old.tmp" <(sed -E "s/^$time_prefix//" "$out") ||
  fail home "the other folder did not run: $(cat "$out")"
[[ $(grep -c 'Background deleted' "$out") -eq 1 ]] || fail home "deleted more: $(cat "$out")"
[[ -e $home_dir/Documents/letter.txt ]] || fail home "Documents/letter.txt was deleted"
for trace in "${traces[@]}"; do
  [[ -e $home_dir/$trace || -L $home_dir/$trace ]] || fail home "$trace was deleted"
done
missing "$work/home/watched/old.tmp" || fail home "old.tmp in the other folder was not deleted"
[[ $(grep -c '"lastRun"' "$state") -eq 1 ]] || fail home "the home folder has a lastRun: $(cat "$state")"

# --- trash and removed: checks ----------------------------------------------
for name in trash removed; do
  home=$work/$name/home
  wait_for 60 stopped "$name" || {
    fail "$name" "still running: $(cat "$work/$name/out")"
    continue
  }
  wait "${wrapper[$name]}"
  status=$?
  unset "wrapper[$name]"
  [[ $status -eq 0 ]] || fail "$name" "exit status $status"
  app=$work/$name/prefix/bin/quillmere
  expected="Starting quillmere background scheduler...
Program gone or in the Trash ($app); its data is removed if it stays so for 120 seconds.
Program removed or moved to the Trash ($app). Cleaning up...
Deleted data folder: $home/.local/share/Quillmere
Deleted log file: $home/.local/state/Quillmere/quillmere_out.log
Deleted log file: $home/.local/state/Quillmere/quillmere_err.log
Deleted the window's data: $home/.local/share/quillmere
Deleted the window's cache: $home/.cache/quillmere
Deleted service unit: $home/.config/systemd/user/$unit_name
Deleted autostart entry: $home/.config/autostart/quillmere-agent.desktop
Scheduler exiting."
  actual=$(sed -E "s/^$time_prefix//" "$work/$name/out")
  [[ $actual == "$expected" ]] || fail "$name" "output:
$(cat "$work/$name/out")"
  [[ $(grep -Ec "^$time_prefix" "$work/$name/out") -eq 11 ]] || fail "$name" "lines without time"
  # Not before the grace period of 120 seconds of the program's clock.
  gone_at=$(sed -n 2p "$work/$name/out" | grep -Eo '10:[0-9]{2}:[0-9]{2}')
  cleaned_at=$(sed -n 3p "$work/$name/out" | grep -Eo '10:[0-9]{2}:[0-9]{2}')
  seconds_of() { IFS=: read -r h m s <<<"$1" && echo $((10#$h * 3600 + 10#$m * 60 + 10#$s)); }
  (($(seconds_of "$cleaned_at") - $(seconds_of "$gone_at") >= 120)) ||
    fail "$name" "cleaned up at $cleaned_at, gone since $gone_at"
  for trace in "${traces[@]}"; do
    missing "$home/$trace" || fail "$name" "$trace kept"
  done
  missing "$home/.local/share/Quillmere" || fail "$name" "state folder kept"
  missing "$home/.local/state/Quillmere" || fail "$name" "logs' folder kept"
  [[ $(cat "$work/$name/calls" 2>/dev/null) == "systemctl --user disable $unit_name
systemctl --user daemon-reload" ]] ||
    fail "$name" "systemctl calls: $(cat "$work/$name/calls" 2>/dev/null)"
done

# --- moved, upgraded and reinstalled: checks ---------------------------------
# Each has said the last line it is expected to say (moved, or started again
# as the new program), and past the grace period of the reinstalled copy, which
# was gone for a while.
wait_for 60 grep -q 'Program moved to' "$work/moved/out"
started_again() { (($(grep -c 'Starting quillmere' "$work/$1/out") >= 2)); }
for name in upgraded reinstalled; do wait_for 60 started_again "$name"; done
while ((SECONDS - acted < 16)); do sleep 1; done
app=$work/reinstalled/prefix/bin/quillmere
declare -A expected_out=(
  [moved]="Starting quillmere background scheduler...
Program moved to $work/moved/elsewhere/prefix/bin/quillmere; keeping its data."
  [upgraded]="Starting quillmere background scheduler...
Program $work/upgraded/prefix/bin/quillmere was replaced by a new version; starting it.
Starting quillmere background scheduler..."
  [reinstalled]="Starting quillmere background scheduler...
Program gone or in the Trash ($app); its data is removed if it stays so for 120 seconds.
Program $app is back in place.
Program $app was replaced by a new version; starting it.
Starting quillmere background scheduler..."
)
for name in moved upgraded reinstalled; do
  home=$work/$name/home
  running "$name" || fail "$name" "ended: $(cat "$work/$name/out" "$work/$name/err")"
  actual=$(sed -E "s/^$time_prefix//" "$work/$name/out")
  [[ $actual == "${expected_out[$name]}" ]] || fail "$name" "output:
$(cat "$work/$name/out")"
  for trace in "${traces[@]}"; do
    [[ -e $home/$trace ]] || fail "$name" "$trace removed"
  done
  missing "$work/$name/calls" || fail "$name" "systemctl called: $(cat "$work/$name/calls")"
done
# The process that runs is the one started, now running the new file.
for name in upgraded reinstalled; do
  child=$(pgrep -P "${wrapper[$name]}" || true)
  runs=$(readlink "/proc/$child/exe" 2>/dev/null)
  [[ $runs == "$work/$name/prefix/bin/quillmere" ]] || fail "$name" "runs $runs"
done

finish "background process"
