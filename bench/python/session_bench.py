"""Episode.gate as a Python control loop sees it, measured in one process.

  pass        Episode.gate in passthrough with a 7-value float64 array, against
              ndarray.copy() of the same array (target: p50 ratio <= 1.0)
  substitute  Episode.gate answering with an intervention step, against the same
              copy (target: p50 ratio <= 1.5). A teleoperator claim is engaged
              through the session's in-process test plane, and before every
              tick one single-step chunk is pushed that is already due, so each
              tick takes in one step and hands it out, as in a steady stream.
              Without the test plane the row is skipped.
  frame       Session.publish_frame of a 640 x 480 RGB frame, against bytes() of
              the same frame (target: p50 ratio <= 1.5). The camera declares
              stills and the session has a control plane (unreachable here), so
              every frame is taken over as the camera's still candidate. This
              is the whole caller-side path a Python session has: its only
              media plane, the test loopback, keeps every frame forever. The
              C++ uplink_bench covers the video queue.
  recorded    the same, for a camera recorded into the open episode's file
              (Session.record_camera) at a rate above the publishing one, so
              that every frame is admitted and queued for the encoder (target:
              p50 ratio <= 1.5). The encoder, busy on the session's uplink
              thread, drops what it cannot keep up with.
  loop        a 1 kHz paced loop with recording on, 7-value action and
              observation: per-tick gate latency percentiles (target: p99.9 <
              100 us), records_dropped (target: 0) and the actions the episode's
              MCAP file holds afterwards (must equal the ticks).

Every tick times ndarray.copy() and Episode.gate one after the other (which
goes first alternates), each between two perf_counter_ns() reads, so drift,
cache state and preemption hit both alike. "floor" is the time between two back-to-back reads: the timer's
own share of each figure. Ratios are given raw and net of that floor; the
verdict uses the net one.

    python bench/python/session_bench.py [--loop-seconds 60] [--ticks 50000] [--quick]
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import platform
import sys
import tempfile
import time

# numpy's BLAS worker threads spin on the cores the timed loop needs; a
# control process keeps BLAS on its own thread, and so does this one.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from mcap.reader import make_reader  # noqa: E402

import ostrel  # noqa: E402

JOINTS = 7
DUE_AT_ONCE_NS = -100_000_000  # a step offset well past the 20 ms playout delay
ROBOT = {
    "name": "bench-arm",
    "actionSpace": {
        "jointPosition": {"joints": [{"name": f"j{i}"} for i in range(1, JOINTS + 1)]},
        "rateHz": 1000,
    },
    "grants": [
        {"verb": "VERB_SEND", "sendInterfaces": ["SPACE_KIND_JOINT_POSITION"]},
        {"verb": "VERB_HOLD"},
    ],
}
CAMERA_ROBOT = {
    "name": "bench-camera",
    "actionSpace": {"jointPosition": {"joints": [{"name": "j1"}]}, "rateHz": 100},
    "cameras": [{"name": "wrist", "width": 640, "height": 480, "fps": 30, "stream": {"stillFps": 2}}],
    "grants": [{"verb": "VERB_HOLD"}],
}
now_ns = time.perf_counter_ns


def quantile(values, q):
    """Nearest-rank quantile of a non-empty sequence."""
    ordered = np.sort(np.asarray(values))
    return ordered[min(len(ordered) - 1, int(np.ceil(q * len(ordered))) - 1)]


def make_session(recording_dir):
    return ostrel.create_session(
        "session-bench", json.dumps(ROBOT), send=lambda chunk: None, hold=lambda: None,
        recording_dir=recording_dir, testing_loopback=has_test_plane())


def has_test_plane():
    return all(hasattr(ostrel.Session, name) for name in ("_testing_engage", "_testing_push_chunk"))


def time_against_copy(episode, action, ticks, before_tick=None):
    """Per-tick ns of copy, gate and the timer floor; and how many ticks dispatched something."""
    copy, gate = np.ndarray.copy, episode.gate
    copies, gates, floors = (np.empty(ticks, dtype=np.int64) for _ in range(3))
    dispatched = 0
    for i in range(ticks):
        if before_tick is not None:
            before_tick(i)
        elif i % 4000 == 3999:
            time.sleep(0.03)  # let the reducer drain the record ring (8192 per episode)
        if i & 1:
            t0 = now_ns()
            copy(action)
            t1 = now_ns()
            out = gate(action)
            t2 = now_ns()
            copies[i], gates[i] = t1 - t0, t2 - t1
        else:
            t0 = now_ns()
            out = gate(action)
            t1 = now_ns()
            copy(action)
            t2 = now_ns()
            gates[i], copies[i] = t1 - t0, t2 - t1
        t0 = now_ns()
        floors[i] = now_ns() - t0
        dispatched += out is not None
    return quantile(copies, 0.5), quantile(gates, 0.5), quantile(floors, 0.5), dispatched


def bench_pass(session, action, ticks):
    episode = session.start_episode("bench: pass-through")
    figures = time_against_copy(episode, action, ticks)
    assert episode.gate(action) is action and episode.last_gate.kind == "pass"
    dropped = episode.records_dropped
    episode.terminate("success", "bench done")
    return figures, dropped


def wait_for(predicate, what, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise SystemExit(f"timed out waiting for {what}")
        time.sleep(0.002)


def bench_substitute(session, action, ticks):
    episode = session.start_episode("bench: substitute")
    episode.gate(action)  # the first tick makes the episode RUNNING, which an engage needs
    session._testing_engage("bench-claim", "teleop")
    wait_for(lambda: episode.gate(action) is None and episode.last_gate.kind == "hold", "the intervention plan")
    steps = np.random.default_rng(2).uniform(-1.0, 1.0, size=(ticks, JOINTS))
    push = session._testing_push_chunk

    def one_due_step(i):
        push(steps[i], offset_ns=DUE_AT_ONCE_NS)
        if i % 4000 == 3999:
            time.sleep(0.03)

    figures = time_against_copy(episode, action, ticks, one_due_step)
    assert figures[3] == ticks, f"only {figures[3]} of {ticks} ticks handed out a step"
    assert episode.last_gate.kind == "substitute", episode.last_gate
    episode.terminate("abort", "bench done")
    return figures


def bench_loop(session, action, obs, seconds):
    episode = session.start_episode("bench: 1 kHz loop")
    gate = episode.gate
    ticks = int(seconds * 1000)
    latency = np.empty(ticks, dtype=np.int64)
    late = 0
    next_tick = now_ns()
    for i in range(ticks):
        t0 = now_ns()
        gate(action, obs)
        latency[i] = now_ns() - t0
        next_tick += 1_000_000
        wait = next_tick - now_ns()
        if wait > 0:
            time.sleep(wait / 1e9)
        else:
            late += 1
    dropped = episode.records_dropped
    episode.terminate("success", "bench done")
    return latency, late, dropped, episode.id


def time_frames(session, ticks):
    """p50 ns of bytes(frame) and of publish_frame(frame), timed alternately, and the timer floor."""
    frame = np.random.default_rng(3).integers(0, 256, size=(480, 640, 3), dtype=np.uint8)
    publish = session.publish_frame
    copies, publishes, floors = (np.empty(ticks, dtype=np.int64) for _ in range(3))
    for i in range(ticks):
        if i & 1:
            t0 = now_ns()
            bytes(frame)
            t1 = now_ns()
            publish("wrist", frame)
            t2 = now_ns()
            copies[i], publishes[i] = t1 - t0, t2 - t1
        else:
            t0 = now_ns()
            publish("wrist", frame)
            t1 = now_ns()
            bytes(frame)
            t2 = now_ns()
            publishes[i], copies[i] = t1 - t0, t2 - t1
        t0 = now_ns()
        floors[i] = now_ns() - t0
    return quantile(copies, 0.5), quantile(publishes, 0.5), quantile(floors, 0.5), ticks


def bench_frames(ticks):
    """publish_frame with every frame taken over as the camera's still candidate."""
    session = ostrel.create_session("frame-bench", json.dumps(CAMERA_ROBOT), hold=lambda: None,
                                     transport_url="http://127.0.0.1:9")
    try:
        return time_frames(session, ticks)
    finally:
        session.shutdown()


def bench_recorded_frames(ticks, recording_dir):
    """publish_frame with every frame admitted to the camera's recording and queued for the encoder."""
    session = ostrel.create_session("frame-bench", json.dumps(CAMERA_ROBOT), hold=lambda: None,
                                     recording_dir=recording_dir)
    try:
        session.record_camera("wrist", fps=1e6, quality=80)
        episode = session.start_episode("bench: recorded frames")
        figures = time_frames(session, ticks)
        episode.terminate("success", "bench done")
        return figures
    finally:
        session.shutdown()


def recorded_actions(mcap_path):
    """Actions in a finished MCAP file, from its summary statistics."""
    with open(mcap_path, "rb") as f:
        summary = make_reader(f).get_summary()
    return sum(n for channel_id, n in summary.statistics.channel_message_counts.items()
               if summary.channels[channel_id].topic == "/ostrel/actions")


def verdict(ok):
    return "ok" if ok else "MISSED"


def print_row(name, figures, target):
    copy_ns, gate_ns, floor_ns, _ = figures
    raw, net = gate_ns / copy_ns, (gate_ns - floor_ns) / (copy_ns - floor_ns)
    print(f"{name:<28} {gate_ns:>6} {copy_ns:>6} {floor_ns:>6} {raw:>6.2f} {net:>6.2f}  "
          f"<= {target:g} {verdict(net <= target)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--loop-seconds", type=float, default=60.0, help="length of the 1 kHz loop (default 60)")
    parser.add_argument("--ticks", type=int, default=50000, help="timed ticks of pass and of substitute")
    parser.add_argument("--quick", action="store_true", help="a short run: 5 s loop, 10000 ticks")
    args = parser.parse_args()
    if args.quick:
        args.loop_seconds, args.ticks = min(args.loop_seconds, 5.0), min(args.ticks, 10000)

    rng = np.random.default_rng(1)
    action = rng.uniform(-1.0, 1.0, JOINTS)
    obs = rng.uniform(-1.0, 1.0, JOINTS)
    print(f"python {platform.python_version()}, numpy {np.__version__}, ostrel {ostrel.__version__}, "
          f"{os.cpu_count()} cpus, load {os.getloadavg()[0]:.2f}")

    with tempfile.TemporaryDirectory(prefix="ostrel-bench-") as recording_dir:
        session = make_session(recording_dir)
        try:
            passing, pass_dropped = bench_pass(session, action, args.ticks)
            substitute = bench_substitute(session, action, args.ticks) if has_test_plane() else None
            latency, late, dropped, loop_episode = bench_loop(session, action, obs, args.loop_seconds)
        finally:
            session.shutdown()
        # terminate returned with the episode's files complete.
        recorded = recorded_actions(pathlib.Path(recording_dir) / f"{loop_episode}.mcap")

    frames = bench_frames(max(1000, args.ticks // 10))
    recorded_frames = None
    if hasattr(ostrel.Session, "record_camera"):  # absent from builds before it, which a comparison may run
        with tempfile.TemporaryDirectory(prefix="ostrel-bench-") as recording_dir:
            recorded_frames = bench_recorded_frames(max(1000, args.ticks // 10), recording_dir)

    print()
    print(f"{'p50 per call, ns':<28} {'gate':>6} {'copy':>6} {'floor':>6} {'raw':>6} {'net':>6}  target")
    print_row("Episode.gate pass-through", passing, 1.0)
    if substitute is None:
        print(f"{'Episode.gate substitute':<28} skipped: this build has no in-process test plane")
    else:
        print_row("Episode.gate substitute", substitute, 1.5)
    print_row("Session.publish_frame", frames, 1.5)
    if recorded_frames is not None:
        print_row("publish_frame, recorded", recorded_frames, 1.5)
    print(f"records dropped in the pass-through episode: {pass_dropped}")
    print()
    us = latency / 1000.0
    p999 = quantile(us, 0.999)
    print(f"1 kHz loop, {args.loop_seconds:g} s, recording on: {len(latency)} ticks, {late} started late")
    print(f"  gate latency us: p50 {quantile(us, 0.5):.1f}  p99 {quantile(us, 0.99):.1f}  "
          f"p99.9 {p999:.1f} (< 100 {verdict(p999 < 100)})  max {us.max():.1f}")
    print(f"  records_dropped {dropped} ({verdict(dropped == 0)}); actions in the MCAP file: {recorded} "
          f"({verdict(recorded == len(latency))})")
    print(f"load after: {os.getloadavg()[0]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
