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
#   6. runs it once more: the build is current.
# Everything lives in a temporary folder that is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh >/dev/null
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --parallel 2 --target zorvantis-launcher zorvantis-publish fakegame >/dev/null

work=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A game folder: the stand-in game as the executable, plus some data.
make_game() {
  local dir=$1 build=$2
  mkdir -p "$dir/data"
  cp build/fakegame "$dir/Zorvantis.x86_64"
  head -c $((3 << 20)) /dev/urandom >"$dir/Zorvantis.pck"
  echo "$build" >"$dir/data/version.txt"
}
publish() {
  build/zorvantis-publish -host "$work/host" -base "http://127.0.0.1:$port/" -server 127.0.0.1:7777 "$@"
}
make_game "$work/game-A" 1042
publish -build 1042 -note "FIXES
- crash on join" "$work/game-A"
publish -build 1042-ptr -channel ptr -note "Testing the next build." "$work/game-A"

mkdir -p "$work/tmp"
cat >"$work/nginx.conf" <<CONF
$( [ "$(id -u)" = 0 ] && echo "user root;" )
worker_processes 1;
error_log $work/nginx-error.log;
pid $work/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  types { application/json json; application/zip zip; }
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server { listen 127.0.0.1:$port; root $work/host; }
}
CONF
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log"

export HOME="$work/home" LOCALAPPDATA="$work/appdata" ZORVANTIS_FAKEGAME_SECONDS=10
mkdir -p "$HOME"
launcher=(build/zorvantis-launcher --no-ui --dir "$work/install" --manifest "http://127.0.0.1:$port/latest.json")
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
