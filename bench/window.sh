#!/usr/bin/env bash
# The launcher's window, which draws only when something changed, against the same
# window drawn by Dear ImGui's usual loop (poll, NewFrame, draw, render, swap, again:
# bench/window_bench.cpp), each under an X server of its own with Mesa's software
# OpenGL, measured side by side in one run:
#   - CPU time while idle (utime + stime from /proc/PID/stat) over 60 s: the launcher
#     after its flow settled on a served, installed build, and the peer meanwhile;
#     the two X servers' CPU time beside them;
#   - frames the launcher draws in that time (ZORVANTIS_FRAME_TRACE lines);
#   - resident memory (VmRSS) just after the first frame, beside the floor of an SDL2
#     window with its GL context and nothing else;
#   - time from the start to the first frame, median of 5 starts each: the process's
#     own figure (ms since its static start-up) and the time the line took to arrive
#     after the exec, with the peer's start-up steps beside them;
#   - the peer's median frame time at 960 x 620 with 20 notes in the feed.
# Usage: bash bench/window.sh [--quick] [build folder, default build]
#   --quick  10 s of idle instead of 60 and 100 timed frames instead of 300
set -euo pipefail
cd "$(dirname "$0")/.."
idle=60 timed=300
if [ "${1:-}" = --quick ]; then
  idle=10 timed=100
  shift
fi
build=${1:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" -j2 zorvantis-launcher zorvantis-publish fakegame window_bench >/dev/null

work=$(mktemp -d)
# shellcheck source=scripts/host.sh
source scripts/host.sh
trap 'host_stop; rm -rf "$work"' EXIT
host_serve

# A channel with one build and a feed of 20 notes, installed before the measurement.
host_make_game "$work/game" 1100
host_publish -build 1100 -note "NEW MAPS
- Velmorine Gap" "$work/game"
for i in $(seq 1 19); do
  host_add_note "$work/host" "{\"date\": \"2024-05-$((10 + i % 20))\", \"title\": \"Build $((1100 - i))\",
    \"body\": \"FIXES\n- A crash on join when the server was full\n- Audio cut out after alt-tab\",
    \"build\": \"$((1100 - i))\"}"
done
export HOME="$work/home" LOCALAPPDATA="$work/appdata"
mkdir -p "$HOME" "$work/install"
echo '{"channel": "live", "name": "Drevo"}' >"$work/install/settings.json"
launcher=("$(realpath "$build/zorvantis-launcher")" --dir "$work/install" --manifest "$host_url")
"${launcher[@]}" --no-run </dev/null >/dev/null

xvfb_start xvfb-launcher launcher_display
xvfb_start xvfb-peer peer_display
xvfb_pids="${host_pids[*]}"

python3 - "$idle" "$timed" "$work/install/launcher.log" "$launcher_display" "$peer_display" \
  "$(realpath "$build/window_bench")" "$xvfb_pids" "${launcher[@]}" <<'PY'
import os, re, signal, statistics, subprocess, sys, threading, time
idle, timed, log, ldisp, pdisp, peer_exe, xvfb_pids = sys.argv[1:8]
idle, timed = int(idle), int(timed)
launcher_cmd = sys.argv[8:]
xvfb_launcher, xvfb_peer = (int(p) for p in xvfb_pids.split())
tick = os.sysconf("SC_CLK_TCK")

def cpu(pid):
    """utime + stime of the whole process, in seconds."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick

def rss(pid):
    """VmRSS, its anonymous part and its file and shared-memory part, in KiB."""
    f = {l.split(":")[0]: int(l.split()[1]) for l in open(f"/proc/{pid}/status") if l.startswith(("VmRSS", "Rss"))}
    return f["VmRSS"], f["RssAnon"], f["RssFile"] + f["RssShmem"]

class Run:
    """A process whose standard error lines are kept with the time each arrived."""
    def __init__(self, cmd, display, trace=False):
        env = dict(os.environ, DISPLAY=display)
        if trace:
            env["ZORVANTIS_FRAME_TRACE"] = "1"
        self.lines, self.cond = [], threading.Condition()
        self.began = time.monotonic()
        self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stderr:
            with self.cond:
                self.lines.append((time.monotonic(), line.strip()))
                self.cond.notify_all()

    def wait_for(self, pattern, timeout=30):
        """The first line matching pattern and when it arrived, waiting for it."""
        rx, end = re.compile(pattern), time.monotonic() + timeout
        with self.cond:
            while True:
                for at, line in self.lines:
                    m = rx.match(line)
                    if m:
                        return at, m
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise SystemExit(f"no line like {pattern!r} from {self.proc.args[0]}: {self.lines[-5:]}")
                self.cond.wait(left)

    def frames(self):
        with self.cond:
            return sum(1 for _, l in self.lines if l.startswith("frame "))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

def first_frame(run):
    at, m = run.wait_for(r"frame 1 ([0-9.]+) ms")
    return float(m.group(1)), (at - run.began) * 1000

def since(log, mark):
    with open(log) as f:
        f.seek(mark)
        return f.read()

def settled(text):
    """Whether the launcher's flow reached a phase it rests in."""
    return re.search(r"phase \d+ -> (4|5|6|8|9)\b", text) is not None

# Start-up: 5 starts of each, interleaved, each ended after its first frame.
starts = {"launcher": [], "peer": []}
steps = {}
for _ in range(5):
    r = Run(launcher_cmd, ldisp, trace=True)
    starts["launcher"].append(first_frame(r))
    r.stop()
    r = Run([peer_exe, "run"], pdisp)
    starts["peer"].append(first_frame(r))
    renderer = r.wait_for(r"renderer (.*)")[1].group(1)
    atlas = r.wait_for(r"atlas (.*)")[1].group(1)
    with r.cond:
        for _, line in r.lines:
            m = re.match(r"step (\S+) ([0-9.]+) ms", line)
            if m:
                steps.setdefault(m.group(1), []).append(float(m.group(2)))
    r.stop()

# The idle window: the launcher settles on its own first, then the peer starts.
open(log, "a").close()
mark = os.path.getsize(log)
launcher = Run(launcher_cmd, ldisp, trace=True)
first_frame(launcher)
rss_first = {"launcher": rss(launcher.proc.pid)}
end = time.monotonic() + 30
while not settled(since(log, mark)) and time.monotonic() < end:
    time.sleep(0.05)
phase = re.findall(r"phase \d+ -> (\d+)", since(log, mark))
time.sleep(2)  # the frames that the last change asked for
peer = Run([peer_exe, "run"], pdisp)
_, m = peer.wait_for(r"rss (\d+) KiB anon (\d+) KiB file (\d+) KiB")
rss_first["peer"] = tuple(int(x) for x in m.groups())
time.sleep(2)

pids = {"launcher": launcher.proc.pid, "peer": peer.proc.pid, "xvfb-launcher": xvfb_launcher, "xvfb-peer": xvfb_peer}
before = {k: cpu(p) for k, p in pids.items()}
frames_before = launcher.frames()
time.sleep(idle)
after = {k: cpu(p) for k, p in pids.items()}
idle_frames = launcher.frames() - frames_before
rss_idle = {"launcher": rss(launcher.proc.pid), "peer": rss(peer.proc.pid)}
peer.stop()
launcher.stop()
share = {k: (after[k] - before[k]) / idle * 100 for k in pids}

bares = [subprocess.run([peer_exe, "bare"], env=dict(os.environ, DISPLAY=pdisp), capture_output=True, text=True,
                        check=True).stderr for _ in range(3)]
bare_rss = [int(x) / 1024 for x in re.search(r"rss (\d+) KiB anon (\d+) KiB file (\d+) KiB", bares[-1]).groups()]
bare_first = statistics.median(float(re.search(r"frame 1 ([0-9.]+) ms", b).group(1)) for b in bares)
timing = subprocess.run([peer_exe, "time", str(timed)], env=dict(os.environ, DISPLAY=pdisp),
                        capture_output=True, text=True, check=True).stdout.strip()

med = lambda xs: statistics.median(xs)
ratio = lambda a, b: f"{a / b:.3f}" if b else "-"
lt, lx = med([s[0] for s in starts["launcher"]]), med([s[1] for s in starts["launcher"]])
pt, px = med([s[0] for s in starts["peer"]]), med([s[1] for s in starts["peer"]])
print(f"OpenGL: {renderer}; font atlas {atlas} pixels")
print(f"phases of the launcher's flow: {' -> '.join(phase) or 'none logged'}; idle for {idle} s")
print(f"{'':34}{'launcher':>12}{'peer':>12}{'ratio':>9}")
print(f"{'idle CPU, % of one core':34}{share['launcher']:>12.3f}{share['peer']:>12.2f}{ratio(share['launcher'], share['peer']):>9}")
print(f"{'  its X server, % of one core':34}{share['xvfb-launcher']:>12.3f}{share['xvfb-peer']:>12.2f}"
      f"{ratio(share['xvfb-launcher'], share['xvfb-peer']):>9}")
print(f"{'frames drawn while idle':34}{idle_frames:>12d}{'every turn':>12}")
for title, r in (("RSS after the first frame, MiB", rss_first), ("RSS at the end of idle, MiB", rss_idle)):
    for i, part in enumerate((title, "  of it anonymous", "  of it files and shared memory")):
        print(f"{part:34}{r['launcher'][i] / 1024:>12.1f}{r['peer'][i] / 1024:>12.1f}{ratio(r['launcher'][i], r['peer'][i]):>9}")
print(f"floor: SDL2 window and GL context alone, cleared once: RSS {bare_rss[0]:.1f} MiB "
      f"(anonymous {bare_rss[1]:.1f}, files and shared memory {bare_rss[2]:.1f}), first frame {bare_first:.1f} ms (median of 3)")
print(f"{'first frame, own T, ms (median 5)':34}{lt:>12.1f}{pt:>12.1f}{ratio(lt, pt):>9}")
print(f"{'first frame after exec, ms':34}{lx:>12.1f}{px:>12.1f}{ratio(lx, px):>9}")
print(f"first frames of each start (own T / after exec), launcher: "
      + ", ".join(f"{a:.0f}/{b:.0f}" for a, b in starts["launcher"]))
print(f"                                                  peer:     "
      + ", ".join(f"{a:.0f}/{b:.0f}" for a, b in starts["peer"]))
print("peer start-up, median ms since its start at the end of each step:")
for name, xs in steps.items():
    print(f"  {name:18}{med(xs):8.1f}")
print(f"peer at 960 x 620 with 20 notes, one draw (NewFrame, frame, paint, render, swap): {timing}")
PY
