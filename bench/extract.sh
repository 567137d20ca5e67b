#!/usr/bin/env bash
# The launcher's unpacking against unzip and bsdtar, side by side in one run: an
# archive of about SIZE MiB in 5,000 files of mixed sizes and kinds (made here),
# unpacked into fresh folders, median of 5 interleaved rounds.
# Usage: bash bench/extract.sh [size in MiB, default 1024] [build folder, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-1024}
build=${2:-build}
cmake --build "$build" --target extract_bench >/dev/null
bench=$(realpath "$build/extract_bench")

work=$(mktemp -d)
# Unpacked files land in memory when /dev/shm is there, so that the disk's
# write-back does not swamp the comparison.
outdir=$work
[ -d /dev/shm ] && [ -w /dev/shm ] && outdir=$(mktemp -d /dev/shm/zorv-bench.XXXXXX)
trap 'rm -rf "$work" "$outdir"' EXIT

python3 - "$work/src" "$mib" <<'PY'
import os, random, sys
root, mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(5)
total = mib << 20
# Mixed sizes: many small files, some medium, a few large ones, like a game export.
sizes = [rng.choice([2_000, 20_000, 150_000]) for _ in range(4_950)]
rest = max(total - sum(sizes), 50 * 1024)
sizes += [rest // 50] * 50
words = b"zorvantis velmorine hold the sky climb dive map shader mesh pck "
for i, size in enumerate(sizes):
    d = os.path.join(root, "Zorvantis", f"pack{i % 40:02d}", f"sub{i % 7}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"file{i:04d}.bin"), "wb") as f:
        if i % 3 == 0:  # text-like, compresses well
            f.write((words * (size // len(words) + 1))[:size])
        else:           # already compressed data
            f.write(rng.randbytes(size))
PY
(cd "$work/src" && bsdtar --format zip -cf "$work/build.zip" Zorvantis)

python3 - "$bench" "$work/build.zip" "$outdir" <<'PY'
import os, shutil, statistics, subprocess, sys, time
bench, archive, out = sys.argv[1:]
def once(cmd, dest):
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    t = time.perf_counter()
    subprocess.run(cmd, check=True)
    took = time.perf_counter() - t
    shutil.rmtree(dest, ignore_errors=True)
    return took
runs = {"launcher": [], "unzip": [], "bsdtar": []}
for _ in range(5):
    runs["launcher"].append(once([bench, archive, f"{out}/a"], f"{out}/a"))
    runs["unzip"].append(once(["unzip", "-q", archive, "-d", f"{out}/b"], f"{out}/b"))
    runs["bsdtar"].append(once(["bsdtar", "-xf", archive, "-C", f"{out}/c"], f"{out}/c"))
m = {k: statistics.median(v) for k, v in runs.items()}
best = min(m["unzip"], m["bsdtar"])
print(f"archive: {os.path.getsize(archive) / 2**20:.0f} MiB, 5000 files, median of 5 interleaved rounds")
print(f"extractZip {m['launcher']:.3f} s, unzip -q {m['unzip']:.3f} s, bsdtar -xf {m['bsdtar']:.3f} s"
      f" -> {m['launcher'] / best:.2f}x the faster peer")
PY
