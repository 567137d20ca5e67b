#!/usr/bin/env bash
# Takes a picture of the launcher's window as a player sees it with an update waiting:
#   1. builds the launcher, zorvantis-publish, the stand-in game and xshot;
#   2. lays out a download host on the live channel with builds 1041 and 1042 and a
#      feed of notes (heads, bullets, a "coming next" note), serves it with nginx on
#      127.0.0.1, and installs build 1042 into a fresh install folder (--no-run);
#   3. opens the window on an X server of its own, publishes build 1043, and has
#      the window re-check (a focus change) so that an update waits (phase 8, the
#      button reads UPDATE);
#   4. waits for phase 8 in launcher.log and a moment more, and grabs the window
#      into OUT.png.
# Everything else lives in a temporary folder that is removed at the end.
# With --windows, the picture is of the Windows launcher under Wine, the same way:
# build-windows/ZorvantisLauncher.exe (built by scripts/build-windows.sh when it is
# not there; WINDOWS_BUILD names another folder) in a Wine prefix of its own.
# Usage: bash scripts/screenshot.sh [--windows] OUT.png [build folder, default build]
set -euo pipefail
windows=
if [ "${1:-}" = --windows ]; then
  windows=1
  shift
fi
out=$(realpath -m "${1:?usage: bash scripts/screenshot.sh [--windows] OUT.png [build folder]}")
cd "$(dirname "$0")/.."
build=${2:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" -j2 zorvantis-launcher zorvantis-publish fakegame xshot >/dev/null
if [ -n "$windows" ]; then
  winbuild=${WINDOWS_BUILD:-build-windows}
  [ -f "$winbuild/ZorvantisLauncher.exe" ] || bash scripts/build-windows.sh >/dev/null
fi

work=$(mktemp -d)
# shellcheck source=scripts/host.sh
source scripts/host.sh
launcher_pid=
cleanup() {
  # The window ends by the signal: its status is not the script's.
  [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null && { wait "$launcher_pid" 2>/dev/null || true; }
  [ -n "$windows" ] && wineserver -k 2>/dev/null
  host_stop
  rm -rf "$work"
}
trap cleanup EXIT
host_serve
display=
if [ -n "$windows" ]; then
  # Wine's own processes outlive a run and serve the next: every run, the first
  # included, sees the X server.
  host_exe=Zorvantis.exe
  xvfb_start xvfb display
  export WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=$display
  wineboot -i >/dev/null 2>&1
fi

host_make_game "$work/game-A" 1041
host_publish -build 1041 -note "FIXES
- Voice chat stayed muted after a reconnect
- The scoreboard showed last round's kills" "$work/game-A"
host_make_game "$work/game-A" 1042
host_publish -build 1042 -note "FIXES
- A crash on join when the server was full
- Audio cut out after alt-tab

Thanks to everyone who sent logs." "$work/game-A"
host_add_note "$work/host" '{"date": "", "title": "Ranked seasons", "tag": "next",
  "body": "RANKED\n- Eight-week seasons with placement matches\n- Rewards for the top thousand"}'
export HOME="$work/home" LOCALAPPDATA="$work/appdata"
mkdir -p "$HOME" "$work/install"
echo '{"channel": "live", "name": "Drevo"}' >"$work/install/settings.json"
launcher=("$build/zorvantis-launcher" --dir "$work/install" --manifest "$host_url")
if [ -n "$windows" ]; then
  launcher=(wine "$winbuild/ZorvantisLauncher.exe" --dir "$(winepath -w "$work/install")" --manifest "$host_url")
fi
"${launcher[@]}" --no-run </dev/null >/dev/null

# The window's own flow installs whatever is newer when it starts; an update waits
# (phase 8) when a re-check finds one later. So the window starts on build 1042, then
# 1043 is published, and focusing the window re-checks (once 15 s have passed since
# the last look at the manifest). A re-check that finds another build reads the news
# again, so the feed shows 1043's notes.
[ -n "$display" ] || xvfb_start xvfb display
DISPLAY=$display "${launcher[@]}" </dev/null >"$work/window.log" 2>&1 &
launcher_pid=$!
log="$work/install/launcher.log"
mark=$(wc -l <"$log")
# wait_phase N SECONDS: waits until the launcher started here logs a move to phase N.
wait_phase() {
  local i
  for i in $(seq 1 $(($2 * 10))); do
    tail -n +$((mark + 1)) "$log" | grep -qE "phase [0-9]+ -> $1\b" && return 0
    kill -0 "$launcher_pid" 2>/dev/null || { cat "$work/window.log" >&2; return 1; }
    sleep 0.1
  done
  echo "the window did not reach phase $1; launcher.log since its start:" >&2
  tail -n +$((mark + 1)) "$log" >&2
  return 1
}
wait_phase 4 30

host_make_game "$work/game-B" 1043
host_publish -build 1043 -note "NEW MAPS
- Velmorine Gap, a long valley with two bridges
- Night versions of Harrow and Kessel

BALANCE
- Rail rifles reload a little slower" "$work/game-B"
sleep 16
# The focus goes to the screen and comes back, in case the window had it already.
root=$(DISPLAY=$display xdotool search --maxdepth 0 --name '' | head -1)
window=$(DISPLAY=$display xdotool search --name '^ZORVANTIS$' | head -1)
if [ -n "$windows" ]; then
  # Without a window manager Wine keeps the launcher active whatever the X focus
  # does: another program of Wine's takes the activation, and a click on the
  # window's empty corner gives it back.
  DISPLAY=$display wine notepad >/dev/null 2>&1 &
  sleep 3
  DISPLAY=$display xdotool search --name 'Notepad$' windowkill 2>/dev/null || true
  DISPLAY=$display xdotool mousemove --window "$window" 8 8 click 1
else
  DISPLAY=$display xdotool windowfocus --sync "$root"
  sleep 0.3
  DISPLAY=$display xdotool windowfocus --sync "$window"
fi
wait_phase 8 10
sleep 1.5  # the news task and the frames it asks for
DISPLAY=$display "$build/xshot" "$out" ZORVANTIS
echo "wrote $out"
