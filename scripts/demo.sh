#!/usr/bin/env bash
# Shows the launcher doing its job on this machine, with nothing from outside:
#   1. installs what the build needs and builds everything;
#   2. lays out a download host folder with zorvantis-publish: a game build made
#      from the stand-in game (it plays for about 10 seconds and prints what it got)
#      on the live and the test channel, with news;
#   3. serves it with nginx on 127.0.0.1;
#   4. runs the launcher in console mode with a fresh install folder: it installs the
#      build with a progress bar, starts the game and judges the run;
#   5. publishes a second build and runs the launcher again: it updates;
#   6. runs it once more: the build is current;
#   7. when a display answers, opens the window on the same host and publishes a
#      third build while it is open: the window offers UPDATE after its next
#      re-check, and PLAY starts the game. The demo ends when the window closes
#      (and a game started from it has ended).
# Everything lives in a temporary folder that is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh >/dev/null
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --parallel 2 --target zorvantis-launcher zorvantis-publish fakegame >/dev/null

work=$(mktemp -d)
source scripts/host.sh
cleanup() {
  host_stop
  rm -rf "$work"
}
trap cleanup EXIT
host_serve

# A game folder: the stand-in game as the executable, plus 3 MiB of data.
make_game() { host_make_game "$1" "$2" 3; }
publish() { host_publish "$@"; }
make_game "$work/game-A" 1042
publish -build 1042 -note "FIXES
- crash on join" "$work/game-A"
publish -build 1042-ptr -channel ptr -note "Testing the next build." "$work/game-A"

export HOME="$work/home" LOCALAPPDATA="$work/appdata" ZORVANTIS_FAKEGAME_SECONDS=10
mkdir -p "$HOME"
launcher=(build/zorvantis-launcher --no-ui --dir "$work/install" --manifest "$host_url")
echo '{"channel": "live", "name": "Drevo"}' >"$work/install.settings.json"
mkdir -p "$work/install" && mv "$work/install.settings.json" "$work/install/settings.json"

echo "== first start: nothing installed yet"
"${launcher[@]}" </dev/null
echo "   what the game received and printed (install/logs/game-stdout.log):"
sed 's/^/     /' "$work/install/logs/game-stdout.log"
echo
echo "== the makers publish build 1043"
make_game "$work/game-B" 1043
publish -build 1043 -note "NEW MAPS
- Velmorine Gap" "$work/game-B"
echo
echo "== second start: the update"
"${launcher[@]}" --no-run </dev/null
echo
echo "== third start: current"
"${launcher[@]}" --check </dev/null
echo
if [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; then
  echo "== the window on $DISPLAY: build 1043 is installed; close the window to end the demo"
  log="$work/install/launcher.log"
  mark=$(wc -l <"$log")
  build/zorvantis-launcher --dir "$work/install" --manifest "$host_url" </dev/null &
  window=$!
  # The makers publish once the window's own flow has looked at the host.
  for _ in $(seq 1 300); do
    tail -n +$((mark + 1)) "$log" | grep -qE 'phase [0-9]+ -> [4-9]\b' && break
    kill -0 "$window" 2>/dev/null || break
    sleep 0.1
  done
  make_game "$work/game-C" 1044
  publish -build 1044 -note "BALANCE
- Rail rifles reload a little slower" "$work/game-C"
  echo "   the makers published build 1044: the window re-checks when it gains the focus (at most"
  echo "   every 15 s) and every 3 minutes, then offers UPDATE; after the update PLAY starts the game"
  wait "$window" || true
else
  echo "== the window: skipped (no display answers: DISPLAY is unset or its server does not reply)"
fi
