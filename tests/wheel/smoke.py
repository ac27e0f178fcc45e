"""What scripts/check-wheel.sh runs against an installed wheel, from outside the source tree.

    python smoke.py

Imports the package, runs an offline session with an intervention through the
test hooks and a session connected to a local control plane (`ostrel-devplane`,
in a process of its own, grants the operator the arm and streams a step), both
recording into one directory, then reads that recording back through
`ostrel-inspect`. Exits non-zero at the first thing that is not as it should be.
"""

from __future__ import annotations

import importlib.metadata
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

import ostrel

ARM = json.dumps({
    "name": "smoke-arm",
    "actionSpace": {"jointPosition": {"joints": [{"name": "j0"}, {"name": "j1"}]}, "rateHz": 100},
})
POLICY = [0.0, 0.0]
OPERATOR = [0.25, -0.25]


def tick_until(episode, predicate, timeout=30.0):
    """Ticks about once a millisecond until predicate(returned action, last_gate) holds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        out = episode.gate(POLICY)
        if predicate(out, episode.last_gate):
            return out
        time.sleep(0.001)
    raise AssertionError(f"the gate never got there; last {episode.last_gate!r}")


def is_operator_step(out, info):
    return info.kind == "substitute" and np.allclose(out, OPERATOR)


def make_session(recordings, **kwargs):
    return ostrel.create_session("wheel-smoke", ARM, send=lambda chunk: None, hold=lambda: None,
                                 recording_dir=str(recordings), **kwargs)


def offline_intervention(recordings) -> str:
    """An episode taken over through the session's test hooks; returns its id."""
    session = make_session(recordings, testing_loopback=True)
    try:
        episode = session.start_episode("smoke offline")
        episode.gate(POLICY)  # the first tick starts the episode running
        session._testing_engage("smoke-claim", "teleop")
        tick_until(episode, lambda out, info: info.kind != "pass")
        session._testing_push_chunk(OPERATOR)
        tick_until(episode, is_operator_step)
        session._testing_release("smoke-claim")
        tick_until(episode, lambda out, info: info.kind == "pass")
        episode.terminate("success", "smoke")
        return episode.id
    finally:
        session.shutdown()


PLANE_SCRIPT = f"""
wait register
wait event episode_started
grant source=teleop actor=teleoperator id=smoke-operator
wait event intervention.settle
joints {" ".join(map(str, OPERATOR))}
sleep 0.3
release
wait event claim.released
wait event episode_ended
"""


def connected_intervention(recordings, workdir: pathlib.Path) -> str:
    """An episode under `ostrel-devplane`, whose script grants the arm to an operator; returns its id."""
    script = workdir / "plane.script"
    script.write_text(PLANE_SCRIPT)
    devplane = pathlib.Path(sys.executable).with_name("ostrel-devplane")
    plane = subprocess.Popen([devplane, "--script", script], stdout=subprocess.PIPE, text=True)
    try:
        port = json.loads(plane.stdout.readline())["grpc_port"]
        session = make_session(recordings, transport_url=f"http://127.0.0.1:{port}")
        try:
            episode = session.start_episode("smoke connected")
            tick_until(episode, is_operator_step)
            tick_until(episode, lambda out, info: info.kind == "pass")
            episode.terminate("success", "smoke")
        finally:
            session.shutdown()
        out, _ = plane.communicate(timeout=60)
        assert plane.returncode == 0, f"the plane's script failed:\n{out}"
        return episode.id
    finally:
        if plane.poll() is None:
            plane.kill()


def main() -> None:
    assert ostrel.__version__ == importlib.metadata.version("ostrel"), ostrel.__version__
    assert ostrel.FEATURES == frozenset({"grpc"}), ostrel.FEATURES
    # Run from outside any source tree: this must be the installed package.
    assert "site-packages" in pathlib.Path(ostrel.__file__).parts, ostrel.__file__

    with tempfile.TemporaryDirectory(prefix="ostrel-smoke-") as tmp:
        recordings = pathlib.Path(tmp) / "recordings"
        ids = [offline_intervention(recordings), connected_intervention(recordings, pathlib.Path(tmp))]

        manifest = [json.loads(line) for line in (recordings / "manifest.jsonl").read_text().splitlines()]
        assert len(manifest) == 2, manifest
        inspect = pathlib.Path(sys.executable).with_name("ostrel-inspect")
        run = subprocess.run([inspect, recordings, "--verify", "--json"], capture_output=True, text=True)
        assert run.returncode == 0, run.stdout + run.stderr
        summary = json.loads(run.stdout)
        assert sorted(e["episode_id"] for e in summary["episodes"]) == sorted(ids), summary
        assert summary["successes"] == 2 and summary["intervened_episodes"] == 2, summary
        assert not summary["problems"], summary["problems"]
    print(f"smoke: ostrel {ostrel.__version__} from {os.path.dirname(ostrel.__file__)}: "
          f"offline and connected interventions recorded and inspected")


if __name__ == "__main__":
    main()
