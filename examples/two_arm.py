"""A two-arm robot declared as one composite, with part-addressed interventions.

The robot has two 3-joint arms, "left" and "right", declared as the parts of
one composite action space; the loop gates one flat action of all six joints
(left's, then right's). A remote operator at the local control plane
(`ostrel-devplane`, scripted) takes over and streams steps addressed to the
left arm alone, then to the right arm alone, and hands the robot back; the
policy then brings both arms to their goals. On a substitute tick of a
composite robot `episode.gate` returns a dict of per-part arrays: only the
parts an action addressed are in it, and a part missing from it is commanded
nothing (it holds where it is).

    python examples/two_arm.py
"""

from __future__ import annotations

import collections
import json
import pathlib
import subprocess
import sys
import tempfile
import threading
import time
from typing import Any

import numpy as np
from numpy.typing import NDArray

import ostrel

Vector = NDArray[np.float64]

RATE_HZ = 100
DT = 1.0 / RATE_HZ
MAX_VELOCITY = 1.0  # rad/s, every joint
PARTS = ("left", "right")
GOAL = {"left": np.array([0.4, 0.3, -0.2]), "right": np.array([-0.4, 0.3, 0.2])}


def arm(side: str) -> dict[str, Any]:
    joints = [{"name": f"{side}_j{i}", "minPosition": -2.5, "maxPosition": 2.5, "maxVelocity": MAX_VELOCITY}
              for i in range(1, 4)]
    return {"name": side, "space": {"jointPosition": {"joints": joints}}}


ROBOT = {
    "name": "two-arm",
    "actionSpace": {"composite": {"parts": [arm(side) for side in PARTS]}, "rateHz": RATE_HZ},
    "grants": [{"verb": "VERB_SEND", "sendInterfaces": ["SPACE_KIND_COMPOSITE"]}, {"verb": "VERB_HOLD"}],
}

# The operator moves the left arm alone, then the right arm alone.
SCRIPT = """
wait event episode_started
sleep 0.2
grant source=teleop
wait event intervention.settle
trajectory 0,0,0 -0.3,0.5,0.3 steps=20 period=0.01 part=left
sleep 0.3                       # leave the loop time to play every step
trajectory 0,0,0 0.3,-0.2,-0.3 steps=20 period=0.01 part=right
sleep 0.3
release
wait event episode_ended
"""


class TwoArms:
    """Joint positions of both arms, servoed towards their targets. Verbs run on the session's thread."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.q = {side: np.zeros(3) for side in PARTS}
        self.target = {side: np.zeros(3) for side in PARTS}

    def command(self, side: str, values: Vector) -> None:
        with self.lock:
            self.target[side] = np.asarray(values, dtype=float)

    def step(self) -> None:
        with self.lock:
            for side in PARTS:
                self.q[side] += np.clip(self.target[side] - self.q[side], -MAX_VELOCITY * DT, MAX_VELOCITY * DT)

    def flat(self) -> Vector:
        with self.lock:
            return np.concatenate([self.q[side] for side in PARTS])

    def hold(self) -> None:
        with self.lock:
            self.target = {side: q.copy() for side, q in self.q.items()}

    def send(self, chunk: ostrel.Chunk) -> None:  # on a composite robot each step is a dict of parts
        for values, _gripper, _offset in chunk.steps:
            if isinstance(values, dict):
                for side, part_values in values.items():
                    self.command(side, part_values)


def policy(q: Vector) -> Vector:
    """A velocity-limited step of both arms towards their goals, flat."""
    goal = np.concatenate([GOAL[side] for side in PARTS])
    return q + np.clip(goal - q, -MAX_VELOCITY * DT, MAX_VELOCITY * DT)


def main() -> None:
    robot = TwoArms()
    with tempfile.TemporaryDirectory(prefix="ostrel-two-arm-") as tmp:
        script = pathlib.Path(tmp) / "supervisor.txt"
        script.write_text(SCRIPT, encoding="utf-8")
        plane = subprocess.Popen([sys.executable, "-m", "ostrel.devplane", "--script", str(script)],
                                 stdout=subprocess.PIPE, text=True)
        try:
            assert plane.stdout is not None
            port = json.loads(plane.stdout.readline())["grpc_port"]
            ticks: collections.Counter[str] = collections.Counter()
            addressed: collections.Counter[str] = collections.Counter()
            example: dict[str, dict[str, list[float]]] = {}
            with ostrel.create_session("two-arm-demo", ROBOT, send=robot.send, hold=robot.hold,
                                       transport_url=f"http://127.0.0.1:{port}") as session:
                with session.start_episode("place both arms") as episode:
                    deadline = time.monotonic() + 20
                    while time.monotonic() < deadline:
                        action = policy(robot.flat())
                        decision = episode.gate(action)
                        kind = episode.last_gate.kind if episode.last_gate is not None else "none"
                        ticks[kind] += 1
                        if kind == "pass":
                            robot.command("left", action[:3])
                            robot.command("right", action[3:])
                        elif isinstance(decision, dict):  # substitute or blend: one array per addressed part
                            parts = "+".join(decision)
                            addressed[parts] += 1
                            example.setdefault(parts, {side: v.round(3).tolist() for side, v in decision.items()})
                            for side, values in decision.items():
                                robot.command(side, values)
                        elif kind == "hold":
                            robot.hold()
                        robot.step()
                        # Done once the operator has had its turn and the policy has both arms at their goals.
                        if addressed and kind == "pass" and np.allclose(robot.flat(), policy(robot.flat()), atol=1e-3):
                            break
                        time.sleep(DT)
                    episode.terminate("success" if episode.outcome is None and time.monotonic() < deadline
                                      else "failure", "both arms at their goals")
            log = plane.stdout.read()
            status = plane.wait(timeout=30)
        finally:
            if plane.poll() is None:
                plane.kill()
                plane.wait()
    if status != 0:
        sys.exit(f"the supervisor script failed (status {status}):\n{log}")
    print(f"Episode {episode.id}: {episode.outcome}")
    print("Ticks by kind: " + ", ".join(f"{kind} {n}" for kind, n in sorted(ticks.items())))
    for parts, n in sorted(addressed.items()):
        print(f"Substitute ticks addressing {parts}: {n}, e.g. gate returned {example[parts]}")
    print("Arms at the end: " + ", ".join(f"{side} {robot.q[side].round(3).tolist()}" for side in PARTS))


if __name__ == "__main__":
    main()
