#!/usr/bin/env bash
# Updating an installed build A to build B, four ways side by side in one run:
#   - the launcher's full-archive update (console mode, --no-run): B's whole archive;
#   - the launcher's delta update, when the host carries zorvantis-publish -index
#     output (a build index beside each archive and a chunk store): only the chunks
#     the installed build lacks;
#   - zsync: an uncompressed tar of B, with A's tar as the seed;
#   - rsync from a local rsync daemon: B's folder onto a copy of A's.
# Build A is about SIZE MiB in 5,000 files of mixed sizes and kinds (as in
# bench/extract.sh); B changes 1 % of them (half with bytes inserted in the middle,
# half with a region overwritten, two of them large) and adds, removes and renames a
# few. nginx serves the host twice: on loopback unthrottled, and with limit_rate
# 20 MB/s standing for a home connection; rsync runs with --bwlimit at the same rate.
# For each way: the bytes that crossed the network (HTTP from nginx's access log,
# rsync from its --stats), the wall time, and the launcher's peak memory; then the
# ratios the game's makers look at, and --verify against sha256sum when the
# launcher has it. Every result is checked against B before it counts.
# Usage: bash bench/delta.sh [size in MiB, default 1024] [build folder, default build]
# With ZORV_BENCH_SHM=1 the files live in /dev/shm instead of the disk; with
# ZORV_BENCH_KEEP=1 the work folder stays for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-1024}
build=${2:-build}
rate=20000000  # bytes per second: "20 MB/s"
cmake --build "$build" --target zorvantis-launcher zorvantis-publish fakegame >/dev/null
for tool in /usr/sbin/nginx zsync zsyncmake rsync /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "delta.sh: $tool is missing: run scripts/setup.sh" >&2; exit 1; }
done

base=/tmp
if [ "${ZORV_BENCH_SHM:-0}" = 1 ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; fi
work=$(mktemp -d "$base/zorv-delta.XXXXXX")
rsync_pid=""
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null
  [ -n "$rsync_pid" ] && kill "$rsync_pid" 2>/dev/null
  wait 2>/dev/null
  if [ "${ZORV_BENCH_KEEP:-0}" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
read -r fast slow rport < <(python3 -c '
import socket
ss = [socket.socket() for _ in range(3)]
for s in ss: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in ss))')
mkdir -p "$work/www" "$work/tmp" "$work/src/B"

# One nginx, two servers over the same folder. The log line carries what the
# measurement adds up: bytes sent with headers, the body alone, the request's length
# (what went up) and the connection it came on.
cat >"$work/nginx.conf" <<CONF
$( [ "$(id -u)" = 0 ] && echo "user root;" )
worker_processes 1;
error_log $work/nginx-error.log;
pid $work/nginx.pid;
events { worker_connections 512; }
http {
  log_format bench '\$server_port \$connection \$status \$bytes_sent \$body_bytes_sent \$request_length \$uri';
  access_log $work/access.log bench;
  default_type application/octet-stream;
  # JSON (the manifest, the build index) goes out compressed to clients that ask, as
  # most hosts and CDNs do.
  types { application/json json; }
  gzip on; gzip_types application/json;
  sendfile on;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  # The cache headers a channel is served with.
  include $PWD/docs/nginx-cache-headers.conf;
  add_header Cache-Control \$zorvantis_cache_control;
  server { listen 127.0.0.1:$fast; root $work/www; }
  server { listen 127.0.0.1:$slow; root $work/www; limit_rate $rate; }
}
CONF
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log"

# The rsync daemon serves build B's folder as module "b". As root it would read the
# files as "nobody", who may not enter the temporary folder: it stays root.
cat >"$work/rsyncd.conf" <<CONF
pid file = $work/rsyncd.pid
use chroot = no
reverse lookup = no
$( [ "$(id -u)" = 0 ] && printf 'uid = root\ngid = root\n' )
[b]
  path = $work/src/B
  read only = yes
CONF
rsync --daemon --no-detach --config="$work/rsyncd.conf" --address=127.0.0.1 --port="$rport" \
  --log-file="$work/rsyncd.log" &
rsync_pid=$!

python3 - "$work" "$mib" "$rate" "$fast" "$slow" "$rport" \
  "$(realpath "$build/zorvantis-launcher")" "$(realpath "$build/zorvantis-publish")" "$(realpath "$build/fakegame")" <<'PY'
import filecmp, json, hashlib, os, random, re, shutil, socket, statistics, subprocess, sys, time

work, mib, rate, fast, slow, rport, launcher, publish, fakegame = sys.argv[1:]
mib, rate = int(mib), int(rate)
www, src, log = f"{work}/www", f"{work}/src", f"{work}/access.log"
EXE = "Zorvantis.x86_64"
WORDS = b"zorvantis velmorine hold the sky climb dive map shader mesh pck "
rsync_bwlimit = rate // 1024  # rsync counts in units of 1024 bytes per second

def step(what):
    """Progress on standard error, so that a long run shows where it is."""
    print(f"delta.sh: {time.perf_counter() - T0:6.1f} s  {what}", file=sys.stderr, flush=True)

T0 = time.perf_counter()

def mb(n): return f"{n / 2**20:.2f} MiB" if n >= 2**20 else f"{n / 1024:.1f} KiB"

# --- the two builds -----------------------------------------------------------------

def make_a(root):
    """bench/extract.sh's generator: 4,950 small files, 50 large ones of the rest.
    Below 1 GiB every size shrinks in proportion, so that a small run keeps the shape."""
    rng = random.Random(5)
    scale = min(1.0, mib / 1024)
    sizes = [max(64, int(rng.choice([2_000, 20_000, 150_000]) * scale)) for _ in range(4_950)]
    rest = max((mib << 20) - sum(sizes), 50 * 1024)
    sizes += [rest // 50] * 50
    for i, size in enumerate(sizes):
        d = f"{root}/pack{i % 40:02d}/sub{i % 7}"
        os.makedirs(d, exist_ok=True)
        with open(f"{d}/file{i:04d}.bin", "wb") as f:
            if i % 3 == 0:  # text-like, compresses well
                f.write((WORDS * (size // len(WORDS) + 1))[:size])
            else:           # already compressed data
                f.write(rng.randbytes(size))
    shutil.copy2(fakegame, f"{root}/{EXE}")

def make_b(a, b):
    """B: a copy of A (times kept, as a build machine's copy would) with 1 % of the
    files changed, half by an insertion in the middle and half by an overwritten
    region, two large files among them; five files added, five removed, five renamed."""
    shutil.rmtree(b, ignore_errors=True)
    shutil.copytree(a, b, symlinks=True)
    rng = random.Random(7)
    files = sorted(os.path.relpath(os.path.join(d, f), b) for d, _, fs in os.walk(b) for f in fs if f != EXE)
    large = [f for f in files if int(f[-8:-4]) >= 4950]
    small = [f for f in files if int(f[-8:-4]) < 4950]
    n = max(2, len(files) // 100)
    changed = rng.sample(large, 2) + rng.sample(small, n - 2)
    for k, rel in enumerate(changed):
        p = f"{b}/{rel}"
        data = open(p, "rb").read()
        text = data.startswith(WORDS[:16])
        def fresh(m):
            return (b"patched %d " % k * (m // 10 + 1))[:m] if text else rng.randbytes(m)
        mid = len(data) // 2
        if k % 2 == 0:
            data = data[:mid] + fresh(max(64, min(len(data) // 8, 8192))) + data[mid:]
        else:
            m = max(64, min(len(data) // 4, 65536))
            data = data[:mid] + fresh(m) + data[mid + m:]
        st = os.stat(p)
        open(p, "wb").write(data)
        # A day later than A's: a copy of the same size made within the same second
        # would pass rsync's quick check.
        os.utime(p, (st.st_atime, st.st_mtime + 86400))
    rest = sorted(set(small) - set(changed))
    picked = rng.sample(rest, 10)
    for rel in picked[:5]:
        os.remove(f"{b}/{rel}")
    for rel in picked[5:]:
        os.rename(f"{b}/{rel}", f"{b}/{rel[:-4]}-renamed.bin")
    os.makedirs(f"{b}/pack40/sub0", exist_ok=True)
    for i in range(5):
        open(f"{b}/pack40/sub0/new{i}.bin", "wb").write(rng.randbytes(max(64, int(150_000 * min(1.0, mib / 1024)))))
    return n

def same_tree(a, b):
    """True when both folders hold the same paths with the same bytes."""
    def listing(r):
        return sorted(os.path.relpath(os.path.join(d, f), r) for d, _, fs in os.walk(r) for f in fs)
    la, lb = listing(a), listing(b)
    return la == lb and all(filecmp.cmp(f"{a}/{p}", f"{b}/{p}", shallow=False) for p in la)

# --- what nginx sent --------------------------------------------------------------

def log_mark():
    return os.path.getsize(log) if os.path.exists(log) else 0

def served(mark):
    """The requests nginx logged since mark: bytes down (headers and bodies), bytes
    up (requests), the number of requests and of connections, and the paths."""
    time.sleep(0.2)  # nginx logs a request as it finishes sending; let the last land
    with open(log, "rb") as f:
        f.seek(mark)
        lines = f.read().decode().split()
    rows = [lines[i:i + 7] for i in range(0, len(lines), 7)]
    return {"down": sum(int(r[3]) for r in rows), "body": sum(int(r[4]) for r in rows),
            "up": sum(int(r[5]) for r in rows), "requests": len(rows),
            "connections": len({(r[0], r[1]) for r in rows}), "paths": [r[6] for r in rows],
            "chunk_connections": len({(r[0], r[1]) for r in rows if "/chunks/" in r[6]}),
            "index_down": sum(int(r[3]) for r in rows if ".index" in r[6]),
            "index_paths": [r[6].rsplit("/", 1)[-1] for r in rows if ".index" in r[6]],
            "statuses": sorted({r[2] for r in rows})}

# --- the host ---------------------------------------------------------------------

def url(port, path): return f"http://127.0.0.1:{port}/{path}"

def help_text(cmd):
    p = subprocess.run(cmd, capture_output=True, text=True)
    return p.stdout + p.stderr

def flag_line(cmd, name):
    """The usage listing's line for flag name ("  -index" or "  -index string"), or None."""
    m = re.search(rf"^\s*--?{name}\b.*$", help_text(cmd), re.M)
    return m.group(0).strip() if m else None

PUB = url(slow, "pub/")  # the address zorvantis-publish writes into its files

def publish_build(name, folder, index):
    """Publishes folder as build name into www/pub, then lays out the views."""
    cmd = [publish, "-host", f"{www}/pub", "-base", PUB, "-build", name]
    if index:
        cmd.append("-index")
    subprocess.run(cmd + [folder], check=True, stdout=subprocess.DEVNULL)
    for way in ("full", "delta") if index else ("full",):
        for throttled in (False, True):
            view(way, throttled)

def view_name(way, throttled): return f"{way}-{'slow' if throttled else 'fast'}"

def view(way, throttled):
    """www/WAY-SPEED: links to the published files, served at the address of one
    server, with latest.json (and an index that names the publish address) rewritten
    for it. The full way's manifest names no index, so that the launcher takes the
    whole archive; the delta way's is the publish tool's own."""
    name = view_name(way, throttled)
    src, dst = f"{www}/pub", f"{www}/{name}"
    new = url(slow if throttled else fast, f"{name}/")
    shutil.rmtree(dst, ignore_errors=True)
    os.makedirs(f"{dst}/builds")
    for e in os.listdir(src):
        if e not in ("latest.json", "builds"):
            os.symlink(f"{src}/{e}", f"{dst}/{e}")
    # An index names the chunk store's address: each view's names the store beside
    # it by a relative address, so that an index is the same on every view (the
    # machines that update from the 20 MB/s view had A installed from the loopback
    # one). Its hash changes with that, and an index patch names the hash of the
    # index it applies to.
    store = (PUB + "chunks/").encode()
    rewritten, new_sha, patches = {}, {}, {}
    for e in os.listdir(f"{src}/builds"):
        p = f"{src}/builds/{e}"
        data = open(p, "rb").read()
        if e.endswith(".index.json") and store in data:
            out = data.replace(store, b"../chunks/")
            open(f"{dst}/builds/{e}", "wb").write(out)
            rewritten[new + "builds/" + e] = out
            new_sha[hashlib.sha256(data).hexdigest()] = hashlib.sha256(out).hexdigest()
        elif ".index-patch-" in e:
            patches[e] = data
        else:
            os.symlink(p, f"{dst}/builds/{e}")
    for e, data in patches.items():
        doc = json.loads(data.decode().replace(store.decode(), "../chunks/"))
        doc["from"] = new_sha.get(doc["from"], doc["from"])
        out = json.dumps(doc, indent=2).encode()
        open(f"{dst}/builds/{e}", "wb").write(out)
        rewritten[new + "builds/" + e] = out
    m = json.loads(open(f"{src}/latest.json").read().replace(PUB, new))
    idx = m.pop("index", None)
    if way == "delta" and isinstance(idx, dict):
        if idx.get("url") in rewritten:
            data = rewritten[idx["url"]]
            idx["sha256"], idx["size"] = hashlib.sha256(data).hexdigest(), len(data)
        for patch in idx.get("patches", []):
            patch["from"] = new_sha.get(patch["from"], patch["from"])
            if patch["url"] in rewritten:
                patch["size"] = len(rewritten[patch["url"]])
        m["index"] = idx
    json.dump(m, open(f"{dst}/latest.json", "w"), indent=2)

def manifest(way, throttled):
    return url(slow if throttled else fast, f"{view_name(way, throttled)}/latest.json")

# --- the launcher -----------------------------------------------------------------

def machine_env(m):
    return dict(os.environ, HOME=f"{m}/home", LOCALAPPDATA=f"{m}/local", APPDATA="")

def launch(m, man, extra=()):
    """One console run on machine folder m; gives (seconds, peak RSS in KiB, output)."""
    for sub in ("home", "local"):
        os.makedirs(f"{m}/{sub}", exist_ok=True)
    cmd = ["/usr/bin/time", "-v", launcher, "--no-ui", "--no-run", "--no-self-update",
           "--dir", f"{m}/install", "--manifest", man, *extra]
    t = time.perf_counter()
    p = subprocess.run(cmd, env=machine_env(m), capture_output=True, text=True)
    took = time.perf_counter() - t
    if p.returncode != 0:
        sys.exit(f"launcher failed ({p.returncode}): {' '.join(cmd[2:])}\n{p.stdout[-2000:]}\n{p.stderr[-2000:]}")
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr).group(1))
    return took, rss, p.stdout

def update_run(snapshot, way, throttled, want):
    """Copies the machine that has A installed, updates it from the way's manifest and
    checks the installed game against want. Gives the figures and the machine."""
    m = f"{work}/m/run-{view_name(way, throttled)}"
    shutil.rmtree(m, ignore_errors=True)
    shutil.copytree(snapshot, m, symlinks=True)
    subprocess.run(["sync"], check=True)  # the copy's write-back is not the update's to pay
    mark = log_mark()
    took, rss, _ = launch(m, manifest(way, throttled))
    s = served(mark)
    if not same_tree(f"{m}/install/game", want):
        sys.exit(f"the launcher's {way} update did not leave build B in {m}/install/game")
    return {"time": took, "rss": rss, **s}, m

def install_a(way, name):
    m = f"{work}/m/{name}"
    launch(m, manifest(way, False))
    if not same_tree(f"{m}/install/game", f"{src}/A"):
        sys.exit(f"the {way} way's install of build A is not build A")
    return m

# --- the peers ----------------------------------------------------------------------

def zsync_run(throttled):
    out = f"{work}/zs"
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    subprocess.run(["sync"], check=True)
    mark = log_mark()
    t = time.perf_counter()
    subprocess.run(["zsync", "-q", "-i", f"{work}/A.tar", "-o", f"{out}/B.tar",
                    url(slow if throttled else fast, "tar/B.tar.zsync")], cwd=out, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["sync", "-f", out], check=True)  # flushed, as the launcher flushes what it installs
    took = time.perf_counter() - t
    s = served(mark)
    if not filecmp.cmp(f"{out}/B.tar", f"{www}/tar/B.tar", shallow=False):
        sys.exit("zsync did not rebuild B.tar")
    shutil.rmtree(out)
    return {"time": took, **s}

def rsync_run(throttled, compress):
    # A copy of A in hard links: rsync writes each file it changes anew and renames it
    # into place, so A's own files stay as they are.
    dest = f"{work}/rs"
    shutil.rmtree(dest, ignore_errors=True)
    shutil.copytree(f"{src}/A", dest, symlinks=True, copy_function=os.link)
    cmd = ["rsync", "-a", "--delete", "--stats"] + (["-z"] if compress else [])
    cmd += [f"--bwlimit={rsync_bwlimit}"] if throttled else []
    subprocess.run(["sync"], check=True)
    t = time.perf_counter()
    p = subprocess.run(cmd + [f"rsync://127.0.0.1:{rport}/b/", dest + "/"], capture_output=True, text=True, check=True)
    subprocess.run(["sync", "-f", dest], check=True)
    took = time.perf_counter() - t
    num = lambda what: int(re.search(rf"^{what}: ([\d,]+)", p.stdout, re.M).group(1).replace(",", ""))
    if not same_tree(dest, f"{src}/B"):
        sys.exit("rsync did not turn A's copy into B")
    shutil.rmtree(dest)
    return {"time": took, "down": num("Total bytes received"), "up": num("Total bytes sent"), "connections": 1}

def wait_for_port(port):
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on 127.0.0.1:{port}")

# --- the run ----------------------------------------------------------------------

for p in (fast, slow, rport):
    wait_for_port(int(p))
fast, slow = int(fast), int(slow)
t0 = time.perf_counter()
step("making builds A and B")
make_a(f"{src}/A")
changed = make_b(f"{src}/A", f"{src}/B")
step("making the tars and B.tar.zsync")
tar = ["tar", "--sort=name", "--mtime=@0", "--owner=0", "--group=0", "--numeric-owner", "-cf"]
os.makedirs(f"{www}/tar")
subprocess.run(tar + [f"{work}/A.tar", "-C", f"{src}/A", "."], check=True)
subprocess.run(tar + [f"{www}/tar/B.tar", "-C", f"{src}/B", "."], check=True)
# A relative address: the client finds the tar beside the .zsync on either server.
subprocess.run(["zsyncmake", "-u", "B.tar", "-o", f"{www}/tar/B.tar.zsync", f"{www}/tar/B.tar"],
               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

results = {}  # (way, throttled) -> figures

# One host folder for both launcher ways: publish writes a build index and chunk
# store beside each archive when it can, and the full way's manifest leaves it out.
delta = None
index_flag = flag_line([publish, "-help"], "index")
if not index_flag:
    delta = "not available in this build (zorvantis-publish has no -index)"
elif index_flag != "-index":
    delta = f"not available: zorvantis-publish lists {index_flag!r}, and this script passes -index alone"
step("publishing A" + ("" if delta else " with -index"))
publish_build("A", f"{src}/A", index=not delta)
if not delta and "index" not in json.load(open(f"{www}/pub/latest.json")):
    delta = "not available in this build (zorvantis-publish -index wrote no index into latest.json)"
step("installing A")
snap = {way: install_a(way, f"{way}-A") for way in (("full",) if delta else ("full", "delta"))}
step("publishing B")
publish_build("B", f"{src}/B", index=not delta)
zip_b = os.path.getsize(f"{www}/pub/builds/B.zip")

step("the launcher's full-archive updates")
for throttled in (False, True):
    results[("full", throttled)], m = update_run(snap["full"], "full", throttled, f"{src}/B")
    shutil.rmtree(m)
shutil.rmtree(snap["full"])

kept = None  # the machine with B installed by the delta path, for --verify
if not delta:
    step("the launcher's delta updates")
    for throttled in (False, True):
        r, m = update_run(snap["delta"], "delta", throttled, f"{src}/B")
        results[("delta", throttled)] = r
        if any(p.endswith("/B.zip") for p in r["paths"]):
            delta = "not available in this build (the launcher fetched B's whole archive despite the index)"
        if kept:
            shutil.rmtree(m)
        else:
            kept = m
    shutil.rmtree(snap["delta"])

step("zsync and rsync")
for throttled in (False, True):
    results[("zsync", throttled)] = zsync_run(throttled)
    results[("rsync", throttled)] = rsync_run(throttled, False)
    results[("rsync -z", throttled)] = rsync_run(throttled, True)

# --verify over the installed build B against sha256sum of the same files.
verify = None
if not flag_line([launcher, "--help"], "verify"):
    verify = "not available in this build (the launcher has no --verify)"
elif delta:
    verify = "not available: it checks against the build index, and the delta path is " + delta
else:
    game = f"{kept}/install/game"
    files = sorted(os.path.join(d, f) for d, _, fs in os.walk(game) for f in fs)
    runs = {"verify": [], "sha256sum": []}
    man = manifest("delta", False)
    for _ in range(3):
        mark = log_mark()
        took, vrss, _ = launch(kept, man, ["--verify"])
        runs["verify"].append(took)
        if any("/chunks/" in p for p in served(mark)["paths"]):
            sys.exit("--verify fetched chunks over an intact install")
        t = time.perf_counter()
        subprocess.run(["xargs", "-0", "sha256sum"], input="\0".join(files).encode(), check=True,
                       stdout=subprocess.DEVNULL)
        runs["sha256sum"].append(time.perf_counter() - t)
    v, s = statistics.median(runs["verify"]), statistics.median(runs["sha256sum"])
    verify = (f"--verify {v:.3f} s, sha256sum {s:.3f} s over {len(files)} files "
              f"(median of 3, warm cache) -> {v / s:.2f}x sha256sum (aim <= 0.5); peak memory {vrss / 1024:.1f} MiB")

# --- the report ---------------------------------------------------------------------

size_a = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(f"{src}/A") for f in fs)
print(f"build A: {mb(size_a)} in 5,000 files; B: {changed} files changed ({changed // 2} with bytes inserted "
      f"mid-file, {changed - changed // 2} overwritten, 2 of them large), 5 added, 5 removed, 5 renamed; "
      f"B's archive {mb(zip_b)}, B's tar {mb(os.path.getsize(f'{www}/tar/B.tar'))}")
print(f"throttled: nginx limit_rate {rate / 1e6:.0f} MB/s per connection; rsync --bwlimit={rsync_bwlimit} "
      f"(KiB/s); one run each, set up in {time.perf_counter() - t0:.0f} s")
print()
print(f"{'way':<24}{'down, loopback':>16}{'time':>10}{'down, 20 MB/s':>16}{'time':>10}{'up':>12}"
      f"{'conns':>7}{'peak RSS':>11}")
ways = [("full", "launcher, full archive"), ("delta", "launcher, delta"), ("zsync", "zsync (tar, seed A)"),
        ("rsync", "rsync daemon -a"), ("rsync -z", "rsync daemon -az")]
for key, label in ways:
    if key == "delta" and delta:
        print(f"{label:<24}  delta: {delta}")
        continue
    f, s = results[(key, False)], results[(key, True)]
    rss = f"{max(f['rss'], s['rss']) / 1024:.1f} MiB" if "rss" in f else "-"
    print(f"{label:<24}{mb(f['down']):>16}{f['time']:>9.2f}s{mb(s['down']):>16}{s['time']:>9.2f}s"
          f"{mb(s['up']):>12}{s['connections']:>7}{rss:>11}")
print("(down: bytes to the client, HTTP headers included, from nginx's log or rsync's \"Total bytes "
      "received\"; up: requests, or rsync's \"Total bytes sent\"; conns: connections in the 20 MB/s run;\n"
      " times end once what was written is on disk: the launcher flushes what it installs, zsync and rsync "
      "are followed by sync -f)")
print()

full_s = results[("full", True)]
zs_s = results[("zsync", True)]
full_rss = max(results[("full", t)]["rss"] for t in (False, True)) / 1024
print(f"launcher full archive: {mb(full_s['down'])} in {full_s['time']:.2f} s at 20 MB/s; "
      f"peak memory {full_rss:.1f} MiB (aim < 64 MiB)")
print(f"zsync / full archive at 20 MB/s: bytes {zs_s['down'] / full_s['down']:.3f}, "
      f"time {zs_s['time'] / full_s['time']:.3f}")
for rk in ("rsync", "rsync -z"):
    r = results[(rk, True)]
    print(f"zsync bytes / {rk} bytes: {zs_s['down'] / r['down']:.2f}; {rk} time at 20 MB/s / full archive: "
          f"{r['time'] / full_s['time']:.3f}")
if delta:
    print(f"delta: {delta}")
else:
    d_s = results[("delta", True)]
    d_rss = max(results[("delta", t)]["rss"] for t in (False, True)) / 1024
    chunks = sum(1 for p in d_s["paths"] if "/chunks/" in p)
    chunk_conns = d_s["chunk_connections"]
    floor = d_s["down"] / rate
    line = max(d_s["time"], floor)
    print(f"delta: {mb(d_s['down'])} in {d_s['requests']} requests ({chunks} chunks over "
          f"{chunk_conns} connections), {d_s['time']:.2f} s at 20 MB/s; peak memory {d_rss:.1f} MiB (aim < 64 MiB)")
    print(f"  of which the index: {mb(d_s['index_down'])} ({', '.join(d_s['index_paths']) or 'none'}); "
          f"B's whole index is {mb(os.path.getsize(f'{www}/pub/builds/B.index.json'))} before compression")
    for rk in ("rsync", "rsync -z"):
        print(f"delta bytes / {rk} bytes: {d_s['down'] / results[(rk, True)]['down']:.2f} (aim <= 1.2)")
    print(f"delta time / full archive time at 20 MB/s: {d_s['time'] / full_s['time']:.3f} (aim <= 0.1); "
          f"/ zsync time: {d_s['time'] / zs_s['time']:.2f}")
    if chunk_conns > 1:
        print(f"  nginx's limit_rate holds each connection to 20 MB/s, not the client: over {chunk_conns} "
              f"connections the delta path could draw up to {chunk_conns * rate / 1e6:.0f} MB/s. A home line of "
              f"20 MB/s shared by them takes no less than the time measured here, nor less than its "
              f"bytes at 20 MB/s ({floor:.2f} s): at least {line:.2f} s, {line / full_s['time']:.3f} of the full "
              f"archive's time and {line / zs_s['time']:.2f} of zsync's")
print(f"verify: {verify}")
PY
