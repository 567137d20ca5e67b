#!/usr/bin/env bash
# The Windows launcher under Wine against the Linux launcher, measured side by side in
# one run:
#   - the start-up of `--version` (median of twice RUNS, at least 20), with Wine's own
#     start-up beside it (`wine cmd /c exit`, and a program that does nothing), so
#     that the launcher's share shows; the Wine prefix is booted and its server kept
#     running first, as on a machine in use;
#   - the launcher's download and check of a file of MiB from nginx on 127.0.0.1
#     (downloadRetry through bench/download_bench.cpp, built for each system), with
#     curl as the peer;
#   - the console install of a build archive of that size (`--no-ui --no-run`:
#     manifest, download, check, unpack), by each launcher executable;
#   - the size of each stripped executable (the Linux one links its libraries
#     dynamically, the Windows one carries them all).
# Downloads and installs land in /dev/shm when it is there, for both. Runnable by hand;
# not part of CI. The Wine prefix is cached in ~/.cache/zorvantis/wine-bench
# (ZORVANTIS_BENCH_WINEPREFIX names another).
# Usage: bash bench/windows.sh [size in MiB, default 1024] [RUNS, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-1024}
runs=${2:-5}
build=build

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
built() {  # built WHAT COMMAND...: runs a build step quietly, its output shown when it fails
  local what=$1
  shift
  "$@" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; echo "bench/windows.sh: $what failed" >&2; exit 1; }
}
[ -f "$build/CMakeCache.txt" ] || built "cmake" cmake -S . -B "$build" -G Ninja
built "the Linux build" cmake --build "$build" --parallel 2 --target zorvantis-launcher zorvantis-publish fakegame \
  download_bench
built "the Windows build" env BUILD_WINDOWS_JOBS="${BUILD_WINDOWS_JOBS:-2}" bash scripts/build-windows.sh
built "the Windows download_bench" ninja -C build-windows -j 2 download_bench
# Wine's own cost of starting a program: one that does nothing.
echo 'int main(void) { return 0; }' >"$work/empty.c"
built "the empty Windows program" x86_64-w64-mingw32-gcc -O2 -static -s -o "$work/empty.exe" "$work/empty.c"

shm=$work
[ -d /dev/shm ] && [ -w /dev/shm ] && shm=$(mktemp -d /dev/shm/zorv-wbench.XXXXXX)
export WINEPREFIX=${ZORVANTIS_BENCH_WINEPREFIX:-$HOME/.cache/zorvantis/wine-bench} WINEDEBUG=-all
mkdir -p "$(dirname "$WINEPREFIX")"
source scripts/host.sh
cleanup() {
  wineserver -k 2>/dev/null || true
  host_stop
  rm -rf "$work" "$shm"
}
trap cleanup EXIT
host_serve

# One build for both launchers: each finds its own executable in it.
game=$work/game
mkdir -p "$game"
cp "$build/fakegame" "$game/Zorvantis.x86_64"
cp "$build/fakegame" "$game/Zorvantis.exe"
head -c "$((mib << 20))" /dev/urandom >"$game/Zorvantis.pck"
host_publish -build bench -note "bench" "$game"
head -c "$((mib << 20))" /dev/urandom >"$work/host/file.bin"

# A booted prefix whose server stays up between the runs.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
wineserver -p
wine cmd /c exit >/dev/null 2>&1

python3 - "$work" "$shm" "$host_url" "$runs" <<'PY'
import hashlib, json, os, shutil, statistics, subprocess, sys, tempfile, time
work, shm, manifest_url, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
linux, windows = "build/zorvantis-launcher", "build-windows/ZorvantisLauncher.exe"

def wine_path(p):
    return "Z:" + os.path.abspath(p).replace("/", "\\")

# Start-up: hyperfine gives the median of the runs, after a few to warm the caches.
with tempfile.NamedTemporaryFile(suffix=".json") as out:
    subprocess.run(["hyperfine", "-N", "--warmup", "3", "--runs", str(max(runs, 10) * 2), "--export-json", out.name,
                    f"{linux} --version", f"wine {windows} --version", "wine cmd /c exit",
                    f"wine {os.path.join(work, 'empty.exe')}"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    start = [r["median"] for r in json.load(open(out.name))["results"]]

# The file and the archive, with what a manifest would say of them.
file_path = os.path.join(work, "host", "file.bin")
file_sha = hashlib.sha256(open(file_path, "rb").read()).hexdigest()
file_size = os.path.getsize(file_path)
file_url = manifest_url.replace("latest.json", "file.bin")
archive_size = json.load(open(os.path.join(work, "host", "latest.json")))["size"]
target = os.path.join(shm, "file.bin")
install_linux, install_windows = os.path.join(shm, "install-linux"), os.path.join(shm, "install-windows")

def clean(*paths):
    for p in paths:
        if os.path.isdir(p): shutil.rmtree(p)
        for q in (p, p + ".part", p + ".part.sha256"):
            if os.path.isfile(q): os.remove(q)

def once(cmd, prepare):
    prepare()
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    return time.perf_counter() - t

commands = {
    "dl linux": ["build/download_bench", file_url, target, file_sha, str(file_size)],
    "dl windows": ["wine", "build-windows/download_bench.exe", file_url, wine_path(target), file_sha, str(file_size)],
    "dl curl": ["curl", "-s", "-o", target, file_url],
    "install linux": [linux, "--no-ui", "--no-run", "--no-self-update", "--dir", install_linux,
                      "--manifest", manifest_url],
    "install windows": ["wine", windows, "--no-ui", "--no-run", "--no-self-update", "--dir",
                        wine_path(install_windows), "--manifest", manifest_url],
}
prepare = {"install linux": lambda: clean(install_linux), "install windows": lambda: clean(install_windows)}
# Rounds interleave the commands, so that a slow spell of the machine hits all alike.
times = {k: [] for k in commands}
for _ in range(runs):
    for name, cmd in commands.items():
        times[name].append(once(cmd, prepare.get(name, lambda: clean(target))))
clean(target, install_linux, install_windows)
med = {k: statistics.median(v) for k, v in times.items()}

def stripped(tool, exe):
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run([tool, "-o", out.name, exe], check=True)
        return os.path.getsize(out.name)
size_linux = stripped("strip", linux)
size_windows = stripped("x86_64-w64-mingw32-strip", windows)

mib = lambda n: n / 2**20
rate = lambda n, s: f"{mib(n) / s:7.0f} MiB/s"
print(f"Windows launcher under {subprocess.run(['wine', '--version'], capture_output=True, text=True).stdout.strip()}"
      f" against the Linux launcher; medians, {runs} interleaved rounds (start-up: {max(runs, 10) * 2} runs)")
print(f"{'':34} {'Linux':>12} {'Windows/Wine':>14} {'ratio':>7}")
print(f"{'--version start-up':34} {start[0]*1e3:9.1f} ms {start[1]*1e3:11.1f} ms {start[1]/start[0]:6.1f}x")
print(f"{'  wine cmd /c exit':34} {'':12} {start[2]*1e3:11.1f} ms")
print(f"{'  wine empty.exe (Wine alone)':34} {'':12} {start[3]*1e3:11.1f} ms")
print(f"{'  the launcher beyond Wine alone':34} {'':12} {(start[1]-start[3])*1e3:11.1f} ms")
print(f"{'download+verify %.0f MiB' % mib(file_size):34} {med['dl linux']:10.2f} s {med['dl windows']:12.2f} s"
      f" {med['dl windows']/med['dl linux']:6.2f}x")
print(f"{'  as a rate':34} {rate(file_size, med['dl linux']):>12} {rate(file_size, med['dl windows']):>14}")
print(f"{'  curl -s -o (peer)':34} {med['dl curl']:10.2f} s {'':14} "
      f"launcher {med['dl linux']/med['dl curl']:.2f}x / {med['dl windows']/med['dl curl']:.2f}x curl")
print(f"{'console install %.0f MiB archive' % mib(archive_size):34} {med['install linux']:10.2f} s"
      f" {med['install windows']:12.2f} s {med['install windows']/med['install linux']:6.2f}x")
print(f"{'stripped executable':34} {mib(size_linux):8.2f} MiB {mib(size_windows):10.2f} MiB"
      f" {size_windows/size_linux:6.2f}x")
PY
