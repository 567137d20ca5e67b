#!/usr/bin/env bash
# Takes a picture of the launcher's window showing text from outside in many scripts:
# the same start as scripts/screenshot.sh (a demo host on 127.0.0.1 with nginx, a
# fresh install folder, the window on an X server of its own), with a build name and
# notes in Latin with accents, Cyrillic, Greek and Vietnamese, a decomposed accent, a
# long word, invisible format characters, a terminal escape sequence and characters
# no face of the window carries (CJK, Hebrew, an emoji). Grabs the window into OUT.png
# once it shows the installed build.
# Usage: bash scripts/screenshot-text.sh OUT.png [build folder, default build]
set -euo pipefail
out=$(realpath -m "${1:?usage: bash scripts/screenshot-text.sh OUT.png [build folder]}")
cd "$(dirname "$0")/.."
build=${2:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" -j2 zorvantis-launcher zorvantis-publish fakegame xshot >/dev/null

work=$(mktemp -d)
# shellcheck source=scripts/host.sh
source scripts/host.sh
launcher_pid=
cleanup() {
  # The window ends by the signal: its status is not the script's.
  [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null && { wait "$launcher_pid" 2>/dev/null || true; }
  host_stop
  rm -rf "$work"
}
trap cleanup EXIT
host_serve

host_make_game "$work/game" 1042
host_publish -build "1042-Ωmega-Жар-Việt" -note "FIXES
- Voice chat stayed muted after a reconnect" "$work/game"
host_add_note "$work/host" '{"date": "2024-05-31", "title": "Обновление · Ενημέρωση · Cập nhật", "tag": "next",
  "body": "ИСПРАВЛЕНИЯ · ΔΙΟΡΘΏΣΕΙΣ\n- Łódź, São Paulo, Ærøskøbing: naïve café, crème brûlée\n- Decomposed: Cafe\u0301, A\u030Angström → ★ thin\u2009space\n- Сервер больше не падает при входе\n- Διορθώσεις: ο διακομιστής δεν κολλάει πια\n- Tiếng Việt: Cập nhật hiển thị đúng dấu\n\nLONG WORD\n- Donaudampfschifffahrtselektrizitätenhauptbetriebswerkbauunterbeamtengesellschaft\n\nHIDDEN AND MISSING\n- zero\u200bwidth co\u00adop \u202eevil\u202c \u2066iso\u2069 \u001b[2Jcleared\n- 中文 שלום 😀 stay out of reach"}'
export HOME="$work/home" LOCALAPPDATA="$work/appdata"
mkdir -p "$HOME" "$work/install"
echo '{"channel": "live", "name": "Drevo"}' >"$work/install/settings.json"
launcher=("$build/zorvantis-launcher" --dir "$work/install" --manifest "$host_url")
"${launcher[@]}" --no-run </dev/null >"$work/install.log" || { cat "$work/install.log" >&2; exit 1; }

xvfb_start xvfb display
DISPLAY=$display ZORVANTIS_FRAME_TRACE=1 "${launcher[@]}" </dev/null >"$work/window.log" 2>&1 &
launcher_pid=$!
log="$work/install/launcher.log"
mark=$(wc -l <"$log")
for _ in $(seq 1 300); do
  tail -n +$((mark + 1)) "$log" | grep -qE "phase [0-9]+ -> 4\b" && break
  kill -0 "$launcher_pid" 2>/dev/null || { cat "$work/window.log" >&2; exit 1; }
  sleep 0.1
done
sleep 2  # the news task and the frames it asks for
DISPLAY=$display "$build/xshot" "$out" ZORVANTIS
grep -E "fonts built again|frame 1 " "$work/window.log" || true
echo "wrote $out"
