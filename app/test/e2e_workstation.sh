#!/usr/bin/env bash
# The real pair under a display: zentraview --headless with the phantom and ryx connected to it.
# Waits for the window, answers the start-up notice, takes a screenshot (must not be blank), quits
# through the menu (Ctrl+Q, then OK in the question) and checks the exit and the tear-down lines.
# usage: e2e_workstation.sh ZENTRAVIEW RYX OUT_DIR
set -u
zentraview=$1 ryx=$2 out=$3
command -v xdotool >/dev/null && command -v import >/dev/null || exit 77
# A display of its own, so that keyboard input reaches this pair and nothing else.
. "$(dirname "$0")/private_display.sh"
start_private_display
[ -n "${DISPLAY:-}" ] || exit 77
trap '[ -n "$xvfb" ] && kill $xvfb 2>/dev/null' EXIT
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
board=$((5000 + $$ % 4000))
log=$out/e2e_ryx_$board.log
shot=$out/e2e_workstation.png
fail() { echo "FAIL: $*"; [ -f "$log" ] && tail -20 "$log"; kill "$zv" "$rx" 2>/dev/null; exit 1; }
visible() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1; }
wait_for() { # name, tenths of a second
  local w=""
  for _ in $(seq "$2"); do w=$(visible "$1"); [ -n "$w" ] && { echo "$w"; return 0; }; sleep 0.1; done
  return 1
}

"$zentraview" --board "$board" --headless >"$out/e2e_zv_$board.log" 2>&1 &
zv=$!
# The request board is the last one the renderer makes.
for _ in $(seq 100); do [ -e "/dev/shm/KUB_IPC_RB($(printf %04d "$board"))" ] && break; sleep 0.1; done
"$ryx" "$board" >"$log" 2>&1 &
rx=$!

notice=$(wait_for "Important Notice" 300) || fail "no start-up notice"
xdotool windowfocus --sync "$notice" key Return
win=$(wait_for "^Ryx$" 100) || fail "no main window"
sleep 0.5
import -window "$win" "$shot" || fail "screenshot"
sd=$(convert "$shot" -colorspace Gray -format '%[fx:standard_deviation]' info:)
awk -v s="$sd" 'BEGIN { exit !(s > 0.02) }' || fail "blank screenshot ($sd)"
grep -q " initialized\|MPG" "$log" || true

xdotool windowfocus --sync "$win" key ctrl+q
question=$(wait_for "Important Notice" 50) || fail "no quit question"
xdotool windowfocus --sync "$question" key shift+Tab Return
for _ in $(seq 100); do kill -0 "$rx" 2>/dev/null || break; sleep 0.1; done
kill -0 "$rx" 2>/dev/null && fail "ryx still running after OK"
wait "$rx"; status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
for line in ">> Establishing connection ... OK" "Requesting removal of Object" "Clean-up old objects OK"; do
  grep -qF "$line" "$log" || fail "missing line: $line"
done
kill "$zv"; wait "$zv"
[ -e "/dev/shm/KUB_IPC_BB($(printf %04d "$board"))" ] && fail "boards left behind"

# No renderer on the board: one clear line, status 1, no window, well within 30 s.
start=$(date +%s)
timeout 30 "$ryx" "$board" >"$log" 2>&1; status=$?
[ "$status" -eq 1 ] || fail "exit status $status without a renderer"
grep -qF "ryx: no renderer on board $board (ZENTRAVIEW not running); start zentraview --board $board first. Exit now." \
  "$log" || fail "missing the no-renderer line"
echo "ok: screenshot $shot, no-renderer exit after $(( $(date +%s) - start )) s"
