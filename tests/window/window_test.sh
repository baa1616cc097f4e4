#!/usr/bin/env bash
# The real window program under a virtual X server, with HOME and the XDG
# base directories in a temporary folder and the stand-ins for systemctl and
# open first on PATH.
#
#   window_test.sh start PROGRAM SEND_CLOSE STAND_INS
#     The program writes the background agent's service unit and has
#     systemctl reload, enable and restart it, then shows a window titled
#     "Quillmere" of 1100 x 720 whose picture is not blank. Asked to close, it
#     ends with status 0. Started again without a display, it still sets up
#     the agent. With QUILLMERE_SCREENSHOT set, the picture is kept there;
#     with QUILLMERE_SEED_STATE set, that file is the state file at the start.
#
#   window_test.sh start_installed BUILD SEND_CLOSE STAND_INS
#     The same for the program installed from BUILD with `cmake --install`
#     into a temporary prefix, which shows the installed page.
#
#   window_test.sh one_window PROGRAM SEND_CLOSE STAND_INS NOTIFICATION_SERVER
#     With a window open, a second start brings that window forward and ends
#     with status 0, leaving one window; "--review FOLDER" (a notification's
#     Review) does the same and the page shows that folder, which it records
#     as the selected folder in the state file. With no window open,
#     "--review FOLDER" opens one on that folder; and the background agent's
#     pass that holds an entry shows a notification (a stand-in service on a
#     session bus of the test's own, NOTIFICATION_SERVER) whose Review brings
#     the open window to that folder.
#
#   window_test.sh bridge PROGRAM SEND_CLOSE STAND_INS PAGE PRODUCT_PAGE
#     A copy of PROGRAM runs with PAGE (bridge_page.html, with its .js and
#     .css beside it) as the page beside it (a development build), under the
#     content security policy of PRODUCT_PAGE (page/index.html). The page
#     calls operations through the real bridge, tries to
#     leave for a web address served by a local server (which must see no
#     request) and follows a web link (which must reach the system browser, a
#     stand-in), and the test answers the folder dialog. The page writes its
#     findings to the state file. A second start finds the page's web storage
#     of the first and cancels the dialog.
set -euo pipefail

mode=$1
program=$2
send_close=$(realpath "$3")
stand_ins=$(realpath "$4")
page=${5:+$(realpath "$5")}
notification_server=${5:-}
product_page=${6:+$(realpath "$6")}

# shellcheck source=tests/process_util.sh
source "$(dirname "$0")/../process_util.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-window-XXXXXX")
pids=()
cleanup() {
  stop_processes "${pids[@]}"
  rm -rf "$tmp"
}
trap cleanup EXIT

# Here the first failure ends the test, with the logs.
fail() {
  echo "FAIL: $*" >&2
  local log
  for log in "$tmp"/*.log; do
    [[ -s $log ]] && { echo "--- ${log##*/}" >&2; cat "$log" >&2; }
  done
  exit 1
}

# --- The world the program sees ---------------------------------------------
export HOME=$tmp/home
mkdir -p "$HOME" "$tmp/bin"
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_STATE_HOME=$HOME/.local/state
unset DBUS_SESSION_BUS_ADDRESS
export QUILLMERE_STANDIN_LOG=$tmp/stand-ins.log
export PATH=$tmp/bin:$stand_ins:$PATH
# The virtual X server has no GPU: left to itself WebKitGTK would composite
# through Mesa's software renderer, whose threads take the cores the program
# and the tests need. It draws without compositing.
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
unit_name=quillmere.service
unit=$XDG_CONFIG_HOME/systemd/user/$unit_name
state_file=$XDG_DATA_HOME/Quillmere/app_state.json

if [[ $mode == start_installed ]]; then
  cmake --install "$program" --prefix "$tmp/prefix" >"$tmp/install.log" ||
    fail "cmake --install failed: $(cat "$tmp/install.log")"
  program=$tmp/prefix/bin/quillmere
  mode=start
fi
program=$(realpath "$program")

# -noreset: without it the server resets when its last client leaves, and a
# program started at that moment cannot connect.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/xvfb.log" &
pids+=($!)
wait_for 60 test -s "$tmp/display" || fail "the virtual X server did not start"
DISPLAY=:$(head -n1 "$tmp/display")
export DISPLAY

program_pid=
# Starts $1 in the background.
start_program() {
  "$1" >"$tmp/program.log" 2>"$tmp/program-stderr.log" &
  program_pid=$!
  pids+=("$program_pid")
}

# Whether process $1 still runs (an ended child stays a zombie until waited for).
running() {
  local stat
  stat=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $stat != Z* ]]
}

window_id() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1; }
has_window() { [[ -n $(window_id "$1") ]]; }

# Asks the window to close and checks that the program ends with status 0.
close_and_check_exit() {
  local window
  window=$(window_id '^Quillmere$')
  [[ -n $window ]] || fail "no window to close"
  "$send_close" "$window"
  wait_for 60 eval "! running $program_pid" ||
    fail "the program did not end within 30 s of the close request"
  local status=0
  wait "$program_pid" || status=$?
  ((status == 0)) || fail "the program ended with status $status"
  if grep -q '^Failed' "$tmp/program.log"; then fail "the program reported a failure"; fi
  return 0
}

# --- start: the program as the user starts it --------------------------------
test_start() {
  if [[ -n ${QUILLMERE_SEED_STATE:-} ]]; then
    mkdir -p "$(dirname "$state_file")"
    cp "$QUILLMERE_SEED_STATE" "$state_file"
  fi
  start_program "$program"
  wait_for 60 has_window '^Quillmere$' || fail "no window titled Quillmere appeared"
  local window
  window=$(window_id '^Quillmere$')

  [[ -f $unit ]] || fail "the service unit was not written"
  grep -qxF "ExecStart=\"$program\" --background" "$unit" || fail "the unit: $(cat "$unit")"
  local expected="systemctl --user show-environment
systemctl --user daemon-reload
systemctl --user enable $unit_name
systemctl --user restart $unit_name"
  [[ $(cat "$QUILLMERE_STANDIN_LOG") == "$expected" ]] ||
    fail "systemctl calls: $(cat "$QUILLMERE_STANDIN_LOG")"

  local size
  size=$(xwininfo -id "$window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')
  [[ $size == 1100x720 ]] || fail "window size $size"

  # The page draws after it has loaded; wait for more than one colour.
  colours() {
    import -window "$window" "$tmp/window.png" 2>/dev/null &&
      (($(convert "$tmp/window.png" -format %k info:) > 1))
  }
  wait_for 60 colours || fail "the window's picture stayed blank"
  sleep 2  # let the page finish drawing before the picture is kept
  import -window "$window" "$tmp/window.png"
  echo "window picture: $(convert "$tmp/window.png" -format '%wx%h, %k colours' info:)"
  if [[ -n ${QUILLMERE_SCREENSHOT:-} ]]; then cp "$tmp/window.png" "$QUILLMERE_SCREENSHOT"; fi

  close_and_check_exit

  # Without a display the agent is still set up (the unit is current now, so
  # only enabled and started), and the program ends with a failure.
  : >"$QUILLMERE_STANDIN_LOG"
  local status=0
  env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 "$program" >"$tmp/no-display.log" 2>&1 || status=$?
  ((status != 0 && status != 124)) || fail "without a display: status $status"
  expected="systemctl --user show-environment
systemctl --user enable --now $unit_name"
  [[ $(cat "$QUILLMERE_STANDIN_LOG") == "$expected" ]] ||
    fail "without a display, systemctl calls: $(cat "$QUILLMERE_STANDIN_LOG")"
  echo "PASS: start $program"
}

# --- bridge: the transport and the navigation policy, through a test page -----
test_bridge() {
  [[ -n $page && -n $product_page ]] || fail "bridge needs the test page and the product page"
  # A web server standing in for a remote address: it logs every request.
  python3 - "$tmp/requests.log" "$tmp/port" <<'EOF' &
import http.server, sys
log = open(sys.argv[1], "a")
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        log.write(self.path + "\n")
        log.flush()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        self.wfile.write(b"<p>remote</p>")
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[2] + ".new", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(sys.argv[2] + ".new", sys.argv[2])
server.serve_forever()
EOF
  pids+=($!)
  touch "$tmp/requests.log"
  wait_for 60 test -s "$tmp/port" || fail "the web server did not start"
  local port
  port=$(cat "$tmp/port")

  # The system browser: the default handler of web links, and xdg-open.
  cat >"$tmp/bin/test-browser" <<EOF
#!/bin/sh
echo "\$*" >>"$tmp/browser.log"
EOF
  chmod +x "$tmp/bin/test-browser"
  ln -s test-browser "$tmp/bin/xdg-open"
  mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
  cat >"$XDG_DATA_HOME/applications/test-browser.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Test browser
Exec=$tmp/bin/test-browser %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
EOF
  cat >"$XDG_CONFIG_HOME/mimeapps.list" <<EOF
[Default Applications]
x-scheme-handler/http=test-browser.desktop
x-scheme-handler/https=test-browser.desktop
EOF
  touch "$tmp/browser.log"

  # A development build: the program with the test page beside it.
  mkdir -p "$tmp/app" "$HOME/Grüße Ordner"
  cp "$program" "$tmp/app/quillmere"
  python3 - "$page" "$product_page" "$tmp/app" "$port" <<'EOF' || fail "could not set up the test page"
import os, re, sys
page, product_page, app, port = sys.argv[1:]
product = open(product_page, encoding="utf-8").read()
policy = re.search(r'<meta\s+http-equiv="Content-Security-Policy"[^>]*>', product)
if not policy:
    sys.exit("the product page has no content security policy")
stem = os.path.splitext(page)[0]
for source, target in [(page, "index.html"), (stem + ".js", "bridge_page.js"),
                       (stem + ".css", "bridge_page.css")]:
    text = open(source, encoding="utf-8").read()
    text = text.replace("@PORT@", port).replace("@CSP@", " ".join(policy.group(0).split()))
    open(os.path.join(app, target), "w", encoding="utf-8").write(text)
EOF

  local run
  for run in 1 2; do
    rm -f "$state_file"
    start_program "$tmp/app/quillmere"
    wait_for 60 has_window '^Quillmere$' || fail "run $run: no window appeared"
    # The user follows the page's two web links (a plain one and one for a
    # new window); the page notes the clicks whenever they come.
    sleep 3
    local window
    window=$(window_id '^Quillmere$')
    xdotool mousemove --window "$window" 200 50 click 1
    sleep 0.5
    xdotool mousemove --window "$window" 200 150 click 1
    wait_for 60 has_window '^Choose a folder to clean$' ||
      fail "run $run: the folder dialog did not appear"
    local dialog
    dialog=$(window_id '^Choose a folder to clean$')
    # Without a window manager the keyboard follows the pointer.
    xdotool mousemove --window "$dialog" 200 200
    sleep 0.5
    if ((run == 1)); then
      # The dialog starts at home. A short path leaves the location's
      # completion little to race with the typing.
      xdotool key ctrl+l
      sleep 0.5
      # shellcheck disable=SC2088 # typed into the dialog as a user types it
      xdotool type --delay 80 "~/Grüße Ordner/"
      sleep 1
      xdotool key Return
    else
      xdotool key Escape
    fi
    wait_for 60 grep -q '"done": true' "$state_file" 2>/dev/null ||
      fail "run $run: the page did not finish"
    close_and_check_exit
    python3 - "$state_file" "$run" "$tmp" "$port" <<'EOF' || fail "run $run: the page's findings are wrong"
import json, sys
state_file, run, tmp, port = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
report = json.load(open(state_file, encoding="utf-8"))
text = 'Gr\u00fc\u00dfe \U0001D11E </script> & \u2028 "quoted" \\ \u00e9t\u00e9'
problems = []
def check(condition, what):
    if not condition:
        problems.append(what)
check(report["saves"] == [{"ok": True, "value": True}] * 2, "saves: %r" % report["saves"])
check(report["loaded"]["ok"] and report["loaded"]["value"].get("note") == text,
      "load_state after the saves made at once: %r" % report["loaded"])
check(not report["unknown"]["ok"] and "no_such_operation" in report["unknown"]["value"],
      "an unknown operation: %r" % report["unknown"])
check(not report["wrongArgument"]["ok"] and report["wrongArgument"]["value"],
      "a failed call: %r" % report["wrongArgument"])
check(report["stillHere"] == "file://%s/app/index.html" % tmp,
      "the page was left for %r" % report["stillHere"])
if run == 1:
    folder = tmp + "/home/Gr\u00fc\u00dfe Ordner"
    check(report["storedBefore"] is None, "web storage at the first start: %r" % report["storedBefore"])
    check(report["chosen"] == {"ok": True, "value": {"path": folder, "name": "Gr\u00fc\u00dfe Ordner"}},
          "the chosen folder: %r" % report["chosen"])
else:
    check(report["storedBefore"] == "kept", "web storage did not persist: %r" % report["storedBefore"])
    check(report["chosen"] == {"ok": True, "value": None}, "a cancelled dialog: %r" % report["chosen"])
for problem in problems:
    print("  " + problem, file=sys.stderr)
sys.exit(1 if problems else 0)
EOF
  done

  [[ ! -s $tmp/requests.log ]] || fail "the web view fetched from the web server: $(cat "$tmp/requests.log")"
  # Each run's two clicks reach the browser. (The script's own navigation
  # may too: WebKitGTK does not tell the program who started it.)
  local link
  for link in link blank; do
    (($(grep -cx "http://127.0.0.1:$port/$link" "$tmp/browser.log") == 2)) ||
      fail "the system browser was asked for: $(cat "$tmp/browser.log")"
  done
  echo "PASS: bridge $program"
}

# --- one_window: a second start and Review reach the window already open -----
test_one_window() {
  local downloads=$HOME/Downloads pictures=$HOME/Pictures status=0
  mkdir -p "$downloads" "$pictures" "$(dirname "$state_file")"
  cat >"$state_file" <<EOF
{"folders": [{"path": "$downloads", "rules": [], "backgroundActive": false},
             {"path": "$pictures", "rules": [], "backgroundActive": false}],
 "rules": [], "latestResults": [], "currentFolderPath": "$pictures"}
EOF
  selected() {
    python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("currentFolderPath"))' "$state_file"
  }
  selected_is() { [[ $(selected) == "$1" ]]; }
  windows() { xdotool search --onlyvisible --name '^Quillmere$' 2>/dev/null | wc -l; }

  start_program "$program"
  wait_for 60 has_window '^Quillmere$' || fail "no window titled Quillmere appeared"
  timeout 60 "$program" >"$tmp/second.log" 2>&1 || status=$?
  ((status == 0)) || fail "the second start ended with status $status"
  grep -qxF "Quillmere is already open: its window comes forward." "$tmp/second.log" ||
    fail "the second start said: $(cat "$tmp/second.log")"
  wait_for 30 grep -qxF "Another start of Quillmere: the window comes forward." "$tmp/program.log" ||
    fail "the open window did not hear of the second start"
  (($(windows) == 1)) || fail "$(windows) windows after the second start"

  timeout 60 "$program" --review "$downloads" >"$tmp/review.log" 2>&1 || status=$?
  ((status == 0)) || fail "--review ended with status $status"
  wait_for 30 grep -qxF "Review of $downloads: the window comes forward." "$tmp/program.log" ||
    fail "the open window did not hear of the review"
  wait_for 60 selected_is "$downloads" ||
    fail "the page did not show $downloads: selected $(selected)"
  (($(windows) == 1)) || fail "$(windows) windows after the review"
  close_and_check_exit
  [[ ! -e $(dirname "$state_file")/window.socket ]] || fail "the window left its socket behind"

  # No window open: Review opens one on the folder.
  cat >"$state_file" <<EOF
{"folders": [{"path": "$downloads", "rules": ["Tmp"], "backgroundActive": true},
             {"path": "$pictures", "rules": [], "backgroundActive": false}],
 "rules": [{"name": "Tmp", "namePattern": "*.tmp", "action": "confirm_delete"}],
 "latestResults": [], "currentFolderPath": "$pictures"}
EOF
  : >"$downloads/a.tmp"
  "$program" --review "$pictures" >"$tmp/program.log" 2>"$tmp/program-stderr.log" &
  program_pid=$!
  pids+=("$program_pid")
  wait_for 60 has_window '^Quillmere$' || fail "--review opened no window"
  wait_for 60 selected_is "$pictures" || fail "the window opened on $(selected), not $pictures"

  # A background pass that holds an entry shows a notification, whose Review
  # (chosen at once by the notification service, a stand-in on a session
  # bus of the test's own) brings the open window to that folder.
  cat >"$tmp/bus.conf" <<EOF
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  dbus-daemon --config-file="$tmp/bus.conf" --print-address=3 --nofork 3>"$tmp/bus.address" 2>"$tmp/bus.log" &
  pids+=($!)
  wait_for 60 test -s "$tmp/bus.address" || fail "the session bus did not start"
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$tmp/bus.address")
  export DBUS_SESSION_BUS_ADDRESS
  /usr/bin/python3 "$notification_server" "$tmp/calls.jsonl" "$tmp/server.ready" review 2>"$tmp/server.log" &
  pids+=($!)
  wait_for 60 test -e "$tmp/server.ready" || fail "the notification service did not start"
  faketime -f '@2026-12-15 10:30:00' "$program" --background >"$tmp/agent.log" 2>&1 &
  local agent=$!
  wait_for 60 grep -qs '"summary": "1 entry in Downloads waits for you' "$tmp/calls.jsonl" ||
    fail "no notification: $(cat "$tmp/calls.jsonl" "$tmp/agent.log" 2>/dev/null)"
  wait_for 60 grep -qxF "Review of $downloads: the window comes forward." "$tmp/program.log" ||
    fail "the notification's Review did not reach the window: $(cat "$tmp/agent.log")"
  wait_for 60 selected_is "$downloads" || fail "after Review the window shows $(selected)"
  (($(windows) == 1)) || fail "$(windows) windows after the notification's Review"
  # faketime runs the agent as its child: that child is ended first, by its id.
  local child
  while read -r child; do kill "$child" 2>/dev/null || true; done < <(pgrep -P "$agent" || true)
  kill "$agent" 2>/dev/null || true
  wait "$agent" 2>/dev/null || true
  unset DBUS_SESSION_BUS_ADDRESS
  close_and_check_exit
  echo "PASS: one_window $program"
}

case $mode in
  start) test_start ;;
  one_window) test_one_window ;;
  bridge) test_bridge ;;
  *) fail "unknown mode $mode" ;;
esac
