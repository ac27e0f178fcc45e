"""What an idle session costs the host, measured from inside its own process.

  offline    a session with recording on and one open episode (ticked once,
             then left alone), no control plane (targets: <= 100 wake-ups/s,
             <= 0.3% of a core)
  connected  the same session connected to the local control plane
             (tests/controlplane/devplane, a separate process), registered
             before the measurement starts (targets: <= 150 wake-ups/s,
             <= 0.5% of a core)

Wake-ups are the voluntary and involuntary context switches of every thread of
this process (/proc/self/task/*/status) over the window, per second; threads
that end within the window are not counted, and none should. CPU is this
process's user and system time over the window, as a share of one core. The
main thread sleeps through the window, so both figures are the session's own.

    python bench/python/idle_bench.py [--seconds 5] [--repeat 3]

Each row is measured --repeat times; the median is printed, with the spread.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import ostrel  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "controlplane"))
from conftest import PlaneProcess  # noqa: E402  the local control plane in its own process
ROBOT = json.dumps({
    "name": "idle-arm",
    "actionSpace": {"jointPosition": {"joints": [{"name": f"j{i}"} for i in range(1, 8)]}, "rateHz": 1000},
    "grants": [{"verb": "VERB_SEND", "sendInterfaces": ["SPACE_KIND_JOINT_POSITION"]}, {"verb": "VERB_HOLD"}],
})


def switches() -> int:
    total = 0
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            text = (task / "status").read_text()
        except OSError:  # the thread ended meanwhile
            continue
        for line in text.splitlines():
            if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                total += int(line.split()[1])
    return total


def measure(seconds: float) -> tuple[float, float]:
    """Wake-ups per second and CPU percent of one core over `seconds` of sleep."""
    s0, t0, w0 = switches(), os.times(), time.monotonic()
    time.sleep(seconds)
    s1, t1, w1 = switches(), os.times(), time.monotonic()
    wall = w1 - w0
    cpu = (t1.user - t0.user) + (t1.system - t0.system)
    return (s1 - s0) / wall, 100.0 * cpu / wall


def idle_session(recording_dir: str, seconds: float, transport_url: str | None) -> tuple[float, float]:
    extra = {"transport_url": transport_url} if transport_url else {}
    with ostrel.create_session("idle-bench", ROBOT, send=lambda chunk: None, hold=lambda: None,
                               recording_dir=recording_dir, **extra) as session:
        with session.start_episode("idle") as episode:
            episode.gate(np.zeros(7))
            time.sleep(1.0)  # let start-up settle (and the client register)
            figures = measure(seconds)
            episode.terminate("success", "idle bench done")
    return figures


def report(name: str, runs: list[tuple[float, float]], wake_target: float, cpu_target: float) -> bool:
    wakes = sorted(r[0] for r in runs)
    cpus = sorted(r[1] for r in runs)
    wake, cpu = wakes[len(wakes) // 2], cpus[len(cpus) // 2]
    ok = wake <= wake_target and cpu <= cpu_target
    print(f"{name:10s} wake-ups/s {wake:8.1f} (min {wakes[0]:.1f} max {wakes[-1]:.1f}, target <= {wake_target:g})"
          f"   CPU {cpu:5.2f}% (min {cpus[0]:.2f} max {cpus[-1]:.2f}, target <= {cpu_target:g}%)"
          f"   {'ok' if ok else 'MISSED'}")
    return ok


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print(f"ostrel {getattr(ostrel, '__version__', '?')} from {pathlib.Path(ostrel.__file__).parent}, "
          f"{os.cpu_count()} cpus, load {os.getloadavg()[0]:.2f}, window {args.seconds:g} s x {args.repeat}")
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        ok &= report("offline", [idle_session(tmp, args.seconds, None) for _ in range(args.repeat)], 100, 0.3)
        plane = PlaneProcess()
        try:
            url = f"http://127.0.0.1:{plane.grpc_port}"
            ok &= report("connected", [idle_session(tmp, args.seconds, url) for _ in range(args.repeat)], 150, 0.5)
        finally:
            plane.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
