"""A simulated 7-joint arm under an ostrel session, offline.

The arm is a few lines of numpy: seven revolute joints with alternating z and
y axes, forward kinematics by 4x4 transforms, and a velocity-limited servo
that moves each joint towards its commanded position. A scripted policy
reaches for a point with damped least squares on the position Jacobian.

Each episode runs a 100 Hz control loop. Every cycle asks `episode.gate` what
to dispatch and applies the answer: the policy's own action on a pass, the
returned array on a substitute or blend, a hold on a hold, nothing on a no-op
(then the session drives the arm through `send` itself). Local reset hooks
drive the arm home before and after each episode. In the second episode a
scripted teleoperator takes the arm over for half a second and hands it back.
The session records to a directory; at the end the summary is read back from
the manifest, the sidecar files and the MCAP files, not from what the loop
remembers.

    python examples/sim_arm.py [--recordings DIR]
"""

from __future__ import annotations

import argparse
import collections
import json
import pathlib
import threading
import time
from collections.abc import Callable
from typing import Any

import numpy as np
from mcap.reader import make_reader
from mcap_protobuf.decoder import DecoderFactory
from numpy.typing import NDArray

import ostrel
import ostrel.testing

Vector = NDArray[np.float64]

RATE_HZ = 100
DT = 1.0 / RATE_HZ
LINKS = np.array([0.30, 0.0, 0.30, 0.0, 0.30, 0.0, 0.10])  # metres along z after each joint
AXES = "zyzyzyz"
LIMIT = 2.9  # rad, every joint
MAX_VELOCITY = 1.5  # rad/s, every joint
HOME = np.array([0.0, 0.4, 0.0, -1.2, 0.0, 0.8, 0.0])
GRIPPER_OPEN, GRIPPER_CLOSED = 0.08, 0.0

# (task, target point in metres, time limit in seconds, scripted takeover); the third is out of reach.
TASKS = [
    ("reach the bin", (0.35, 0.20, 0.45), 2.0, False),
    ("reach the shelf", (0.30, -0.30, 0.75), 5.0, True),
    ("reach the far corner", (1.40, 0.00, 0.20), 1.0, False),
]

ROBOT: dict[str, Any] = {
    "name": "sim-arm",
    "robotId": "sim-arm-1",
    "cellId": "desk",
    "actionSpace": {
        "jointPosition": {
            "joints": [
                {"name": f"j{i}", "minPosition": -LIMIT, "maxPosition": LIMIT, "maxVelocity": MAX_VELOCITY}
                for i in range(1, 8)
            ]
        },
        "gripper": {"parallel": {"openValue": GRIPPER_OPEN, "closedValue": GRIPPER_CLOSED, "actionDim": -1}},
        "rateHz": RATE_HZ,
        # One-step chunks streamed by an operator queue up behind each other instead of replacing them.
        "chunking": {"horizonSteps": 1, "replan": "REPLAN_POLICY_CHUNK_BOUNDARY"},
    },
    "grants": [
        {"verb": "VERB_SEND", "sendInterfaces": ["SPACE_KIND_JOINT_POSITION"]},
        {"verb": "VERB_HOLD"},
        {"verb": "VERB_HOME"},
        {"verb": "VERB_ESTOP"},
    ],
}


def rotation(axis: str, angle: float) -> Vector:
    c, s = np.cos(angle), np.sin(angle)
    if axis == "z":
        return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])
    return np.array([[c, 0.0, s], [0.0, 1.0, 0.0], [-s, 0.0, c]])


def kinematics(q: Vector) -> tuple[Vector, Vector]:
    """End-effector position and its 3x7 position Jacobian."""
    r, p = np.eye(3), np.zeros(3)
    joint_axes, joint_points = [], []
    for axis, angle, length in zip(AXES, q, LINKS):
        r = r @ rotation(axis, angle)
        joint_axes.append(r[:, 2] if axis == "z" else r[:, 1])
        joint_points.append(p)
        p = p + r[:, 2] * length
    jacobian = np.column_stack([np.cross(a, p - o) for a, o in zip(joint_axes, joint_points)])
    return p, jacobian


class SimArm:
    """The simulated arm. Verbs and reset hooks run on the session's threads, so state sits behind a lock."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.q = HOME.copy()
        self.target = HOME.copy()
        self.gripper = GRIPPER_OPEN
        self.estopped = False
        self.verb_calls: collections.Counter[str] = collections.Counter()

    def step(self, dt: float = DT) -> None:
        with self.lock:
            if not self.estopped:
                self.q = self.q + np.clip(self.target - self.q, -MAX_VELOCITY * dt, MAX_VELOCITY * dt)

    def command(self, q: Vector, gripper: float | None = None) -> None:
        with self.lock:
            if len(q):  # an empty array is a gripper-only command: the arm holds
                self.target = np.clip(np.asarray(q, dtype=float), -LIMIT, LIMIT)
            if gripper is not None:
                self.gripper = float(gripper)

    def hold(self) -> None:
        with self.lock:
            self.target = self.q.copy()

    def at_home(self) -> bool:
        with self.lock:
            return bool(np.allclose(self.q, HOME, atol=1e-3))

    def drive_home(self, max_seconds: float = 5.0) -> bool:
        """What a local reset does: servo home in simulated time; True when it got there."""
        self.command(HOME, GRIPPER_OPEN)
        for _ in range(int(max_seconds / DT)):
            if self.at_home():
                break
            self.step()
        return self.at_home()

    # The verbs the session may call, from its "ostrel-verbs" thread.
    def send_verb(self, chunk: ostrel.Chunk) -> None:
        self.verb_calls["send"] += 1
        for values, gripper, _offset_ns in chunk.steps:
            assert not isinstance(values, dict), "a single arm has no parts"
            self.command(values, gripper)

    def hold_verb(self) -> None:
        self.verb_calls["hold"] += 1
        self.hold()

    def home_verb(self) -> None:
        self.verb_calls["home"] += 1
        self.command(HOME, GRIPPER_OPEN)

    def estop_verb(self) -> None:
        self.verb_calls["estop"] += 1
        with self.lock:
            self.estopped = True
            self.target = self.q.copy()


def policy(q: Vector, goal: Vector) -> tuple[Vector, float]:
    """One damped-least-squares step towards `goal`, velocity-limited; returns (joint action, gripper)."""
    p, jacobian = kinematics(q)
    error = goal - p
    dq = jacobian.T @ np.linalg.solve(jacobian @ jacobian.T + 0.01 * np.eye(3), 4.0 * error)
    dq = np.clip(dq * DT, -MAX_VELOCITY * DT, MAX_VELOCITY * DT)
    return q + dq, (GRIPPER_CLOSED if np.linalg.norm(error) < 0.02 else GRIPPER_OPEN)


class Operator:
    """A remote teleoperator, scripted: takes the arm over, streams joint targets that swing the base
    joint away from where the policy was heading, and hands the arm back.

    A real operator reaches the session through the control plane; this one plays the part through
    the session's in-process test plane (`ostrel.testing.Operator`, on a session created with
    testing_loopback=True), which feeds the same inputs through the same paths."""

    ENGAGE_AT, STEPS = 30, 40
    SWING = np.array([0.6, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0])

    def __init__(self, session: ostrel.Session, episode: ostrel.Episode, arm: SimArm) -> None:
        self.operator = ostrel.testing.Operator(session, claim_prefix="demo-takeover")
        self.episode, self.arm = episode, arm
        self.start: Vector | None = None
        self.sent, self.played, self.released = 0, 0, False

    def tick(self, tick: int) -> None:
        kind = self.episode.last_gate.kind if self.episode.last_gate is not None else None
        if kind == "substitute":  # the gate handed one of our steps to the arm
            self.played += 1
        if tick == self.ENGAGE_AT:
            # Under the default hold-first handoff the session calls `hold`, then hands over the lease.
            self.operator.engage()
        elif self.start is None:
            # Stream once the session holds the arm for us (the tick before answered "hold").
            if tick > self.ENGAGE_AT and kind == "hold":
                self.start = self.arm.q.copy()
        elif self.sent < self.STEPS:  # one step a tick; each plays out after the 20 ms jitter buffer
            self.sent += 1
            self.operator.push(self.start + self.SWING * self.sent / self.STEPS)
        elif not self.released and self.played == self.STEPS:
            # Every step has played (not merely been sent: on a busy host a step may still be on
            # its way to the gate well after it was pushed): hand the arm back.
            self.released = True
            self.operator.release()


def run_episode(session: ostrel.Session, arm: SimArm, task: str, goal_xyz: tuple[float, float, float],
                time_limit: float, takeover: bool, on_tick: Callable[[int], None] | None = None) -> str:
    """One episode of the loop; `on_tick(tick)` runs after each cycle (a camera, say)."""
    goal = np.array(goal_xyz)
    ticks, outcome, reason = 0, "failure", f"target not reached in {time_limit:g} s"
    # The pre-reset hook has driven the arm home by the time the episode is open; leaving the block
    # runs the post-reset hook, which drives it home again.
    with session.start_episode(task) as episode:
        operator = Operator(session, episode, arm) if takeover else None
        next_tick = time.perf_counter()
        while ticks < time_limit * RATE_HZ:
            if operator is not None:
                operator.tick(ticks)
            action, gripper = policy(arm.q, goal)
            decision = episode.gate(action, obs=arm.q, gripper=gripper)
            info = episode.last_gate
            if decision is action:  # pass: dispatch our own action
                arm.command(action, gripper)
            elif isinstance(decision, np.ndarray):  # substitute or blend: dispatch what came back
                arm.command(decision, info.gripper if info is not None else None)
            elif info is not None and info.kind == "hold":
                arm.hold()
            # "noop": the session drives the arm through `send` itself; dispatch nothing
            arm.step()
            if on_tick is not None:
                on_tick(ticks)
            ticks += 1
            if np.linalg.norm(goal - kinematics(arm.q)[0]) < 0.01:
                outcome, reason = "success", "within 1 cm of the target"
                break
            next_tick += DT
            time.sleep(max(0.0, next_tick - time.perf_counter()))
        episode.terminate("success" if outcome == "success" else "failure", reason)
    print(f"  {episode.id}  {task!r}: {episode.outcome} after {ticks} ticks ({reason}); "
          f"records dropped: {episode.records_dropped}")
    return episode.id


def enum_text(message: Any, field: str, prefix: str) -> str:
    enum = message.DESCRIPTOR.fields_by_name[field].enum_type
    name: str = enum.values_by_number[getattr(message, field)].name
    return name.removeprefix(prefix).lower()


def count_messages(mcap_path: pathlib.Path) -> tuple[collections.Counter[str], collections.Counter[str]]:
    """Messages per topic; the recorded actions by provenance, no-op markers counted by their reason."""
    topics: collections.Counter[str] = collections.Counter()
    provenance: collections.Counter[str] = collections.Counter()
    with open(mcap_path, "rb") as f:
        reader = make_reader(f, decoder_factories=[DecoderFactory()])
        for _, channel, _, message in reader.iter_decoded_messages():
            topics[channel.topic] += 1
            if channel.topic == "/ostrel/actions":
                action = message.actions[0] if message.actions else None
                if action is not None and action.WhichOneof("target") == "noop":  # dispatched nothing, e.g. a hold
                    provenance["no-op " + enum_text(action.noop, "reason", "NOOP_REASON_")] += 1
                else:
                    provenance[enum_text(message.provenance, "kind", "PROVENANCE_KIND_")] += 1
    return topics, provenance


def no_ops_last(item: tuple[str, int]) -> tuple[bool, str]:
    return item[0].startswith("no-op"), item[0]


def summarise(recordings: pathlib.Path, episode_ids: list[str]) -> None:
    """Read this run's episodes back from the recording directory and print one row each."""
    manifest = {}
    for line in (recordings / "manifest.jsonl").read_text(encoding="utf-8").splitlines():
        try:
            entry = json.loads(line)
        except json.JSONDecodeError:  # a crash can leave a last line half-written
            continue
        manifest[entry["episodeId"]] = entry
    print(f"{'episode':<36}  {'task':<20}  {'outcome':<8}  {'duration':>8}  {'actions':>7}  "
          f"{'obs':>5}  {'events':>6}  {'takeovers':>9}  provenance of the actions")
    for episode_id in episode_ids:
        entry = manifest[episode_id]
        sidecar = json.loads(pathlib.Path(entry["path"]).read_text(encoding="utf-8"))
        bounds = sidecar["bounds"]
        # The task's own duration: the episode's bounds also cover the post-reset cleanup after it.
        end = sidecar["postResetBounds"]["tStartNs"] if "postResetBounds" in sidecar else bounds["tEndNs"]
        duration = (int(end) - int(bounds["tStartNs"])) / 1e9
        topics, provenance = count_messages(recordings / f"{episode_id}.mcap")
        outcome = entry["outcome"].removeprefix("TERMINAL_OUTCOME_").lower()
        kinds = ", ".join(f"{kind} {n}" for kind, n in sorted(provenance.items(), key=no_ops_last)) or "-"
        print(f"{episode_id:<36}  {entry['task']:<20}  {outcome:<8}  {duration:>7.2f}s  "
              f"{topics['/ostrel/actions']:>7}  {topics['/ostrel/observations']:>5}  "
              f"{topics['/ostrel/events']:>6}  {len(sidecar.get('interventions', [])):>9}  {kinds}")


def open_session(project: str, robot: dict[str, Any], arm: SimArm, recordings: pathlib.Path) -> ostrel.Session:
    """A session over the arm's verbs, recording to `recordings`, with reset hooks that drive it home."""
    return ostrel.create_session(
        project,
        robot,
        send=arm.send_verb,
        hold=arm.hold_verb,
        home=arm.home_verb,
        estop=arm.estop_verb,
        recording_dir=recordings,
        testing_loopback=True,  # the in-process test plane the scripted operator uses
        pre_reset_kind="hook",
        pre_reset_hook=lambda task: arm.drive_home(),
        post_reset_kind="hook",
        post_reset_hook=lambda task: arm.drive_home(),
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--recordings", type=pathlib.Path, default=pathlib.Path("recordings"),
                        help="recording directory (default ./recordings; created when missing)")
    args = parser.parse_args()

    arm = SimArm()
    print(f"Running {len(TASKS)} episodes at {RATE_HZ} Hz, recording to {args.recordings}/")
    with open_session("sim-arm-demo", ROBOT, arm, args.recordings) as session:
        episode_ids = [run_episode(session, arm, *task) for task in TASKS]
    calls = ", ".join(f"{verb} {n}" for verb, n in sorted(arm.verb_calls.items())) or "none"
    print(f"Verbs the session called: {calls}")
    print()
    print(f"Read back from {args.recordings}/ (manifest.jsonl, <episode>.sidecar.json, <episode>.mcap):")
    summarise(args.recordings, episode_ids)


if __name__ == "__main__":
    main()
