#!/usr/bin/env bash
# The release hour, with and without pre-load, side by side in one run: build A
# installed, then build B (SIZE MiB, sharing no bytes with A) released
#   - without pre-load: published as the current build at the hour, so that the
#     launcher downloads and unpacks it then;
#   - with pre-load: published ahead of the hour with -preload, pre-loaded by a
#     launcher run (not timed: it happens in the days before), then made current with
#     -release at the hour.
# Each way runs for the archives alone and for indexed builds (-index, the delta path).
# A home line of 20 MB/s: nginx's limit_rate for each connection, and the launcher's
# --max-rate for the sum of the delta path's parallel fetches. At the hour
# the console launcher starts and plays (the stand-in game ends at once); the figures
# are the bytes nginx sent in that run (bodies, from its access log; the archive or
# chunks apart), the time from the launcher's start to its "game started" line, and
# its peak memory. The installed tree is checked against B before a figure counts.
# Usage: bash bench/preload.sh [size in MiB, default 1024] [build folder, default build]
# The run needs about 8 times SIZE of free space and takes about 8 minutes at 1 GiB.
# With ZORV_BENCH_SHM=1 the files live in /dev/shm instead of the disk.
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-1024}
build=${2:-build}
rate=20000000  # bytes per second: "20 MB/s"
for tool in /usr/sbin/nginx python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "preload.sh: $tool is missing: run scripts/setup.sh" >&2; exit 1; }
done
cmake --build "$build" --target zorvantis-launcher zorvantis-publish fakegame >/dev/null

base=/tmp
if [ "${ZORV_BENCH_SHM:-0}" = 1 ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; fi
work=$(mktemp -d "$base/zorv-preload.XXXXXX")
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/www" "$work/tmp"
cat >"$work/nginx.conf" <<CONF
$( [ "$(id -u)" = 0 ] && echo "user root;" )
worker_processes 1;
error_log $work/nginx-error.log;
pid $work/nginx.pid;
events { worker_connections 512; }
http {
  log_format bench '\$status \$body_bytes_sent \$uri';
  access_log $work/access.log bench;
  default_type application/octet-stream;
  sendfile on;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  # The cache headers a channel is served with.
  include $PWD/docs/nginx-cache-headers.conf;
  server { listen 127.0.0.1:$port; root $work/www; limit_rate $rate; add_header Cache-Control \$zorvantis_cache_control; }
}
CONF
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log"

python3 - "$work" "$mib" "$rate" "$port" \
  "$(realpath "$build/zorvantis-launcher")" "$(realpath "$build/zorvantis-publish")" "$(realpath "$build/fakegame")" <<'PY'
import filecmp, os, re, shutil, subprocess, sys, time

work, mib, rate, port, launcher, publish, fakegame = sys.argv[1:]
mib, rate = int(mib), int(rate)
EXE = "Zorvantis.x86_64"
log = f"{work}/access.log"
T0 = time.perf_counter()

def step(what):
    print(f"preload.sh: {time.perf_counter() - T0:6.1f} s  {what}", file=sys.stderr, flush=True)

def mb(n): return f"{n / 2**20:.2f} MiB" if n >= 2**20 else f"{n / 1024:.1f} KiB"

def make_build(root, name, seed):
    """SIZE MiB in 2,000 files: most of the bytes in 40 large files, as a game's packs;
    already compressed data, so that the archive weighs what the build does."""
    os.makedirs(root)
    scale = min(1.0, mib / 1024)
    small = [int((20_000 + (i * 7919) % 180_000) * scale) + 64 for i in range(1_960)]
    large = max((mib << 20) - sum(small), 40 * 1024) // 40
    with open("/dev/urandom", "rb") as rnd:
        for i, size in enumerate(small + [large] * 40):
            d = f"{root}/pack{i % 20:02d}"
            os.makedirs(d, exist_ok=True)
            with open(f"{d}/file{i:04d}.bin", "wb") as f:
                left = size
                while left:
                    piece = rnd.read(min(left, 8 << 20))
                    f.write(piece)
                    left -= len(piece)
    with open(f"{root}/version.txt", "w") as f:
        f.write(name + "\n")
    shutil.copy2(fakegame, f"{root}/{EXE}")

def same_tree(a, b):
    def listing(r):
        return sorted(os.path.relpath(os.path.join(d, f), r) for d, _, fs in os.walk(r) for f in fs)
    la, lb = listing(a), listing(b)
    return la == lb and all(filecmp.cmp(f"{a}/{p}", f"{b}/{p}", shallow=False) for p in la)

def pub(host, *args):
    cmd = [publish, "-host", host, "-base", f"http://127.0.0.1:{port}/{os.path.basename(host)}/", *args]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)

def log_mark(): return os.path.getsize(log) if os.path.exists(log) else 0

def served(mark):
    time.sleep(0.2)  # nginx logs a request once it has sent it
    with open(log) as f:
        f.seek(mark)
        rows = [line.split() for line in f if line.strip()]
    body = sum(int(r[1]) for r in rows)
    payload = sum(int(r[1]) for r in rows if r[2].endswith(".zip") or "/chunks/" in r[2])
    return body, payload, len(rows)

def env_for(home):
    env = dict(os.environ, HOME=f"{home}/home", LOCALAPPDATA=f"{home}/local", ZORVANTIS_FAKEGAME_SECONDS="0")
    env.pop("DISPLAY", None)
    return env

def run(home, host, play):
    """The console launcher on install folder home/install against host; the time
    from its start to "game started" when play, else to its end; its peak memory."""
    cmd = ["/usr/bin/time", "-v", launcher, "--no-ui", "--no-self-update", "--dir", f"{home}/install",
           "--manifest", f"http://127.0.0.1:{port}/{os.path.basename(host)}/latest.json", "--max-rate", str(rate)]
    if not play:
        cmd.append("--no-run")
    begun = time.perf_counter()
    p = subprocess.Popen(cmd, env=env_for(home), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    started = None
    for line in p.stdout:
        if started is None and "game started" in line:
            started = time.perf_counter() - begun
    err = p.stderr.read()
    if p.wait() != 0:
        sys.exit(f"preload.sh: the launcher failed:\n{err}\n{open(f'{home}/install/launcher.log').read()[-3000:]}")
    took = time.perf_counter() - begun
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err).group(1))
    return (started if play else took), rss

step(f"making builds A and B of {mib} MiB each")
src = f"{work}/src"
make_build(f"{src}/A", "A", 1)
make_build(f"{src}/B", "B", 2)

results = {}
for indexed in (False, True):
    extra = ["-index"] if indexed else []
    kind = "indexed" if indexed else "archives"
    for way in ("without", "with"):
        name = f"{kind}-{way}"
        host, home = f"{work}/www/{name}", f"{work}/{name}"
        os.makedirs(host)
        step(f"{name}: publishing A and installing it")
        pub(host, "-build", "A", *extra, f"{src}/A")
        run(home, host, play=False)
        if way == "with":
            step(f"{name}: publishing B for pre-load and pre-loading it")
            pub(host, "-build", "B", "-preload", "-release-at", "2030-01-20T10:00:00Z", *extra, f"{src}/B")
            run(home, host, play=False)
            if not os.path.exists(f"{home}/install/preload.json"):
                sys.exit(f"preload.sh: {name}: B was not pre-loaded")
            step(f"{name}: the hour: releasing B")
            pub(host, "-release", "B")
        else:
            step(f"{name}: the hour: publishing B")
            pub(host, "-build", "B", *extra, f"{src}/B")
        subprocess.run(["sync"], check=True)
        mark = log_mark()
        took, rss = run(home, host, play=True)
        body, payload, requests = served(mark)
        if not same_tree(f"{home}/install/game", f"{src}/B"):
            sys.exit(f"preload.sh: {name}: the installed game is not build B")
        results[(kind, way)] = dict(time=took, rss=rss, body=body, payload=payload, requests=requests)
        step(f"{name}: {mb(body)} in {took:.2f} s to PLAY")
        shutil.rmtree(home)

size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(f"{src}/B") for f in fs)
print()
print(f"The release hour of build B ({mb(size)} in {sum(len(fs) for _, _, fs in os.walk(f'{src}/B'))} files), "
      f"a line of {rate / 1e6:.0f} MB/s from nginx on 127.0.0.1, the console launcher from its start to \"game started\"")
print(f"{'':24}{'at the hour':>14}{'of it archive/chunks':>22}{'requests':>10}{'to PLAY':>10}{'peak RSS':>11}")
for kind in ("archives", "indexed"):
    for way in ("without", "with"):
        r = results[(kind, way)]
        label = f"{kind}, {way} pre-load"
        print(f"{label:24}{mb(r['body']):>14}{mb(r['payload']):>22}{r['requests']:>10}{r['time']:>9.2f}s"
              f"{r['rss'] / 1024:>9.1f} MiB")
print()
for kind in ("archives", "indexed"):
    w, wo = results[(kind, "with")], results[(kind, "without")]
    print(f"{kind}: pre-loaded / not, time to PLAY {w['time'] / wo['time']:.3f} "
          f"({w['time']:.2f} s against {wo['time']:.2f} s); bytes at the hour {w['body'] / wo['body']:.5f} "
          f"({mb(w['body'])} against {mb(wo['body'])})")
PY
