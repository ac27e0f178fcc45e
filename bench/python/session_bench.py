"""Episode.gate as a Python control loop sees it, measured in one process.

  pass        Episode.gate in passthrough with a 7-value float64 array, against
              ndarray.copy() of the same array (target: p50 ratio <= 1.0)
  substitute  Episode.gate answering with an intervention step, against the same
              copy (target: p50 ratio <= 2.5). The steps come from the session's
              in-process test plane (a teleoperator claim, then one-step chunks);
              without those hooks the row is skipped, or falls back to hold ticks
              during an intervention with nothing due, and says so.
  loop        a 1 kHz paced loop with recording on, 7-value action and
              observation: per-tick gate latency percentiles (target: p99.9 <
              100 us), records_dropped (target: 0) and the actions the episode's
              MCAP file holds afterwards (must equal the ticks).

pass and substitute time batches of calls (the per-call figure is a batch's
time over its size, so the timer's own cost is spread thin) and report the
median batch; copy and gate batches alternate, so drift hits both alike. The
"floor" is the same loop calling the builtin id(): what any call costs here.

    python bench/python/session_bench.py [--loop-seconds 60] [--quick]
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

import numpy as np
from mcap.reader import make_reader

import ostrel

JOINTS = 7
BATCH = 100
ROBOT = {
    "name": "bench-arm",
    "actionSpace": {
        "jointPosition": {"joints": [{"name": f"j{i}"} for i in range(1, JOINTS + 1)]},
        "rateHz": 1000,
        # Queued intervention steps survive each new one-step test chunk.
        "chunking": {"horizonSteps": 1, "replan": "REPLAN_POLICY_CHUNK_BOUNDARY"},
    },
    "grants": [
        {"verb": "VERB_SEND", "sendInterfaces": ["SPACE_KIND_JOINT_POSITION"]},
        {"verb": "VERB_HOLD"},
    ],
}
now_ns = time.perf_counter_ns


def quantile(values, q):
    """Nearest-rank quantile of a non-empty sequence."""
    ordered = np.sort(np.asarray(values))
    return ordered[min(len(ordered) - 1, int(np.ceil(q * len(ordered))) - 1)]


def time_batch(fn, arg, out):
    """ns per call of fn(arg) over one batch; results land in `out` so each tick can be checked."""
    n = len(out)
    t0 = now_ns()
    for i in range(n):
        out[i] = fn(arg)
    return (now_ns() - t0) / n


def make_session(recording_dir, testing):
    def ok():
        return None

    return ostrel.create_session(
        "session-bench", json.dumps(ROBOT), send=lambda chunk: None, hold=ok,
        recording_dir=recording_dir, testing_loopback=testing)


def compare_with_copy(episode, action, rounds, between_rounds=None):
    """Median ns per call of copy, gate and the id() floor over alternating batches.

    `between_rounds(out)` runs untimed before each gate batch (to queue steps); every gate
    batch's results are returned for checking."""
    copy = np.ndarray.copy
    gate = episode.gate
    out = [None] * BATCH
    copies, gates, floors, results = [], [], [], []
    for r in range(rounds):
        if between_rounds is not None:
            between_rounds()
        elif r % 40 == 39:
            time.sleep(0.03)  # let the reducer drain the record ring (8192 records)
        copies.append(time_batch(copy, action, out))
        floors.append(time_batch(id, action, out))
        gates.append(time_batch(gate, action, out))
        results.extend(out)
    return quantile(copies, 0.5), quantile(gates, 0.5), quantile(floors, 0.5), results


def wait_for(predicate, what, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise SystemExit(f"timed out waiting for {what}")
        time.sleep(0.002)


def substitute_source(session):
    """How this build can make intervention ticks: "chunks", "hold" or None."""
    if hasattr(session, "_testing_engage") and hasattr(session, "_testing_push_chunk"):
        return "chunks"
    if hasattr(session, "_testing_engage"):
        return "hold"
    return None


def bench_substitute(session, action, rounds):
    source = substitute_source(session)
    if source is None:
        return None, "skipped: this build has no in-process test plane to start an intervention"
    episode = session.start_episode("bench: substitute")
    episode.gate(action)  # the first tick makes the episode RUNNING, which an engage needs
    session._testing_engage("bench-claim", "teleop")
    wait_for(lambda: episode.gate(action) is None and episode.last_gate.kind == "hold",
             "the intervention plan")
    if source == "hold":
        copy_ns, gate_ns, floor_ns, results = compare_with_copy(episode, action, rounds)
        assert all(r is None for r in results), "a hold tick dispatched something"
        note = "HOLD ticks (nothing due during an intervention): this build cannot push steps"
    else:
        steps = np.random.default_rng(2).uniform(-1.0, 1.0, size=(BATCH, JOINTS))

        def queue_steps():
            for row in steps:
                session._testing_push_chunk(row)
            time.sleep(0.025)  # past the 20 ms playout delay: every queued step is due

        copy_ns, gate_ns, floor_ns, results = compare_with_copy(episode, action, rounds, queue_steps)
        played = sum(isinstance(r, np.ndarray) for r in results)
        assert played == len(results), f"only {played} of {len(results)} ticks were substitutes"
        note = "SUBSTITUTE ticks: one due intervention step per tick"
    episode.terminate("abort", "bench done")
    return (copy_ns, gate_ns, floor_ns), note


def bench_loop(session, action, obs, seconds, recording_dir):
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
    with open(pathlib.Path(recording_dir) / f"{episode.id}.mcap", "rb") as f:
        summary = make_reader(f).get_summary()
    recorded = sum(n for channel_id, n in summary.statistics.channel_message_counts.items()
                   if summary.channels[channel_id].topic == "/ostrel/actions")
    return latency, late, dropped, recorded


def verdict(ok):
    return "ok" if ok else "MISSED"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--loop-seconds", type=float, default=60.0, help="length of the 1 kHz loop (default 60)")
    parser.add_argument("--rounds", type=int, default=2000, help="batches of each kind for pass (default 2000)")
    parser.add_argument("--quick", action="store_true", help="a short run: 5 s loop, 300 rounds")
    args = parser.parse_args()
    if args.quick:
        args.loop_seconds, args.rounds = min(args.loop_seconds, 5.0), min(args.rounds, 300)

    rng = np.random.default_rng(1)
    action = rng.uniform(-1.0, 1.0, JOINTS)
    obs = rng.uniform(-1.0, 1.0, JOINTS)
    print(f"python {platform.python_version()}, numpy {np.__version__}, ostrel {ostrel.__version__}, "
          f"{os.cpu_count()} cpus, load {os.getloadavg()[0]:.2f}")

    with tempfile.TemporaryDirectory(prefix="ostrel-bench-") as recording_dir:
        session = make_session(recording_dir, testing=substitute_source_available())
        try:
            episode = session.start_episode("bench: pass-through")
            copy_ns, pass_ns, floor_ns, results = compare_with_copy(episode, action, args.rounds)
            assert all(r is action for r in results), "a pass-through tick did not return the action itself"
            pass_dropped = episode.records_dropped
            episode.terminate("success", "bench done")

            substitute, note = bench_substitute(session, action, max(50, args.rounds // 10))
            latency, late, dropped, recorded = bench_loop(session, action, obs, args.loop_seconds, recording_dir)
        finally:
            session.shutdown()

    print()
    print(f"{'per call, median of ' + str(BATCH) + '-call batches':<44} {'ns':>7} {'/copy':>6}  target")
    print(f"{'ndarray.copy(), 7 float64':<44} {copy_ns:>7.0f}")
    print(f"{'id() (the loop and call floor)':<44} {floor_ns:>7.0f}")
    ratio = pass_ns / copy_ns
    print(f"{'Episode.gate pass-through':<44} {pass_ns:>7.0f} {ratio:>6.2f}  <= 1.0 {verdict(ratio <= 1.0)}"
          f"  (records dropped: {pass_dropped})")
    if substitute is None:
        print(f"{'Episode.gate substitute':<44} {'-':>7}  {note}")
    else:
        s_copy, s_gate, _ = substitute
        ratio = s_gate / s_copy
        print(f"{'Episode.gate intervention tick':<44} {s_gate:>7.0f} {ratio:>6.2f}  <= 2.5 {verdict(ratio <= 2.5)}"
              f"  (copy in that run: {s_copy:.0f} ns)")
        print(f"  {note}")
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


def substitute_source_available():
    return hasattr(ostrel.Session, "_testing_engage")


if __name__ == "__main__":
    sys.exit(main())
