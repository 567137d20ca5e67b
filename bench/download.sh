#!/usr/bin/env bash
# The launcher's verified download against curl, measured side by side in one run:
#   - downloadRetry of a file from nginx on 127.0.0.1 against `curl -s -o`, and
#     against curl followed by `openssl dgst -sha256`;
#   - the resume rehash of a complete partial file against `openssl dgst -sha256`;
#   - the peak memory of the download.
# Usage: bash bench/download.sh [size in MiB, default 1024] [build folder, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-1024}
build=${2:-build}
cmake --build "$build" --target download_bench >/dev/null
bench=$(realpath "$build/download_bench")

work=$(mktemp -d)
. bench/nginx.sh
serve_nginx "$work"
head -c "$((mib << 20))" /dev/urandom >"$work/www/build.zip"
sha=$(openssl dgst -sha256 -r "$work/www/build.zip" | cut -d' ' -f1)
url="http://127.0.0.1:$port/build.zip"
# The downloads land in memory when /dev/shm is there, so that the disk's write-back
# does not swamp the comparison; the served file comes from the page cache.
outdir=$work
[ -d /dev/shm ] && [ -w /dev/shm ] && outdir=$(mktemp -d /dev/shm/zorv-bench.XXXXXX)
trap 'kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work" "$outdir"' EXIT
out="$outdir/out.zip"

python3 - "$bench" "$url" "$out" "$sha" "$work/www/build.zip" <<'PY'
import os, shutil, statistics, subprocess, sys, time
bench, url, out, sha, source = sys.argv[1:]

def once(cmd, prepare=None):
    if prepare: prepare()
    t = time.perf_counter()
    subprocess.run(cmd, shell=isinstance(cmd, str), check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t

def clean():
    for p in (out, out + ".part", out + ".part.sha256"):
        if os.path.exists(p): os.remove(p)

def partial():
    clean()
    shutil.copyfile(source, out + ".part")
    open(out + ".part.sha256", "w").write(sha + "\n")

# Rounds interleave the commands, so that a slow spell of the machine hits all alike.
runs = {k: [] for k in ("launcher", "curl", "both", "rehash", "dgst")}
size = str(os.path.getsize(source))  # the manifest's size, which bounds the download
for _ in range(7):
    runs["launcher"].append(once([bench, url, out, sha, size], clean))
    runs["curl"].append(once(["curl", "-s", "-o", out, url], clean))
    runs["both"].append(once(f"curl -s -o {out} {url} && openssl dgst -sha256 {out}", clean))
    runs["rehash"].append(once([bench, url, out, sha, size], partial))
    runs["dgst"].append(once(["openssl", "dgst", "-sha256", source]))
clean()
launcher, curl, both, rehash, dgst = (statistics.median(runs[k]) for k in ("launcher", "curl", "both", "rehash", "dgst"))
rss = subprocess.run(["/usr/bin/time", "-f", "%M", bench, url, out, sha, size], capture_output=True, text=True).stderr.split()[-1]
print(f"file: {int(size) / 2**20:.0f} MiB, median of 7 interleaved rounds, written to {os.path.dirname(out)}")
print(f"download+verify: launcher {launcher:.3f} s, curl {curl:.3f} s -> {launcher/curl:.2f}x curl alone")
print(f"                 curl + openssl dgst {both:.3f} s -> {launcher/both:.2f}x curl plus openssl")
print(f"resume rehash:   launcher {rehash:.3f} s, openssl dgst {dgst:.3f} s -> {rehash/dgst:.2f}x openssl")
print(f"peak memory of the download: {int(rss)/1024:.1f} MiB")
PY
