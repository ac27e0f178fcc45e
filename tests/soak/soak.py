"""Fault soak: one session under a realistic load while its control plane keeps going away.

For --seconds (default 600) this runs, in one process:
- a 1 kHz control loop calling Episode.gate with recording on, in back-to-back episodes;
- the local control plane (tests/controlplane/devplane) killed with SIGKILL for 5 s of every minute and
  restarted on the same ports, appending what it received to one record file;
- an intervention every 20 s: a claim granted through the plane, 5 s of streamed chunks, a release;
- a teleop stream on the loopback media plane (50 Hz);
- camera frames at 10 Hz on a camera declaring stills at 2 fps.

It prints, per minute, the gate's tail latency as the loop saw it, ticks and overruns, resident memory and
what the plane was doing; then records_dropped, the events lost (each episode's sidecar against the events
the plane received) and resident memory at the start and the end.

    python tests/soak/soak.py [--seconds N] [--episode-seconds N] [--keep DIR]

Exit status 1 when records were dropped or events lost, 0 otherwise.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import ostrel

ROOT = pathlib.Path(__file__).resolve().parents[2]
PLANE_DIR = ROOT / "tests" / "controlplane"

JOINTS = 6  # the loopback teleop packet is a twist: six values
# The loopback plane's far end keeps every frame published (the test hooks read them back), so the
# camera is tiny: 16x12 RGB at 10 fps is 5.6 KiB/s, 3.3 MiB over ten minutes, of expected growth.
ROBOT = json.dumps({
    "name": "soak-arm",
    "actionSpace": {"jointPosition": {"joints": [{"name": f"j{i}"} for i in range(JOINTS)]}, "rateHz": 1000},
    "cameras": [{"name": "wrist", "width": 16, "height": 12, "fps": 10, "stream": {"stillFps": 2}}],
})

CYCLE_S = 60  # the plane goes down once per cycle ...
DOWN_AT_S, DOWN_FOR_S = 50, 5  # ... at this offset, for this long
INTERVENTION_EVERY_S, INTERVENTION_AT_S, INTERVENTION_FOR_S = 20, 2, 5  # ends before the plane goes down
TICK_NS = 1_000_000


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Plane:
    """The devplane process on fixed ports; killed and restarted by the cycler, scripted by the intervener."""

    def __init__(self, record_file: pathlib.Path):
        self.grpc_port, self.control_port = free_port(), free_port()
        self.record_file = record_file
        self.lock = threading.Lock()  # guards proc and the control connection
        self.proc: subprocess.Popen | None = None
        self.control = self.reader = None
        self.restarts = 0

    def start(self) -> None:
        with self.lock:
            self.proc = subprocess.Popen(
                [sys.executable, "-m", "devplane", "--exit-with-stdin", "--port", str(self.grpc_port),
                 "--control-port", str(self.control_port), "--record-file", str(self.record_file)],
                cwd=PLANE_DIR, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            if not self.proc.stdout.readline():
                raise RuntimeError("devplane exited before announcing its ports")
            self.control = socket.create_connection(("127.0.0.1", self.control_port), timeout=10)
            self.reader = self.control.makefile("r")

    def kill(self) -> None:
        with self.lock:
            self.control.close()
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
            self.proc = self.control = self.reader = None

    def stop(self) -> None:
        with self.lock:
            self.control.close()
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __call__(self, op: str, **fields) -> dict | None:
        """One control request; None when the plane is down or refused it (no open stream yet)."""
        with self.lock:
            if self.control is None:
                return None
            try:
                self.control.sendall(json.dumps({"op": op, **fields}).encode() + b"\n")
                reply = json.loads(self.reader.readline())
            except (OSError, ValueError):
                return None
        return reply if reply.get("ok") else None


class Minute:
    def __init__(self):
        # Written in place, and every page touched now, so that the measurement itself does not grow
        # the resident memory being measured.
        self.gate_ns = np.full(70 * 1000, -1, dtype=np.int64)
        self.ticks = 0
        self.overruns = 0
        self.rss_kib = 0
        self.plane_down_s = 0.0
        self.substitutes = 0


def percentile(sorted_values: np.ndarray, q: float) -> int:
    if not len(sorted_values):
        return 0
    return int(sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))])


def cycler(plane: Plane, stop: threading.Event, t0: float, log: list[str]) -> None:
    """Kills the plane at DOWN_AT_S of every cycle and restarts it DOWN_FOR_S later."""
    cycle = 0
    while True:
        down_at = t0 + cycle * CYCLE_S + DOWN_AT_S
        if stop.wait(max(0.0, down_at - time.monotonic())):
            return
        plane.kill()
        log.append(f"{time.monotonic() - t0:7.1f}s plane killed")
        stop.wait(max(0.0, down_at + DOWN_FOR_S - time.monotonic()))
        plane.start()
        plane.restarts += 1
        log.append(f"{time.monotonic() - t0:7.1f}s plane restarted")
        cycle += 1


def intervener(plane: Plane, stop: threading.Event, t0: float, counts: collections.Counter) -> None:
    """Every INTERVENTION_EVERY_S: grant a claim through the plane, stream chunks, release it."""
    n = 0
    while True:
        at = t0 + n * INTERVENTION_EVERY_S + INTERVENTION_AT_S
        n += 1
        if stop.wait(max(0.0, at - time.monotonic())):
            return
        claim = {"claimId": f"soak-{n}", "sourceName": "soak-agent", "actor": {"kind": "ACTOR_KIND_AGENT", "id": "soak"}}
        if plane("send", message={"claim": {"kind": "CLAIM_DIRECTIVE_KIND_GRANT", "directiveId": f"g-{n}",
                                            "claim": claim}}) is None:
            counts["skipped (plane not connected)"] += 1
            continue
        counts["granted"] += 1
        seq, end = 0, time.monotonic() + INTERVENTION_FOR_S
        while time.monotonic() < end and not stop.is_set():
            seq += 1
            phase = seq * 0.05
            actions = [{"tOffsetNs": str(k * 10_000_000),
                        "jointPosition": {"values": [0.1 * np.sin(phase + k * 0.01 + j) for j in range(JOINTS)]}}
                       for k in range(10)]
            if plane("send", message={"interventionChunk": {"seq": str(seq), "sourceId": "soak-agent",
                                                            "actions": actions}}) is None:
                counts["chunk not sent"] += 1
            else:
                counts["chunks"] += 1
            time.sleep(0.1)
        if plane("send", message={"claim": {"kind": "CLAIM_DIRECTIVE_KIND_RELEASE", "directiveId": f"r-{n}",
                                            "claim": claim}}) is None:
            counts["release not sent"] += 1


def teleop(session, stop: threading.Event, counts: collections.Counter) -> None:
    k = 0
    while not stop.wait(0.02):
        k += 1
        session._testing_push_teleop([0.01 * np.sin(k * 0.02 + j) for j in range(JOINTS)])
        counts["teleop packets"] += 1


def frames(session, stop: threading.Event, counts: collections.Counter) -> None:
    rng = np.random.default_rng(7)
    frame = rng.integers(0, 255, (12, 16, 3), dtype=np.uint8)
    while not stop.wait(0.1):
        frame[0, 0, 0] = counts["frames"] % 256
        session.publish_frame("wrist", frame)
        counts["frames"] += 1


def control_loop(session, seconds: float, episode_seconds: float, t0: float, plane: Plane,
                 minutes: list[Minute], episodes: list[tuple[str, int]]) -> None:
    """Runs back-to-back episodes; appends each one's (id, records_dropped) once it has ended. An ended
    episode's handle is let go: it keeps its gate, and with it the record ring, for as long as it lives."""
    action = np.zeros(JOINTS)
    next_tick = time.perf_counter_ns()
    end = t0 + seconds
    while time.monotonic() < end:
        episode = session.start_episode(f"soak {len(episodes) + 1}")
        episode_end = min(end, time.monotonic() + episode_seconds)
        tick = 0
        while True:
            now = time.monotonic()
            if now >= episode_end:
                break
            minute = minutes[min(len(minutes) - 1, int((now - t0) // 60))]
            action[0] = 0.2 * np.sin(tick * 0.001)
            start = time.perf_counter_ns()
            episode.gate(action)
            took = time.perf_counter_ns() - start
            if minute.ticks < len(minute.gate_ns):
                minute.gate_ns[minute.ticks] = took
            minute.ticks += 1
            tick += 1
            if tick % 10 == 0:
                session.report_proprio(joint_pos=action)
                last = episode.last_gate
                if last is not None and last.kind == "substitute":
                    minute.substitutes += 1
            if tick % 1000 == 0:
                minute.rss_kib = rss_kib()
                if plane.control is None:
                    minute.plane_down_s += 1.0
            next_tick += TICK_NS
            wait = next_tick - time.perf_counter_ns()
            if wait > 0:
                time.sleep(wait / 1e9)
            elif wait < -10 * TICK_NS:  # more than ten ticks behind: count it and start afresh
                minute.overruns += 1
                next_tick = time.perf_counter_ns()
        episode.terminate("success", "soak episode over")
        episodes.append((episode.id, episode.records_dropped))
        del episode


def events_by_key(events: list[dict]) -> collections.Counter:
    def key(e: dict) -> tuple:
        kind = next((k for k in e if k not in ("tNs", "episodeId")), "?")
        return e.get("episodeId", ""), e.get("tNs", "0"), kind, json.dumps(e.get(kind), sort_keys=True)

    return collections.Counter(key(e) for e in events)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("SOAK_SECONDS", 600)))
    parser.add_argument("--episode-seconds", type=float, default=45.0)
    parser.add_argument("--keep", type=pathlib.Path, help="keep recordings and the plane's record file here")
    args = parser.parse_args(argv)

    work = args.keep or pathlib.Path(tempfile.mkdtemp(prefix="ostrel-soak-"))
    recordings = work / "recordings"
    recordings.mkdir(parents=True, exist_ok=True)
    record_file = work / "plane.jsonl"
    record_file.unlink(missing_ok=True)

    plane = Plane(record_file)
    plane.start()
    verbs = collections.Counter()

    def verb(name):
        def call(*_):
            verbs[name] += 1
        return call

    session = ostrel.create_session("soak", ROBOT, send=verb("send"), hold=verb("hold"), resume=verb("resume"),
                                    recording_dir=str(recordings), testing_loopback=True,
                                    transport_url=f"http://127.0.0.1:{plane.grpc_port}")
    n_minutes = max(1, int(-(-args.seconds // 60)))
    minutes = [Minute() for _ in range(n_minutes)]
    episodes: list[tuple[str, int]] = []
    counts: collections.Counter = collections.Counter()
    log: list[str] = []
    stop = threading.Event()
    t0 = time.monotonic()
    helpers = [threading.Thread(target=cycler, args=(plane, stop, t0, log), daemon=True),
               threading.Thread(target=intervener, args=(plane, stop, t0, counts), daemon=True),
               threading.Thread(target=teleop, args=(session, stop, counts), daemon=True),
               threading.Thread(target=frames, args=(session, stop, counts), daemon=True)]
    for h in helpers:
        h.start()
    rss_start = None

    def first_rss():
        nonlocal rss_start
        time.sleep(min(10.0, args.seconds / 4))  # past the imports, the first episode's set-up, the first stills
        rss_start = rss_kib()

    threading.Thread(target=first_rss, daemon=True).start()
    try:
        control_loop(session, args.seconds, args.episode_seconds, t0, plane, minutes, episodes)
    finally:
        rss_end = rss_kib()
        stop.set()
        for h in helpers:
            h.join()
    if plane.control is None:
        plane.start()
    # Let the client reconnect (its backoff reaches 16 s) and replay what it buffered.
    last_id = episodes[-1][0]
    deadline = time.monotonic() + 40
    while time.monotonic() < deadline:
        got = plane("records", since=0) or {"records": []}
        if any(r.get("rpc") == "GateActions" and r.get("json", {}).get("event", {}).get("episodeId") == last_id
               and r["json"]["event"].get("state", {}).get("to") == "EPISODE_STATE_TERMINAL" for r in got["records"]):
            break
        time.sleep(1)
    time.sleep(1)
    records_dropped = sum(dropped for _, dropped in episodes)
    session.shutdown()
    plane.stop()

    received, at_plane = [], collections.Counter()
    for line in record_file.read_text().splitlines():
        r = json.loads(line)
        if r.get("kind") != "message":
            continue
        payload = next((k for k in r.get("json", {}) if k != "tNs"), "?")
        at_plane[f"{r['rpc']}.{payload}"] += 1
        if r["rpc"] == "GateActions" and payload == "event":
            received.append(r["json"]["event"])
    got = events_by_key(received)
    recorded_total = lost = 0
    lost_examples = []
    for episode_id, _ in episodes:
        sidecar = json.loads((recordings / f"{episode_id}.sidecar.json").read_text())["events"]
        recorded_total += len(sidecar)
        for key, n in events_by_key(sidecar).items():
            missing = max(0, n - got.get(key, 0))
            lost += missing
            if missing and len(lost_examples) < 5:
                lost_examples.append(key[:3])
    duplicates = sum(n - 1 for n in got.values() if n > 1)

    print(f"\nsoak: {args.seconds:.0f} s, {len(episodes)} episodes of {args.episode_seconds:.0f} s, "
          f"plane restarts {plane.restarts}, load average {os.getloadavg()[0]:.2f} at the end")
    print(f"{'minute':>6} {'ticks':>7} {'overruns':>8} {'p50 us':>7} {'p99 us':>7} {'p99.9 us':>8} {'max us':>8} "
          f"{'substitute':>10} {'plane down s':>12} {'rss MiB':>8}")
    for i, m in enumerate(minutes):
        s = np.sort(m.gate_ns[:min(m.ticks, len(m.gate_ns))])
        print(f"{i + 1:>6} {m.ticks:>7} {m.overruns:>8} {percentile(s, 0.5) / 1e3:>7.1f} "
              f"{percentile(s, 0.99) / 1e3:>7.1f} {percentile(s, 0.999) / 1e3:>8.1f} "
              f"{(s[-1] if len(s) else 0) / 1e3:>8.1f} {m.substitutes:>10} {m.plane_down_s:>12.0f} "
              f"{m.rss_kib / 1024:>8.1f}")
    print(f"\nrecords_dropped        {records_dropped}")
    print(f"events recorded        {recorded_total} (sidecars)")
    print(f"events at the plane    {len(received)} ({duplicates} received twice)")
    print(f"events lost            {lost}" + (f"  e.g. {lost_examples}" if lost_examples else ""))
    print(f"resident memory        start {(rss_start or 0) / 1024:.1f} MiB, end {rss_end / 1024:.1f} MiB")
    print(f"the plane received     {dict(sorted(at_plane.items()))}")
    print(f"interventions          {dict(counts)}")
    print(f"verbs called           {dict(verbs)}")
    for line in log:
        print(f"  {line}")
    print(f"recordings and plane records in {work}")
    return 1 if records_dropped or lost else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
