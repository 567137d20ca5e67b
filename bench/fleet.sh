#!/usr/bin/env bash
# What a fleet of window launchers asks of one host, from one process that runs N of
# them (bench/fleet_bench.cpp) on the launcher's own timings and HTTP code, in
# simulated time compressed 10 times onto real time, against nginx on 127.0.0.1
# serving a signed channel with the cache headers of docs/nginx-cache-headers.conf:
#   1. at rest: requests and bytes per player and day, with the conditional fetches
#      and with plain GETs;
#   2. a release: the host's busiest second and its mean in the minute after it
#      publishes a next build (which launchers pre-load) or a new current build, with
#      the jitter and the release spread and without;
#   3. the end of a 5-minute outage (nginx answers 503) that cut the downloads of half
#      the fleet part way through a pre-load, with the jitter and without.
# The host's side comes from nginx's access log, its times scaled back to simulated
# seconds; then the arithmetic for a million players.
# Usage: bash bench/fleet.sh [launchers, default 10000] [build folder, default build]
# A fleet beyond 10,000 runs at a lower compression (ZORV_FLEET_COMPRESS, 10 unless
# told) on this kind of machine: the figures then take proportionally longer.
# ZORV_FLEET_REST sets the simulated seconds at rest (360 unless told) that scale to a day.
set -euo pipefail
cd "$(dirname "$0")/.."
launchers=${1:-10000}
build=${2:-build}
compress=${ZORV_FLEET_COMPRESS:-10}
for tool in /usr/sbin/nginx python3; do
  command -v "$tool" >/dev/null || { echo "fleet.sh: $tool is missing: run scripts/setup.sh" >&2; exit 1; }
done
cmake --build "$build" --target fleet_bench zorvantis-publish fakegame >/dev/null

# The launchers' folders (some 40,000 small files) live in memory when /dev/shm is there.
base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
work=$(mktemp -d "$base/zorv-fleet.XXXXXX")
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/tmp"
# nginx's root is a link that the fleet points at another host folder at the release.
# While the outage file exists every request is answered 503. The log line carries
# the time in milliseconds, the status, the bytes sent with and without headers, the
# request's own length and the path.
cat >"$work/nginx.conf" <<CONF
$( [ "$(id -u)" = 0 ] && echo "user root;" )
worker_processes 1;
worker_rlimit_nofile 8192;
error_log $work/nginx-error.log;
pid $work/nginx.pid;
events { worker_connections 4096; }
http {
  log_format fleet '\$msec \$status \$bytes_sent \$body_bytes_sent \$request_length \$uri';
  access_log $work/access.log fleet buffer=256k flush=1s;
  default_type application/octet-stream;
  types { application/json json; }
  sendfile on;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  # The cache headers a channel is served with; nginx's own ETag and Last-Modified stay on.
  include $PWD/docs/nginx-cache-headers.conf;
  server {
    listen 127.0.0.1:$port backlog=4096;
    root $work/cur;
    add_header Cache-Control \$zorvantis_cache_control;
    if (-f $work/outage) { return 503; }
  }
}
CONF

# Three host folders: build a current; a's with build b published as the next one
# (to pre-load); a's with build c published as current. The archives are small: the
# fleet counts a download's first request, not its gigabytes.
publish=$(realpath "$build/zorvantis-publish")
key=$PWD/tests/keys/test-signing.pem
url="http://127.0.0.1:$port/"
for b in a b c; do
  mkdir -p "$work/game-$b"
  cp "$build/fakegame" "$work/game-$b/Zorvantis.x86_64"
  head -c 16384 /dev/urandom >"$work/game-$b/data.bin"
done
"$publish" -host "$work/host-a" -base "$url" -build a -sign "$key" -note "Build a." "$work/game-a" >/dev/null
sleep 1  # nginx's validators are the file's time in whole seconds and its size
cp -a "$work/host-a" "$work/host-b"
cp -a "$work/host-a" "$work/host-c"
"$publish" -host "$work/host-b" -base "$url" -build b -sign "$key" -preload -release-at 2099-01-01T00:00:00Z \
  "$work/game-b" >/dev/null
"$publish" -host "$work/host-c" -base "$url" -build c -sign "$key" -note "Build c." "$work/game-c" >/dev/null
ln -sfn "$work/host-a" "$work/cur"
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log"

python3 - "$work" "$port" "$launchers" "$compress" "$(realpath "$build/fleet_bench")" "$key" <<'PY'
import os, shutil, subprocess, sys, time
from collections import Counter, defaultdict

work, port, n, compress, bench, key = sys.argv[1:]
n, compress = int(n), float(compress)
log = f"{work}/access.log"
manifest = f"http://127.0.0.1:{port}/latest.json"
M = 1_000_000
DAY = 86400
T0 = time.perf_counter()

def step(what):
    print(f"fleet.sh: {time.perf_counter() - T0:6.1f} s  {what}", file=sys.stderr, flush=True)

def kind(uri):
    if uri.endswith(".sig"): return "sig"
    if uri.endswith("latest.json"): return "manifest"
    if uri.endswith("news.json"): return "news"
    if uri.endswith(".zip"): return "archive"
    return "other"

def point(target):
    tmp = f"{work}/cur.new"
    if os.path.lexists(tmp): os.remove(tmp)
    os.symlink(target, tmp)
    os.replace(tmp, f"{work}/cur")

def run(name, seconds, host="host-a", extra=()):
    """One fleet run from time 0 to seconds; gives the driver's figures and the
    requests nginx logged meanwhile as (simulated time, kind, status, bytes sent,
    request length)."""
    step(f"{name}: {n} launchers, {seconds} s simulated at {compress:g}x")
    point(f"{work}/{host}")
    root = f"{work}/l"
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    time.sleep(1.2)  # nginx's log buffer empties once a second
    mark = os.path.getsize(log) if os.path.exists(log) else 0
    cmd = [bench, "--manifest", manifest, "--key", key, "--root", root, "--launchers", str(n),
           "--seconds", str(seconds), "--compress", str(compress), *extra]
    p = subprocess.run(cmd, cwd=root, stdout=subprocess.PIPE, text=True)
    if p.returncode != 0:
        sys.exit(f"fleet.sh: {name}: fleet_bench failed ({p.returncode})")
    d = dict(x.split("=", 1) for x in p.stdout.split())
    d = {k: float(v) for k, v in d.items()}
    time.sleep(1.5)
    with open(log) as f:
        f.seek(mark)
        rows = []
        for line in f:
            ms, status, sent, body, up, uri = line.split()
            t = (float(ms) - d["epoch"]) * d["compress"]
            if t >= 0:  # the seeding fetches before time 0 are not the fleet's
                rows.append((t, kind(uri), int(status), int(sent), int(up)))
    shutil.rmtree(root, ignore_errors=True)
    return d, rows

def per_second(rows, lo, hi, kinds=None):
    """Requests in each simulated second of [lo, hi)."""
    c = Counter(int(t) for t, k, *_ in rows if lo <= t < hi and (kinds is None or k in kinds))
    return [c.get(s, 0) for s in range(int(lo), int(hi))]

def gb(b): return f"{b / 1e9:.2f} GB"
def kb(b): return f"{b / 1e3:.1f} kB"

results = {}
REST = int(os.environ.get("ZORV_FLEET_REST", 360))
for name, extra in (("conditional", ()), ("plain", ("--plain",))):
    results[("rest", name)] = run(f"at rest, {name}", REST, extra=extra)
REL = 90
for what, host in (("pre-load", "host-b"), ("new build", "host-c")):
    for jitter in (True, False):
        extra = ["--switch", f"{work}/cur={work}/{host}"] + ([] if jitter else ["--no-jitter"])
        results[("release", what, jitter)] = run(f"release of a {what}, jitter {'on' if jitter else 'off'}", REL,
                                                 extra=extra)
OUT_AT, OUT_FOR, OUT_AFTER = 10, 300, 90
for jitter in (True, False):
    extra = ["--downloading", "0.5", "--outage", f"{work}/outage={OUT_AT}+{OUT_FOR}"] + ([] if jitter else ["--no-jitter"])
    results[("outage", jitter)] = run(f"outage, jitter {'on' if jitter else 'off'}", OUT_AT + OUT_FOR + OUT_AFTER,
                                      host="host-b", extra=extra)
step("done")

# --- the report ---------------------------------------------------------------------

print(f"fleet: {n} window launchers in one process, simulated time at {compress:g}x real time, against nginx on "
      f"127.0.0.1 (one worker); the host is signed (each manifest fetch also fetches latest.json.sig)")
print("launcher timings: re-check every 180 s (±20 % per span with the jitter), phases even over one span; a window "
      "focus on average every 30 min per launcher (a re-check unless one began under 15 s ago); download retries "
      "3 s then 8 s (±20 %), 3 tries; a next build found first waits U[0, 30 s] with the jitter, 0 without")
print("figures: nginx's access log (status, bytes sent with headers, request length), times scaled back to "
      "simulated seconds; 'late' is how far behind its simulated time the fleet sent a request (the machine's lag)")
print()

print(f"1. at rest ({REST} s simulated, scaled to a day; a launcher open all day, the installed build current)")
print(f"   {'fetches':<12}{'req/player/day':>16}{'bytes down/player/day':>23}{'bytes up':>12}{'statuses':>28}")
rest = {}
for name in ("conditional", "plain"):
    d, rows = results[("rest", name)]
    k = DAY / REST / n
    reqs, down, up = len(rows) * k, sum(r[3] for r in rows) * k, sum(r[4] for r in rows) * k
    st = Counter(r[2] for r in rows)
    rest[name] = (reqs, down, up)
    print(f"   {name:<12}{reqs:>16.1f}{kb(down):>23}{kb(up):>12}{', '.join(f'{s}: {c}' for s, c in sorted(st.items())):>28}")
    by = defaultdict(lambda: [0, 0])
    for r in rows:
        by[(r[1], r[2])][0] += 1
        by[(r[1], r[2])][1] += r[3]
    for (kd, s), (c, b) in sorted(by.items()):
        print(f"   {'':<12}  {kd} {s}: {c * k:.1f} requests/day, {b / c:.0f} bytes each")
    print(f"   {'':<12}  (late: mean {d['late_mean']:.2f} s, worst {d['late_max']:.2f} s simulated)")
c, p = rest["conditional"], rest["plain"]
print(f"   conditional / plain: requests {c[0] / p[0]:.2f}, bytes down {c[1] / p[1]:.3f}")
print(f"   expected requests: (86400 / 180 + 86400 / 1800 focus) x 2 (manifest and .sig) = "
      f"{(DAY / 180 + DAY / 1800) * 2:.0f} a day, less the focus events within 15 s of a check")
print()

def release_rows():
    out = []
    for what in ("pre-load", "new build"):
        for jitter in (True, False):
            d, rows = results[("release", what, jitter)]
            sec = per_second(rows, 0, 60)
            arch = per_second(rows, 0, 60, {"archive"})
            out.append((what, jitter, max(sec), sum(sec) / 60, max(arch), sum(arch) / 60, d))
    return out

print("2. the minute after a release (the host's latest.json replaced at time 0, launchers notice at their next re-check)")
print(f"   {'release':<11}{'jitter':>7}{'busiest s':>11}{'mean/s':>9}{'archive: busiest s':>20}{'mean/s':>9}"
      f"{'late worst':>12}")
rel = release_rows()
for what, jitter, peak, mean, apeak, amean, d in rel:
    print(f"   {what:<11}{'on' if jitter else 'off':>7}{peak:>11}{mean:>9.1f}{apeak:>20}{amean:>9.1f}"
          f"{d['late_max']:>11.2f}s")
print(f"   the even spread alone gives {n} / 180 = {n / 180:.1f} launchers noticing a second; a pre-load notice is "
      f"the manifest, its .sig and the archive's first request, a new build's the manifest, its .sig, news.json and its .sig")
print("   the watch's ±20 % only reshuffles phases that are even already, so the manifest load is the same with the "
      "jitter or without; the release spread only moves each download's start by U[0, 30 s] after its re-check: the "
      "archive starts ramp up over the first 30 s instead of at once, which lowers the first minute's mean, and then "
      "run at the same N / 180 a second; the busiest second lies above the mean by chance (about twice the square "
      "root of the mean here, which a larger fleet dilutes)")
print()

print(f"3. the minute after a {OUT_FOR // 60}-minute outage (503 from {OUT_AT} s), half the fleet part way through a "
      f"pre-load download when it began")
print(f"   {'jitter':<8}{'busiest s':>11}{'mean/s':>9}{'archive: busiest s':>20}{'mean/s':>9}"
      f"{'in the outage: busiest s':>26}{'tries due':>16}{'late worst':>12}")
out = {}
for jitter in (True, False):
    d, rows = results[("outage", jitter)]
    end = OUT_AT + OUT_FOR
    sec, arch = per_second(rows, end, end + 60), per_second(rows, end, end + 60, {"archive"})
    during = per_second(rows, OUT_AT, end)
    out[jitter] = (max(sec), sum(sec) / 60, max(arch), sum(arch) / 60)
    print(f"   {'on' if jitter else 'off':<8}{max(sec):>11}{sum(sec) / 60:>9.1f}"
          f"{max(arch):>13} (s {end + arch.index(max(arch))}){sum(arch) / 60:>9.1f}"
          f"{max(during):>19} (s {OUT_AT + during.index(max(during))})"
          f"{int(d['tries_peak']):>9} (s {int(d['tries_peak_at'])}){d['late_max']:>11.2f}s")
print("   tries due: the busiest simulated second of archive tries as the launchers scheduled them, before this "
      "machine's lag spread them; the cut itself brings every downloader's retries at once without the jitter (3 s and 11 s after it, within "
      "the outage, answered 503; with it, over 2.4-3.6 s and 8.8-13.2 s); three failures end the try, and the "
      "pre-load starts again only at the launcher's next re-check, whose phase the outage did not move: the "
      "end of the outage meets the fleet as spread as at rest, jitter or not. The watch's re-check leaves a "
      "pre-load under way be; a focus re-check interrupts it and starts it again, one archive request more "
      "(about N downloading / 1800 a second)")
print()

print(f"extrapolation to {M:,} players (x {M / n:g} of this fleet's figures)")
for name in ("conditional", "plain"):
    reqs, down, up = rest[name]
    print(f"   at rest, {name}: {reqs:.1f} requests/player/day x {M:,} / 86400 s = {reqs * M / DAY:,.0f} requests/s; "
          f"{kb(down)} x {M:,} = {gb(down * M)} a day down ({down * M * 8 / DAY / 1e6:.1f} Mbit/s), {gb(up * M)} up")
for what, jitter, peak, mean, apeak, amean, d in rel:
    print(f"   release ({what}, jitter {'on' if jitter else 'off'}): {mean:.1f} requests/s mean x {M / n:g} = "
          f"{mean * M / n:,.0f} requests/s in the first minute (busiest second here {peak} x {M / n:g} = "
          f"{peak * M / n:,.0f}, an upper bound); archive starts {amean * M / n:,.0f}/s")
for jitter in (True, False):
    peak, mean, apeak, amean = out[jitter]
    print(f"   after the outage (jitter {'on' if jitter else 'off'}): {mean:.1f} requests/s x {M / n:g} = "
          f"{mean * M / n:,.0f} requests/s (busiest second {peak * M / n:,.0f}); archive requests {amean * M / n:,.0f}/s; "
          f"the cut's busiest second of tries due {int(results[('outage', jitter)][0]['tries_peak']) * M / n:,.0f}")
print(f"(whole run {time.perf_counter() - T0:.0f} s)")
PY
