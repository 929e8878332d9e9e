#!/usr/bin/env bash
# Smoke test of the desktop window under its own Xvfb: window geometry and title, the start
# page through the custom scheme, the page's checks (smoke.js), the icon after every load, the
# console redirect, storage across a restart with two windows at once, and the exit status.
# usage: smoke.sh SMOKE_PROGRAM CLOSE_PROGRAM PAGES_DIR ARTIFACT_DIR
set -uo pipefail
smoke=$1 close_window=$2 pages=$3 artifacts=$4

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
die() { echo "FAIL: $*" >&2; for f in "$work"/*.log "$work"/*.err; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done; exit 1; }

# Waits up to $2 seconds for the line $1 in report $3 (fails early when process $4 has ended).
wait_for_line() {
  local line=$1 seconds=$2 file=$3 pid=$4
  for _ in $(seq $((seconds * 10))); do
    grep -qxF "$line" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { grep -qxF "$line" "$file" 2>/dev/null; return; }
    sleep 0.1
  done
  return 1
}

window_of() {  # the visible window of process $1
  for _ in $(seq 300); do
    local id
    id=$(xdotool search --all --onlyvisible --pid "$1" --name 'Velmora' 2>/dev/null | head -n1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}

icon_sizes() { xprop -len 1000000 -id "$1" _NET_WM_ICON 2>/dev/null | grep -o 'Icon ([0-9]* x [0-9]*)' | tr '\n' ' '; }
all_sizes='Icon (16 x 16) Icon (24 x 24) Icon (32 x 32) Icon (48 x 48) Icon (64 x 64) Icon (128 x 128) Icon (256 x 256) '

# Closes window $1 like a window manager and expects process $2 to end with status 0.
close_and_expect_zero() {
  "$close_window" "$1" || fail "WM_DELETE_WINDOW could not be sent to $1"
  for _ in $(seq 300); do kill -0 "$2" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$2" 2>/dev/null; then
    fail "the process did not end within 30 s of closing its window"
    kill "$2"
    return
  fi
  local status=0
  wait "$2" || status=$?
  [ "$status" -eq 0 ] && pass "closing the window ends the process with 0" || fail "exit status $status after closing"
}

Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || die "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"
export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
mkdir -p "$artifacts"
nonce="n$(date +%s%N)$RANDOM"
run() {  # run PHASE REPORT [extra args]: starts the smoke program in the background
  local phase=$1 report=$2
  shift 2
  "$smoke" --phase "$phase" --nonce "$nonce" --pages "$pages" --work "$work" --report "$report" "$@" \
    >"$report.err" 2>&1 &
}

# --- no display: one log line, status 1 ---------------------------------------------------
env -u DISPLAY -u WAYLAND_DISPLAY "$smoke" --pages "$pages" --work "$work" --report "$work/nodisplay.log" \
  >"$work/nodisplay.out" 2>&1
status=$?
lines=$(grep -c . "$work/nodisplay.out")
if [ "$status" -eq 1 ] && [ "$lines" -eq 1 ] && grep -q 'no display' "$work/nodisplay.out"; then
  pass "without a display: status 1 and one log line"
else
  fail "without a display: status $status, output: $(cat "$work/nodisplay.out")"
fi

# --- first start ---------------------------------------------------------------------------
first="$work/first.log"
run first "$first" --delay-start-ms 4000
app=$!
pids+=($app)
wid=$(window_of "$app") || die "no window appeared"

sleep 1  # the start page is held back for 4 s: the window shows what it shows before any page
import -window "$wid" "$work/before-load.png" 2>/dev/null
colors=$(convert "$work/before-load.png" -format '%k %[pixel:p{600,400}]' info: 2>/dev/null)
case "$colors" in
  "1 white" | "1 srgb(255,255,255)" | "1 gray(255)") pass "white before the page loads" ;;
  *) fail "before the page loads the window is not plain white: $colors" ;;
esac

geometry=$(xwininfo -id "$wid")
width=$(awk '/Width:/ {print $2}' <<<"$geometry")
height=$(awk '/Height:/ {print $2}' <<<"$geometry")
x=$(awk '/Absolute upper-left X:/ {print $4}' <<<"$geometry")
y=$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$geometry")
[ "$width x $height" = "1200 x 800" ] && pass "size 1200 x 800" || fail "size $width x $height"
[ "$x,$y" = "200,100" ] && pass "centred on the 1600 x 1000 screen" || fail "placed at $x,$y"
xprop -id "$wid" _NET_WM_NAME | grep -qF '"Velmora客服"' && pass "title" || fail "title: $(xprop -id "$wid" _NET_WM_NAME)"
xprop -id "$wid" WM_NORMAL_HINTS | grep -q 'minimum size: 900 by 600' && pass "minimum size 900 x 600" ||
  fail "size hints: $(xprop -id "$wid" WM_NORMAL_HINTS)"

wait_for_line "ok checks-done" 120 "$first" "$app" || die "the page did not finish its checks"
import -window root "$artifacts/window-smoke.png"

# The icon is set after the load; removed by hand, it is back after a reload.
[ "$(icon_sizes "$wid")" = "$all_sizes" ] && pass "icon in 7 sizes after the load" || fail "icon: $(icon_sizes "$wid")"
xprop -id "$wid" -remove _NET_WM_ICON
[ -z "$(icon_sizes "$wid")" ] || fail "the icon could not be removed for the reload check"
touch "$work/reload"
wait_for_line "ok reloaded" 60 "$first" "$app" || fail "the page did not come back after its reload"
[ "$(icon_sizes "$wid")" = "$all_sizes" ] && pass "icon set again after a reload" || fail "icon after reload: $(icon_sizes "$wid")"

touch "$work/navigate"
wait_for_line "ok tenant-redirect" 60 "$first" "$app" || fail "the console redirect did not reach the web edition"
close_and_expect_zero "$wid" "$app"

# --- second start, two windows at once on the same storage -----------------------------------
run second "$work/second-a.log"
app_a=$!
pids+=($app_a)
run second "$work/second-b.log"
app_b=$!
pids+=($app_b)
wid_a=$(window_of "$app_a") || die "the second start opened no window"
wid_b=$(window_of "$app_b") || die "a second process at the same time opened no window"
[ "$wid_a" != "$wid_b" ] && pass "two processes, two windows" || fail "one window for two processes"
for side in a b; do
  pid_var="app_$side"
  wait_for_line "ok checks-done" 60 "$work/second-$side.log" "${!pid_var}" || fail "second start $side did not finish"
done
close_and_expect_zero "$wid_a" "$app_a"
close_and_expect_zero "$wid_b" "$app_b"

# --- every check the page and the program reported -------------------------------------------
required=(start-page json-post put-text formdata-fetch formdata-xhr blob-fetch blob-xhr formdata-xhr-abort
  stream-big broken-abort broken-short page-abort writer-saw-close status-codes concurrent redirect-subresource
  checks-done reloaded tenant-redirect)
for name in "${required[@]}"; do
  grep -qxF "ok $name" "$first" && pass "$name" || fail "$name: $(grep -F " $name" "$first" | head -n1)"
done
for side in a b; do
  grep -qxF "ok storage-read" "$work/second-$side.log" && pass "storage read back by start $side" ||
    fail "storage in start $side: $(grep -F storage-read "$work/second-$side.log")"
done
if grep -h '^FAIL' "$first" "$work"/second-*.log; then fail "the lines above"; fi

if [ "$failures" -gt 0 ]; then
  for f in "$work"/*.err; do echo "--- $f" >&2; cat "$f" >&2; done
  echo "$failures failure(s); screenshot: $artifacts/window-smoke.png" >&2
  exit 1
fi
echo "window smoke test passed; screenshot: $artifacts/window-smoke.png"
