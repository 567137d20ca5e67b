#!/usr/bin/env bash
# The launcher's bandwidth cap (--max-rate) and the speed and time left its console
# bar shows, measured side by side in one run:
#   - the cap's accuracy at 2 MiB/s and 8 MiB/s, on the archive path (a first install)
#     and on the delta path (build A installed, B or C bringing new chunks), each
#     sized to last about 22 s at its cap, from nginx on 127.0.0.1 unthrottled: the
#     rate achieved (body bytes nginx sent, from its access log, over the time from
#     the "installing build" line that opens the bar to the bar's 100 % drawing, so
#     the unpack is left out; the bar's own first drawing comes a tick after the
#     bytes start) against the cap, and the busiest 1 s: the most bytes the launcher
#     took from its sockets in any 1 s window (ss every 100 ms), beside the same from
#     the disk (the .part file, or the chunk folder);
#   - the shown figures, with nginx's limit_rate trickling a steady 4 MiB/s and no cap
#     in the launcher: every drawing of the bar stamped as it arrives on stdout, the
#     speed shown from 3 s on against 4 MiB/s and against the true 5 s average of the
#     socket reads, and "about N s left" against the time the bar really took to
#     reach 100 %.
# The data is incompressible (random) and shared between the builds by hard links;
# the run needs about 1 GB of free space and takes about 2.5 minutes.
# The figures are reported, not checked: the makers aim at a rate within 5 % of the
# cap and no 1 s window above it by more than one second's worth.
# Usage: bash bench/cap.sh [build folder, default build]
# With ZORV_BENCH_SHM=1 the files live in /dev/shm instead of the disk; with
# ZORV_BENCH_DUMP=DIR each run's stamped output and samples go to DIR as .tsv files.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/.."
build=${1:-build}
for tool in /usr/sbin/nginx python3 ss; do
  command -v "$tool" >/dev/null || { echo "cap.sh: $tool is missing: run scripts/setup.sh" >&2; exit 1; }
done
bins=(zorvantis-launcher zorvantis-publish fakegame)
for b in "${bins[@]}"; do
  if [ ! -x "$build/$b" ]; then
    command -v cmake >/dev/null || { echo "cap.sh: $build/$b is missing and cmake is not there to build it" >&2; exit 1; }
    cmake --build "$build" --target "${bins[@]}" >/dev/null ||
      { echo "cap.sh: building ${bins[*]} in $build failed" >&2; exit 1; }
    break
  fi
done
for b in "${bins[@]}"; do
  [ -x "$build/$b" ] || { echo "cap.sh: $build/$b is missing after the build" >&2; exit 1; }
done

base=/tmp
if [ "${ZORV_BENCH_SHM:-0}" = 1 ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; fi
work=$(mktemp -d "$base/zorv-cap.XXXXXX")
trap 'rm -rf "$work"' EXIT  # serve_nginx replaces it with one that also stops nginx
. "$here/nginx.sh"
# One server: /slow/ trickles 4 MiB/s a connection, the rest goes as fast as loopback
# does. The access log (nginx's "combined" format) gives each request's body bytes.
# Under /slow/, sendfile goes out in 64 KiB pieces: nginx sleeps after each piece for
# as long as the rate asks, and its default 2 MiB pieces would trickle in 2 MiB steps.
serve_nginx "$work" "access_log $work/access.log;" \
  "location /slow/ { limit_rate 4194304; sendfile_max_chunk 64k; }"

python3 - "$work" "$port" \
  "$(realpath "$build/zorvantis-launcher")" "$(realpath "$build/zorvantis-publish")" "$(realpath "$build/fakegame")" <<'PY'
import bisect, os, re, shutil, socket, statistics, subprocess, sys, threading, time

work, port, launcher, publish, fakegame = sys.argv[1:]
www, src, log = f"{work}/www", f"{work}/src", f"{work}/access.log"
MiB = 1 << 20
EXE = "Zorvantis.x86_64"
SECONDS = 22        # how long each capped transfer should last at its cap
SLOW = 4 * MiB      # nginx's limit_rate under /slow/
TIMEOUT = 150       # a launcher run that takes longer than this has hung
T0 = time.perf_counter()

def step(what):
    print(f"cap.sh: {time.perf_counter() - T0:6.1f} s  {what}", file=sys.stderr, flush=True)

def url(path): return f"http://127.0.0.1:{port}/{path}"

# --- the builds -------------------------------------------------------------------

def random_file(path, size):
    with open(path, "wb") as f:
        for off in range(0, size, 4 * MiB):
            f.write(os.urandom(min(4 * MiB, size - off)))

def folder(name, files):
    """src/NAME holding the game executable and the given data files, by hard links."""
    d = f"{src}/{name}"
    os.makedirs(d)
    os.link(f"{src}/{EXE}", f"{d}/{EXE}")
    for target, source in files.items():
        os.link(f"{src}/{source}", f"{d}/{target}")
    return d

def publish_build(host, build, folder, index=False):
    """Publishes folder as build into www/HOST (served at /HOST/); gives its manifest."""
    cmd = [publish, "-host", f"{www}/{host}", "-base", url(f"{host}/"), "-build", build]
    subprocess.run(cmd + (["-index"] if index else []) + [folder], check=True, stdout=subprocess.DEVNULL)
    return url(f"{host}/latest.json")

# --- what nginx sent ---------------------------------------------------------------

LINE = re.compile(r'"(\S+) (\S+)[^"]*" (\d{3}) (\d+)')

def log_mark():
    return os.path.getsize(log) if os.path.exists(log) else 0

def served(mark):
    """(path, status, body bytes) of each request nginx logged since mark."""
    time.sleep(0.2)  # nginx logs a request as it finishes; let the last one land
    with open(log, "rb") as f:
        f.seek(mark)
        text = f.read().decode(errors="replace")
    return [(m.group(2), int(m.group(3)), int(m.group(4))) for m in map(LINE.search, text.splitlines()) if m]

# --- one launcher run, watched ----------------------------------------------------

BAR = re.compile(r"\[[#.]{25}\]\s+(\d+)%\s+(\d+) / (\d+) MB(.*)$")
SPEED = re.compile(r"\u00b7 (\d+(?:\.\d+)?) (KB|MB|GB)/s")
LEFT = re.compile(r"about ((?:\d+ (?:h|min|s) ?)+)left")
UNIT = {"KB": 1024, "MB": MiB, "GB": 1024 * MiB, "h": 3600, "min": 60, "s": 1}

def shown_speed(figures):
    m = SPEED.search(figures)  # a speed right after a dot: "capped at" has words before its figure
    return float(m.group(1)) * UNIT[m.group(2)] if m else None

def shown_left(figures):
    m = LEFT.search(figures)
    if not m:
        return None
    parts = m.group(1).split()
    return sum(int(n) * UNIT[u] for n, u in zip(parts[::2], parts[1::2]))

class Watch:
    """Samples a download every 100 ms two ways: the bytes the launcher has taken from
    its sockets to nginx (each connection's bytes received less what still waits in its
    receive queue, from ss; HTTP headers included), and the bytes on disk (the .part
    files at the top of the install folder, or the chunk folder's files, a file counted
    by its name up to the first dot so that a temporary file renamed into place counts
    once)."""
    def __init__(self, install, what):
        self.install, self.what, self.samples = install, what, []  # (time, reads, disk, ss took)
        self.sizes, self.final = {}, set()
        self.conns, self.closed = {}, 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def disk(self):
        d = self.install if self.what == "part" else f"{self.install}/chunks"
        try:
            entries = list(os.scandir(d))
        except FileNotFoundError:
            entries = []
        for e in entries:
            if self.what == "part" and not e.name.endswith(".part"):
                continue
            key = e.name.split(".", 1)[0] if self.what == "chunks" else e.name
            if key in self.final:
                continue
            try:
                size = e.stat().st_size
            except FileNotFoundError:
                continue
            self.sizes[key] = max(size, self.sizes.get(key, 0))
            if self.what == "chunks" and "." not in e.name:
                self.final.add(key)  # in place under its own name: it is whole
        return sum(self.sizes.values())

    def reads(self):
        out = subprocess.run(["ss", "-tinH", f"( dport = :{port} )"], capture_output=True, text=True).stdout
        local, queued = None, 0
        for line in out.splitlines():
            if not line[:1].isspace():  # "STATE RECV-Q SEND-Q LOCAL PEER"
                f = line.split()
                local, queued = f[3], int(f[1])
                continue
            m = re.search(r"bytes_received:(\d+)", line)
            taken = int(m.group(1)) - queued if m else 0
            if taken < self.conns.get(local, 0):  # the port serves a new connection
                self.closed += self.conns[local]
            self.conns[local] = taken
        return self.closed + sum(self.conns.values())

    def run(self):
        while not self.stop.is_set():
            t = time.perf_counter()
            r = self.reads()
            took = time.perf_counter() - t
            self.samples.append((t + took / 2, r, self.disk(), took))
            self.stop.wait(0.1)

def machine_env(m):
    return dict(os.environ, HOME=f"{m}/home", LOCALAPPDATA=f"{m}/local", APPDATA="")

def launch(m, manifest, cap=None, watch=None):
    """One console run on machine folder m. Gives the bar's drawings as (time, text),
    the disk samples, the launch and exit times and what nginx served meanwhile."""
    for sub in ("home", "local"):
        os.makedirs(f"{m}/{sub}", exist_ok=True)
    cmd = [launcher, "--no-ui", "--no-run", "--no-self-update", "--dir", f"{m}/install", "--manifest", manifest]
    cmd += ["--max-rate", cap] if cap else []
    w = Watch(f"{m}/install", watch) if watch else None
    mark = log_mark()
    pieces, err = [], bytearray()
    start = time.perf_counter()
    if w:
        w.thread.start()
    p = subprocess.Popen(cmd, env=machine_env(m), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    def read_err():
        for chunk in iter(lambda: p.stderr.read(4096), b""):
            err.extend(chunk)
    et = threading.Thread(target=read_err, daemon=True)
    et.start()
    try:
        # Each drawing starts with "\r" and a message ends with "\n": stamp each piece
        # as the read that completes it arrives.
        buf = b""
        fd = p.stdout.fileno()
        killer = threading.Timer(TIMEOUT, p.kill)
        killer.start()
        while True:
            data = os.read(fd, 65536)
            if not data:
                break
            now = time.perf_counter()
            buf += data
            parts = re.split(rb"[\r\n]", buf)
            buf = parts.pop()
            pieces += [(now, x.decode(errors="replace")) for x in parts if x.strip()]
        if buf.strip():
            pieces.append((time.perf_counter(), buf.decode(errors="replace")))
        rc = p.wait()
        killer.cancel()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    end = time.perf_counter()
    if w:
        w.stop.set()
        w.thread.join()
    et.join()
    text = "\n".join(x for _, x in pieces)
    if rc != 0:
        sys.exit(f"cap.sh: the launcher failed ({rc}): {' '.join(cmd)}\n{text[-2000:]}\n{err.decode(errors='replace')[-2000:]}")
    return {"pieces": pieces, "samples": w.samples if w else [], "start": start, "end": end, "served": served(mark)}

def dump(run, name):
    """With ZORV_BENCH_DUMP=DIR: the run's stamped output and samples, for a look."""
    d = os.environ.get("ZORV_BENCH_DUMP")
    if not d:
        return
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/{name}.out.tsv", "w") as f:
        f.writelines(f"{t - run['start']:.3f}\t{x}\n" for t, x in run["pieces"])
    with open(f"{d}/{name}.samples.tsv", "w") as f:
        f.write("seconds\treads\tdisk\tss took\n")
        f.writelines(f"{t - run['start']:.3f}\t{r}\t{d}\t{k:.3f}\n" for t, r, d, k in run["samples"])

def interpolate(pts, ts, t):
    """The bytes at time t between the samples (time, bytes) pts, ts their times."""
    k = bisect.bisect_right(ts, t) - 1
    if k < 0:
        return pts[0][1]
    if k >= len(pts) - 1:
        return pts[-1][1]
    (t0, b0), (t1, b1) = pts[k], pts[k + 1]
    return b0 + (b1 - b0) * (t - t0) / (t1 - t0)

def busiest(samples, column):
    """The most bytes in any 1 s window of the samples, and where it starts: windows
    that start or end at a sample, their other end interpolated. A reads sample whose
    ss took over 20 ms (the machine busy) is left out: when it looked is not known."""
    pts = [(x[0], x[column]) for x in samples if column != 1 or x[3] <= 0.02]
    if len(pts) < 2 or pts[-1][0] - pts[0][0] < 1.0:
        return 0.0, 0.0
    ts = [t for t, _ in pts]
    at = lambda t: interpolate(pts, ts, t)
    best = (0.0, 0.0)
    for t, b in pts:
        if t + 1.0 <= ts[-1]:
            best = max(best, (at(t + 1.0) - b, t))
        if t - 1.0 >= ts[0]:
            best = max(best, (b - at(t - 1.0), t - 1.0))
    return best

START = re.compile(r"^\s*(installing|updating to) build ")

def figures(run, kind, want, name):
    """The figures of one watched run. kind: "archive" or "delta". The transfer runs
    from the line that opens the bar ("installing build ...", printed as the download
    starts; the bar's own first drawing comes a tick later) to the bar's 100 %."""
    dump(run, name)
    draws = [(t, BAR.search(x)) for t, x in run["pieces"]]
    draws = [(t, int(m.group(1)), m.group(4)) for t, m in draws if m]
    if not draws or draws[-1][1] != 100:
        sys.exit(f"cap.sh: {name}: the bar never reached 100 %")
    start = next((t for t, x in run["pieces"] if START.search(x)), draws[0][0])
    full = next(t for t, pct, _ in draws if pct == 100)
    if kind == "archive":
        got = [r for r in run["served"] if r[0].endswith(".zip")]
    else:
        got = [r for r in run["served"] if "/chunks/" in r[0]]
        if any(r[0].endswith(".zip") for r in run["served"]):
            sys.exit(f"cap.sh: {name}: the launcher fetched an archive, not chunks")
    sent = sum(r[2] for r in got)
    if sent < want:
        sys.exit(f"cap.sh: {name}: nginx sent {sent} bytes, less than the {want} the build needs")
    took = full - start
    out = {"bytes": sent, "requests": len(got), "time": took, "rate": sent / took, "after": run["end"] - full,
           "draws": draws, "start": start, "full": full, "bar_lag": draws[0][0] - start,
           "stalled": sum(1 for _, _, f in draws if "stalled" in f)}
    out["samples"] = run["samples"]
    out["peak"], out["peak_at"] = busiest(run["samples"], 1)
    out["peak_at"] -= start
    out["disk_peak"], _ = busiest(run["samples"], 2)
    return out

def mb(n): return f"{n / MiB:.1f} MiB"

# --- the run ------------------------------------------------------------------------

for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", int(port)), 0.2).close()
        break
    except OSError:
        time.sleep(0.05)
else:
    sys.exit(f"cap.sh: nginx does not listen on 127.0.0.1:{port}")

caps = {"2M": 2 * MiB, "8M": 8 * MiB}
step("making the data: random files for 22 s at 2 and 8 MiB/s")
os.makedirs(src)
shutil.copy2(fakegame, f"{src}/{EXE}")
random_file(f"{src}/seed.bin", MiB)
for name, rate in caps.items():
    random_file(f"{src}/d{name}.bin", rate * SECONDS)

step("publishing the archive builds")
archive = {name: publish_build(f"x{name}", f"x{name}", folder(f"x{name}", {"data.bin": f"d{name}.bin"}))
           for name in caps}
# The speed build: 88 MiB, 22 s at 4 MiB/s (the 2 MiB/s data twice).
slow_manifest = publish_build("slow/y", "y", folder("y", {"data.bin": "d2M.bin", "data2.bin": "d2M.bin"}))
slow_size = os.path.getsize(f"{www}/slow/y/builds/y.zip")

step("publishing build A with -index and installing it twice")
dm = publish_build("d", "A", folder("A", {"seed.bin": "seed.bin"}), index=True)
for name in caps:
    launch(f"{work}/m/d{name}", dm)
    if os.path.getsize(f"{work}/m/d{name}/install/game/seed.bin") != MiB:
        sys.exit("cap.sh: build A did not install")

results = {}
for name, cap in caps.items():
    step(f"archive path, first install capped at {name}")
    m = f"{work}/m/x{name}"
    zip_size = os.path.getsize(f"{www}/x{name}/builds/x{name}.zip")
    results[("archive", name)] = figures(launch(m, archive[name], name, "part"), "archive", zip_size, f"archive-{name}")
    if os.path.getsize(f"{m}/install/game/data.bin") != os.path.getsize(f"{src}/d{name}.bin"):
        sys.exit(f"cap.sh: the archive install at {name} is not the build")
    shutil.rmtree(m)

for name, cap in caps.items():
    # B (for 2M) and C (for 8M): build A with one file of new random data.
    build = {"2M": "B", "8M": "C"}[name]
    step(f"delta path, A to {build} capped at {name}")
    publish_build("d", build, folder(build, {"seed.bin": "seed.bin", "data.bin": f"d{name}.bin"}), index=True)
    m = f"{work}/m/d{name}"
    results[("delta", name)] = figures(launch(m, dm, name, "chunks"), "delta", cap * SECONDS, f"delta-{name}")
    if os.path.getsize(f"{m}/install/game/data.bin") != os.path.getsize(f"{src}/d{name}.bin"):
        sys.exit(f"cap.sh: the delta update at {name} did not install {build}")
    shutil.rmtree(m)

step("shown speed and time left: nginx at 4 MiB/s, no cap")
m = f"{work}/m/y"
sp = figures(launch(m, slow_manifest, None, "part"), "archive", slow_size, "shown")
shutil.rmtree(m)
step("done")

# --- the report ---------------------------------------------------------------------

print(f"data: random (incompressible), sized for {SECONDS} s at each cap; nginx on 127.0.0.1, unthrottled")
print("time: from the line that opens the bar (\"installing build\" / \"updating to build\", printed as the "
      "download starts) to the bar's 100 % drawing: the unpack after it is left out")
print("achieved: body bytes nginx sent for the archive or the chunks (its access log) / time")
print("busiest 1 s: the most bytes the launcher took from its sockets in any 1 s window (ss every 100 ms: "
      "bytes received less the receive queue, HTTP headers included); disk: the same from the .part file "
      "or the chunk folder")
print()
print(f"{'case':<12}{'cap':>11}{'sent':>11}{'reqs':>6}{'time':>8}{'achieved':>13}{'/cap':>7}"
      f"{'busiest 1 s':>13}{'/cap':>7}{'at':>7}{'disk /cap':>11}{'stalled':>9}{'unpack':>8}")
for (kind, name), r in results.items():
    cap = caps[name]
    print(f"{kind + ' ' + name:<12}{mb(cap) + '/s':>11}{mb(r['bytes']):>11}{r['requests']:>6}{r['time']:>7.2f}s"
          f"{mb(r['rate']) + '/s':>13}{r['rate'] / cap:>7.3f}{mb(r['peak']):>13}{r['peak'] / cap:>7.3f}"
          f"{r['peak_at']:>6.1f}s{r['disk_peak'] / cap:>11.3f}{r['stalled']:>9}{r['after']:>7.1f}s")
print("  (/cap of achieved: aim 0.95..1.05; busiest 1 s /cap: 1 + the burst in seconds of the cap, aim <= 2;"
      " at: where that window starts; stalled: drawings that said \"stalled\")")
print()

# The shown speed and time left against the truth, from the transfer's start.
t0, end = sp["start"], sp["full"] - sp["start"]
draws = [(t - t0, pct, f) for t, pct, f in sp["draws"]]
known = [t for t, _, f in draws if shown_speed(f) is not None]
speeds = [shown_speed(f) for t, pct, f in draws if t >= 3.0 and pct < 100 and shown_speed(f) is not None]
# The speed the meter should show: the bytes taken from the socket over the 5 s before
# the drawing (or since the start, before 5 s), from the ss samples.
pts = [(x[0] - t0, x[1]) for x in sp["samples"] if x[3] <= 0.02]
ts = [t for t, _ in pts]
versus = [shown_speed(f) / ((interpolate(pts, ts, t) - interpolate(pts, ts, max(t - 5.0, 0.0))) / min(t, 5.0))
          for t, pct, f in draws if t >= 3.0 and pct < 100 and shown_speed(f) is not None]
lefts = []  # (at, shown, true, relative error)
for t, pct, f in draws:
    left = shown_left(f)
    if t >= 3.0 and pct < 100 and left is not None:
        true = end - t
        lefts.append((t, left, true, (left - true) / true if true > 0 else float("inf")))
print(f"shown figures: {mb(sp['bytes'])} through nginx limit_rate 4 MiB/s, no cap: true average "
      f"{sp['rate'] / MiB:.3f} MiB/s over {sp['time']:.2f} s; {len(draws)} drawings; speed first shown "
      f"{known[0] if known else float('nan'):.2f} s after the start; {sp['stalled']} said \"stalled\"")
if speeds:
    print(f"  shown speed from 3 s on ({len(speeds)} drawings): median {statistics.median(speeds) / MiB:.2f}, "
          f"min {min(speeds) / MiB:.2f}, max {max(speeds) / MiB:.2f} MiB/s; against the true 5 s average at each "
          f"drawing (socket reads): median {statistics.median(versus):.3f}, min {min(versus):.3f}, max {max(versus):.3f}")
ranked = lambda xs: max(xs, key=lambda x: abs(x[3])) if xs else None
worst = ranked([x for x in lefts if x[2] >= 5.0])
worst_end = ranked([x for x in lefts if x[2] < 5.0])
worst_abs = max(lefts, key=lambda x: abs(x[1] - x[2])) if lefts else None
def said(w): return f"at {w[0]:.1f} s: shown {w[1]} s, true {w[2]:.1f} s"
if lefts:
    print(f"  time left from 3 s on ({len(lefts)} drawings): mean error {statistics.mean(x[1] - x[2] for x in lefts):+.2f} s,"
          f" worst {worst_abs[1] - worst_abs[2]:+.2f} s ({said(worst_abs)})")
    if worst:
        print(f"  worst relative error with 5 s or more left: {worst[3]:+.2f} ({said(worst)})")
    if worst_end:
        print(f"  worst relative error in the last 5 s, where the whole seconds shown weigh most: {worst_end[3]:+.2f} "
              f"({said(worst_end)})")
print()

rows = []
for (kind, name), r in results.items():
    cap = caps[name]
    rows.append((f"{kind} {name}: achieved rate", f"{r['rate'] / MiB:.3f} MiB/s", f"cap {cap // MiB} MiB/s", r["rate"] / cap))
    rows.append((f"{kind} {name}: busiest 1 s", f"{r['peak'] / MiB:.3f} MiB", f"{cap // MiB} MiB", r["peak"] / cap))
if speeds:
    rows.append(("shown speed from 3 s: median", f"{statistics.median(speeds) / MiB:.2f} MiB/s", "4 MiB/s", statistics.median(speeds) / SLOW))
    rows.append(("shown speed from 3 s: lowest", f"{min(speeds) / MiB:.2f} MiB/s", "4 MiB/s", min(speeds) / SLOW))
    rows.append(("shown speed from 3 s: highest", f"{max(speeds) / MiB:.2f} MiB/s", "4 MiB/s", max(speeds) / SLOW))
    rows.append(("shown speed / true 5 s average: worst", f"{statistics.median(versus):.3f} median", "1",
                 max(versus, key=lambda v: abs(v - 1))))
rows.append(("true average (nginx)", f"{sp['rate'] / MiB:.3f} MiB/s", "4 MiB/s", sp["rate"] / SLOW))
if worst:
    rows.append(("time left, worst from 3 s, >= 5 s left", f"{worst[1]} s", f"{worst[2]:.1f} s true", worst[1] / worst[2]))
if worst_abs:
    rows.append(("time left, worst from 3 s, any", f"{worst_abs[1]} s", f"{worst_abs[2]:.1f} s true",
                 worst_abs[1] / worst_abs[2] if worst_abs[2] > 0 else None))
print(f"{'figure':<42}{'measured':>15}{'against':>15}{'ratio':>8}")
for what, got, ref, ratio in rows:
    print(f"{what:<42}{got:>15}{ref:>15}{'-' if ratio is None else f'{ratio:.3f}':>8}")
print(f"(whole run {time.perf_counter() - T0:.0f} s; aims: achieved within 0.95..1.05 of the cap, busiest 1 s at most "
      f"2x the cap (the cap plus one second's burst); the time-left ratio is shown / true)")
PY
