#!/usr/bin/env bash
# The launcher's unpacking against unzip and bsdtar, side by side in one run: an
# archive of about SIZE MiB in 5,000 files of mixed sizes and kinds (made here),
# unpacked into fresh folders, median of 5 interleaved rounds. The launcher's
# unpacking ends with the flush that puts the build on disk before it is swapped
# in, so it is also set beside bsdtar followed by sync; its time without the flush
# is shown too.
# Usage: bash bench/extract.sh [size in MiB, default 1024] [build folder, default build]
# With ZORV_BENCH_SHM=1 the files land in /dev/shm, where a flush costs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-1024}
build=${2:-build}
cmake --build "$build" --target extract_bench >/dev/null
bench=$(realpath "$build/extract_bench")

work=$(mktemp -d)
# Unpacked files land on the disk, where flushing costs what it costs a player.
outdir=$work
if [ "${ZORV_BENCH_SHM:-0}" = 1 ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  outdir=$(mktemp -d /dev/shm/zorv-bench.XXXXXX)
fi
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
def once(cmds, dest):
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    subprocess.run(["sync"], check=True)  # each run starts with nothing left to write back
    t = time.perf_counter()
    for cmd in cmds:
        subprocess.run(cmd, check=True)
    took = time.perf_counter() - t
    shutil.rmtree(dest, ignore_errors=True)
    return took
runs = {"launcher": [], "launcher-noflush": [], "unzip": [], "bsdtar": [], "bsdtar+sync": []}
for _ in range(5):
    runs["launcher"].append(once([[bench, archive, f"{out}/a"]], f"{out}/a"))
    runs["launcher-noflush"].append(once([[bench, archive, f"{out}/a", "--no-flush"]], f"{out}/a"))
    runs["unzip"].append(once([["unzip", "-q", archive, "-d", f"{out}/b"]], f"{out}/b"))
    runs["bsdtar"].append(once([["bsdtar", "-xf", archive, "-C", f"{out}/c"]], f"{out}/c"))
    runs["bsdtar+sync"].append(once([["bsdtar", "-xf", archive, "-C", f"{out}/d"], ["sync"]], f"{out}/d"))
m = {k: statistics.median(v) for k, v in runs.items()}
best = min(m["unzip"], m["bsdtar"])
print(f"archive: {os.path.getsize(archive) / 2**20:.0f} MiB, 5000 files, into {out}, median of 5 interleaved rounds")
print(f"unpack and flush {m['launcher']:.3f} s (without the flush {m['launcher-noflush']:.3f} s), "
      f"unzip -q {m['unzip']:.3f} s, bsdtar -xf {m['bsdtar']:.3f} s, bsdtar -xf + sync {m['bsdtar+sync']:.3f} s")
print(f"-> {m['launcher'] / m['bsdtar']:.2f}x bsdtar -xf (no flush), "
      f"{m['launcher'] / m['bsdtar+sync']:.2f}x bsdtar -xf + sync, "
      f"{m['launcher-noflush'] / best:.2f}x the faster peer without the flush")
PY
