#!/usr/bin/env bash
# Whole workflows replayed in the real window (ryx --replay) against the real renderer
# (zentraview --headless on the phantom), each checked by what the user would see: the lines drawn,
# the summaries, the files written, the channels the renderer holds (a second workstation connected
# to it reports them) and a screenshot of the window that is not blank. Last, the renderer is killed
# under a running workstation: the window says so, the session can still be saved, and it quits.
# usage: e2e_replay.sh ZENTRAVIEW RYX OUT_DIR
set -u
zentraview=$1 ryx=$2 out=$3
command -v convert >/dev/null || exit 77
. "$(dirname "$0")/private_display.sh"
start_private_display
[ -n "${DISPLAY:-}" ] || exit 77
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
board=$((5000 + $$ % 4000))
dir=$(mktemp -d "$out/e2e_replay.XXXXXX")
zv="" rx="" zv3d=""
cleanup() {
  for p in $rx $zv $zv3d $xvfb; do kill "$p" 2>/dev/null; done
  for p in $rx $zv $zv3d $xvfb; do wait "$p" 2>/dev/null; done
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$dir/ryx.log" ] && grep -E "report:|replay:|Renderer|Err" "$dir/ryx.log" | tail -20; exit 1; }

bb() { echo "/dev/shm/KUB_IPC_BB($(printf %04d "$1"))"; }
# free_board N: N, or the next number whose boards nobody holds (other tests run renderers too).
free_board() {
  local b=$1
  while [ -e "$(bb "$b")" ]; do b=$((b + 1)); done
  echo "$b"
}
start_renderer() {
  "$zentraview" --board "$board" --headless >"$dir/zv.log" 2>&1 &
  zv=$!
  local rb
  rb="/dev/shm/KUB_IPC_RB($(printf %04d "$board"))" # the last board a renderer makes
  for _ in $(seq 100); do [ -e "$rb" ] && break; kill -0 "$zv" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$zv" 2>/dev/null || fail "no renderer on board $board: $(cat "$dir/zv.log")"
}

# replay NAME: runs $dir/NAME.ryx in a workstation; its console goes to $dir/NAME.log.
replay() {
  local t0=$(date +%s%N)
  timeout 60 "$ryx" --replay "$dir/$1.ryx" "$board" >"$dir/$1.log" 2>&1
  local status=$?
  cp "$dir/$1.log" "$dir/ryx.log"
  [ "$status" -eq 0 ] || fail "$1: exit status $status"
  grep -q "replay: done, .* 0 failed" "$dir/$1.log" || fail "$1: replay lines failed"
  echo "$1: $(( ($(date +%s%N) - t0) / 1000000 )) ms"
}
# reports NAME: the report lines of a run, one per line.
reports() { grep "^report:" "$dir/$1.log"; }
number() { sed -n "s/.* \([0-9][0-9]*\) $1.*/\1/p" | head -1; }
not_blank() {
  [ -s "$1" ] || fail "no screenshot $1"
  local sd
  sd=$(convert "$1" -colorspace Gray -format '%[fx:standard_deviation]' info:) || fail "unreadable $1"
  awk -v s="$sd" 'BEGIN { exit !(s > 0.02) }' || fail "blank screenshot $1 ($sd)"
}
quit='menu /File/Quit
answer question ok'

board=$(free_board "$board")
start_renderer

# 1. Fiber tracking: the default sphere seed; a freehand seed drawn in the seed view, whose lines are
#    exported whole; a sphere target; a freehand target and the same outline as avoidance, which
#    split the lines between them; a listed ROI (the default sphere ROI) as seed.
cat >"$dir/tracking.ryx" <<EOF
select Study_performer/list 0
click Study_performer/Analyze_and_Display
report
choose Study_performer/Fiber_tracking/Seed/Freehand
drag Study_performer/Fiber_tracking/Seed/view 1 96,96 160,96 160,160 96,160 96,96 > 96,96
click Study_performer/Analyze_and_Display
report
screenshot $dir/seed.png
menu /File/Export/Track lines (.tck \/ .trk) 
answer file $dir/lines.tck
report
toggle Study_performer/Fiber_tracking/Target/Use on
click Study_performer/Analyze_and_Display
report
choose Study_performer/Fiber_tracking/Target/Freehand
drag Study_performer/Fiber_tracking/Target/view 1 120,60 136,60 136,200 120,200 120,60 > 120,60
click Study_performer/Analyze_and_Display
report
toggle Study_performer/Fiber_tracking/Target/Use off
toggle Study_performer/Fiber_tracking/Avoidance/Use on
choose Study_performer/Fiber_tracking/Avoidance/Freehand
drag Study_performer/Fiber_tracking/Avoidance/view 1 120,60 136,60 136,200 120,200 120,60 > 120,60
click Study_performer/Analyze_and_Display
report
toggle Study_performer/Fiber_tracking/Avoidance/Use off
choose Study_performer/Fiber_tracking/Seed/Listed
select Study_performer/Fiber_tracking/Seed/list 0
click Study_performer/Analyze_and_Display
report
screenshot $dir/tracking.png
$quit
EOF
replay tracking
r() { reports tracking | sed -n "$1p"; }
[ "$(r 1 | number lines)" -gt 0 ] || fail "default sphere seed: no lines ($(r 1))"
lines=$(r 2 | number lines)
[ -n "$lines" ] && [ "$lines" -gt 0 ] || fail "freehand seed: no lines ($(r 2))"
r 2 | grep -q "Drawn Lines: *$lines|" || fail "summary does not count the $lines lines drawn"
r 3 | grep -q "status \"$lines track lines exported.\"" || fail "export count: $(r 3)"
[ -s "$dir/lines.tck" ] || fail "no lines.tck"
grep -aq "count: $lines" "$dir/lines.tck" || fail "lines.tck does not hold $lines lines"
sphere_target=$(r 4 | number lines)
[ "$sphere_target" -gt 0 ] && [ "$sphere_target" -lt "$lines" ] || fail "sphere target: $(r 4)"
through=$(r 5 | number lines) avoiding=$(r 6 | number lines)
[ "$through" -gt 0 ] && [ "$through" -lt "$lines" ] || fail "freehand target: $(r 5)"
[ $((through + avoiding)) -eq "$lines" ] || fail "target $through + avoidance $avoiding != $lines lines"
[ "$(r 7 | number lines)" -gt 0 ] || fail "listed sphere seed: no lines ($(r 7))"
echo "tracking lines: default sphere $(r 1 | number lines), freehand $lines, sphere target $sphere_target," \
     "freehand target $through, freehand avoidance $avoiding, listed sphere $(r 7 | number lines)"
not_blank "$dir/tracking.png"
not_blank "$dir/seed.png"

# 1b. Listed regions from the ROI editor: the same outline drawn as a freehand ROI and listed as the
#     target keeps the lines the drawn target kept; a sphere avoidance drops what the sphere target
#     kept; voxel statistics over the listed ROI.
cat >"$dir/listed.ryx" <<EOF
page pages 1
select ROI_editor/list 1
drag ROI_editor/Freehand_ROI/view 1 120,60 136,60 136,200 120,200 120,60 > 120,60
page pages 0
select Study_performer/list 0
choose Study_performer/Fiber_tracking/Seed/Freehand
drag Study_performer/Fiber_tracking/Seed/view 1 96,96 160,96 160,160 96,160 96,96 > 96,96
toggle Study_performer/Fiber_tracking/Target/Use on
choose Study_performer/Fiber_tracking/Target/Listed
select Study_performer/Fiber_tracking/Target/list 1
click Study_performer/Analyze_and_Display
report
toggle Study_performer/Fiber_tracking/Target/Use off
toggle Study_performer/Fiber_tracking/Avoidance/Use on
choose Study_performer/Fiber_tracking/Avoidance/Sphere
click Study_performer/Analyze_and_Display
report
select Study_performer/list 2
toggle Study_performer/Voxel_statistics/ROI/Box_VOI off
choose Study_performer/Voxel_statistics/ROI/Listed
select Study_performer/Voxel_statistics/ROI/list 1
click Study_performer/Analyze_and_Display
report
$quit
EOF
replay listed
l() { reports listed | sed -n "$1p"; }
[ "$(l 1 | number lines)" -eq "$through" ] || fail "listed freehand target: $(l 1 | number lines) lines, drawn target $through"
[ "$(l 2 | number lines)" -eq $((lines - sphere_target)) ] || fail "sphere avoidance: $(l 2)"
l 3 | grep -q "Valid Tensors: [1-9]" || fail "statistics over the listed ROI: $(l 3)"

# 2. A new fiber modeling study with a freehand seed; a diffusion profile on a freehand region (its
#    So filter opened above the phantom's So of 1000); voxel statistics on the whole volume.
cat >"$dir/studies.ryx" <<EOF
menu /Study/New/Fiber modeling
choose Study_performer/Fiber_modeling/Seed/Freehand
drag Study_performer/Fiber_modeling/Seed/view 1 112,112 144,112 144,144 112,144 112,112 > 112,112
click Study_performer/Analyze_and_Display
report
select Study_performer/list 1
entry Study_performer/Diffusion_profile/Setting/Show_if/entry#6 2000
toggle Study_performer/Diffusion_profile/ROI/Box_VOI off
choose Study_performer/Diffusion_profile/ROI/Freehand
drag Study_performer/Diffusion_profile/ROI/view 1 112,112 144,112 144,144 112,144 112,112 > 112,112
click Study_performer/Analyze_and_Display
report
select Study_performer/list 2
click Study_performer/Analyze_and_Display
report
$quit
EOF
replay studies
reports studies | sed -n 1p | grep -q 'type 3 status 1' || fail "fiber modeling not analysed: $(reports studies | sed -n 1p)"
[ "$(reports studies | sed -n 1p | number lines)" -gt 0 ] || fail "fiber modeling drew no lines"
[ "$(reports studies | sed -n 2p | number objects)" -gt 0 ] || fail "diffusion profile drew nothing"
reports studies | sed -n 3p | grep -q 'type 2 status 1' || fail "voxel statistics not analysed"

# 3. The maps, a saved session, and the session opened again; a second workstation on the renderer
#    sees every channel.
cat >"$dir/maps.ryx" <<EOF
menu /Special/Add computational channels
report
menu /File/Save work data
answer file $dir/work.ses
menu /File/Open work data
answer question ok
answer file $dir/work.ses
report
screenshot $dir/maps.png
$quit
EOF
replay maps
reports maps | sed -n 1p | grep -q 'x 35(ch); MPG ready' || fail "maps: $(reports maps | sed -n 1p)"
reports maps | sed -n 2p | grep -q 'x 35(ch); MPG ready' || fail "reopened session: $(reports maps | sed -n 2p)"
grep -q "Main loop: longest gap" "$dir/maps.log" || fail "no main loop gap line"
grep "Main loop: longest gap" "$dir/maps.log"
not_blank "$dir/maps.png"
printf 'report\n%s\n' "$quit" >"$dir/second.ryx"
replay second
reports second | grep -q 'x 35(ch); MPG ready' || fail "the renderer does not hold every channel: $(reports second)"

# The renderer with its 3D window, where the build has one: it takes the workstation's start-up
# groups and its picture is not blank.
board3d=$(free_board $((board + 1)))
"$zentraview" --board "$board3d" --screenshot "$dir/zentraview.png" >"$dir/zv3d.log" 2>&1 &
zv3d=$!
# The request board is the last one a renderer makes.
rb3d="/dev/shm/KUB_IPC_RB($(printf %04d "$board3d"))"
for _ in $(seq 100); do [ -e "$rb3d" ] && break; kill -0 "$zv3d" 2>/dev/null || break; sleep 0.1; done
if grep -q "no VTK window" "$dir/zv3d.log"; then
  echo "3D window: not in this build"
else
  kill -0 "$zv3d" 2>/dev/null || fail "the 3D window renderer stopped: $(cat "$dir/zv3d.log")"
  printf 'report\nwait 1000\n%s\n' "$quit" >"$dir/window.ryx"
  timeout 60 "$ryx" --replay "$dir/window.ryx" "$board3d" >"$dir/window.log" 2>&1 || fail "workstation on the 3D window renderer"
  for _ in $(seq 50); do [ -s "$dir/zentraview.png" ] && break; sleep 0.1; done
  not_blank "$dir/zentraview.png"
  echo "3D window: $dir/zentraview.png"
fi
kill "$zv3d" 2>/dev/null; wait "$zv3d" 2>/dev/null; zv3d=""

# 4. The renderer dies under a running workstation: said in the window, the session is still saved;
#    a renderer started again on the board gets the whole volume back, and the program quits.
cat >"$dir/lost.ryx" <<EOF
report
wait 1500
click Study_performer/Analyze_and_Display
report
menu /File/Save work data
answer file $dir/after.ses
wait 3000
report
$quit
EOF
t0=$(date +%s)
timeout 60 "$ryx" --replay "$dir/lost.ryx" "$board" >"$dir/lost.log" 2>&1 &
rx=$!
for _ in $(seq 100); do grep -q "^report:" "$dir/lost.log" && break; sleep 0.1; done
kill -KILL "$zv"; wait "$zv" 2>/dev/null; zv=""
for _ in $(seq 100); do [ "$(grep -c "^report:" "$dir/lost.log")" -ge 2 ] && break; sleep 0.1; done
start_renderer
wait "$rx"; status=$?; rx=""
cp "$dir/lost.log" "$dir/ryx.log"
[ "$status" -eq 0 ] || fail "lost renderer: exit status $status"
grep -q "Renderer lost: ZENTRAVIEW on board $board is gone" "$dir/lost.log" || fail "the loss was not said"
reports lost | sed -n 2p | grep -q 'status " Renderer lost' || fail "the status bar does not say it: $(reports lost | sed -n 2p)"
[ -s "$dir/after.ses" ] || fail "no session saved after the loss"
reports lost | sed -n 3p | grep -q 'status " Renderer back."' || fail "not back: $(reports lost | sed -n 3p)"
echo "lost renderer and back: quit $(( $(date +%s) - t0 )) s after start"
replay second
reports second | grep -q 'x 35(ch); MPG ready' || fail "the new renderer lacks channels: $(reports second)"
echo "ok: $dir"
