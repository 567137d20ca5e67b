#!/usr/bin/env bash
# Start-up cost of the launcher's version query (the probe a self-update runs on a
# downloaded launcher) against curl's own version query, measured side by side.
# Usage: bash bench/startup.sh [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
exe=${1:-build}/zorvantis-launcher
[ -x "$exe" ] || { echo "build the launcher first: $exe is missing" >&2; exit 1; }

json=$(mktemp)
trap 'rm -f "$json"' EXIT
hyperfine --warmup 20 --runs 300 -N --export-json "$json" "$exe --version" "curl --version" >/dev/null 2>&1
python3 - "$json" <<'PY'
import json, sys
r = {x["command"].split()[0].rsplit("/", 1)[-1]: x for x in json.load(open(sys.argv[1]))["results"]}
l, c = r["zorvantis-launcher"], r["curl"]
print(f"--version: launcher {l['mean']*1e3:.2f} ms, curl {c['mean']*1e3:.2f} ms, ratio {l['mean']/c['mean']:.2f}")
PY
rss() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
l=$(rss "$exe" --version); c=$(rss curl --version)
echo "max RSS: launcher ${l} KiB, curl ${c} KiB, ratio $(python3 -c "print(f'{$l/$c:.2f}')")"
stripped=$(mktemp); strip -o "$stripped" "$exe"
echo "binary: $(stat -c %s "$exe") bytes, stripped $(stat -c %s "$stripped") bytes"; rm -f "$stripped"
