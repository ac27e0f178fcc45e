"""The examples, run the way an integrator runs them: as scripts, in a process of their own."""

from __future__ import annotations

import importlib.util
import json
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import ostrel
from mcap_support import ACTIONS, OBSERVATIONS, read_recording

POLICY, TELEOP = 1, 2  # ostrel.v0.ProvenanceKind

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def run_example(name: str, *args: str, cwd: pathlib.Path) -> str:
    # The child imports the same ostrel as this process, installed or not.
    package_root = str(pathlib.Path(ostrel.__file__).parents[1])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")])))
    proc = subprocess.run([sys.executable, str(EXAMPLES / name), *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def load_example(name: str):
    spec = importlib.util.spec_from_file_location(name.removesuffix(".py"), EXAMPLES / name)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_declare_robot_reports_what_each_check_catches(tmp_path):
    out = run_example("declare_robot.py", cwd=tmp_path)
    assert "Declaration of 'bimanual-cell' is valid." in out
    assert "the e-stop grant reads back as" in out and "declaredLatencyBound" not in out.split("reads back as")[1]
    assert "Naming both parts 'left' is rejected: " in out
    assert "So is a trailing comma: json: " in out


@pytest.fixture(scope="module")
def sim_arm(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("cwd")
    recordings = tmp_path_factory.mktemp("out") / "recordings"  # missing: the session creates it
    out = run_example("sim_arm.py", "--recordings", str(recordings), cwd=cwd)
    manifest = [json.loads(line) for line in (recordings / "manifest.jsonl").read_text().splitlines()]
    return load_example("sim_arm.py"), cwd, recordings, out, manifest


def test_sim_arm_records_each_episode_with_its_scripted_outcome(sim_arm):
    _, cwd, recordings, _, manifest = sim_arm
    assert list(cwd.iterdir()) == [], "the demo wrote outside --recordings"
    assert [(e["task"], e["outcome"]) for e in manifest] == [
        ("reach the bin", "TERMINAL_OUTCOME_SUCCESS"),
        ("reach the shelf", "TERMINAL_OUTCOME_SUCCESS"),
        ("reach the far corner", "TERMINAL_OUTCOME_FAILURE"),  # out of reach: the time limit ends it
    ]
    ids = [e["episodeId"] for e in manifest]
    assert sorted(p.name for p in recordings.iterdir()) == sorted(
        ["manifest.jsonl"] + [f"{i}.sidecar.json" for i in ids] + [f"{i}.mcap" for i in ids])
    for entry in manifest:
        sidecar = json.loads(pathlib.Path(entry["path"]).read_text())
        assert sidecar["episodeId"] == entry["episodeId"]
        assert sidecar["postResetDeclared"] is True
        assert sidecar["postResetResult"]["ok"] is True, "the post-reset hook drove the arm home"


def actions_of(recording):
    return [proto for topic, _, proto in recording.messages if topic == ACTIONS]


def test_sim_arm_ticks_are_recorded_with_what_they_dispatched(sim_arm):
    demo, _, recordings, out, manifest = sim_arm
    for entry in manifest:
        recording = read_recording(recordings / f"{entry['episodeId']}.mcap")
        actions = actions_of(recording)
        # One action and one observation (the arm's joint positions) per tick of the loop.
        assert len([t for t, _, _ in recording.messages if t == OBSERVATIONS]) == len(actions) > 0
        assert all(a.source_id == "ostrel.gate" for a in actions)
        # The pre-reset hook drove the arm home, so the first action is one bounded step from there.
        first = np.array(actions[0].actions[0].joint_position.values)
        assert np.max(np.abs(first - demo.HOME)) <= demo.MAX_VELOCITY * demo.DT + 1e-9
        policy = sum(a.provenance.kind == POLICY and a.actions[0].HasField("joint_position") for a in actions)
        (row,) = [line for line in out.splitlines() if line.startswith(entry["episodeId"])]
        assert entry["outcome"].removeprefix("TERMINAL_OUTCOME_").lower() in row.split()
        assert f"policy {policy}," in row + ","


def test_sim_arm_takeover_dispatches_the_operators_steps_in_order(sim_arm):
    demo, _, recordings, out, manifest = sim_arm
    (takeover,) = [entry for entry, task in zip(manifest, demo.TASKS) if task[3]]
    sidecar = json.loads(pathlib.Path(takeover["path"]).read_text())
    assert [i["claimId"] for i in sidecar["interventions"]] == ["demo-takeover-1"]
    actions = actions_of(read_recording(recordings / f"{takeover['episodeId']}.mcap"))
    letters = {(POLICY, "joint_position"): "p", (POLICY, "noop"): "h", (TELEOP, "joint_position"): "t"}
    kinds = "".join(letters.get((a.provenance.kind, a.actions[0].WhichOneof("target")), "?") for a in actions)
    # The policy until the engage is applied; holds (the hold-first handoff, then the jitter buffer);
    # every one of the operator's steps, in order, holds where the next was not due yet; the policy again.
    assert re.fullmatch(f"p{{{demo.Operator.ENGAGE_AT},}}h+(th*){{{demo.Operator.STEPS}}}p+", kinds), kinds
    steps = np.array([a.actions[0].joint_position.values for a in actions if a.provenance.kind == TELEOP])
    swing = demo.Operator.SWING / demo.Operator.STEPS
    np.testing.assert_allclose(np.diff(steps, axis=0), np.tile(swing, (len(steps) - 1, 1)), atol=1e-12)
    assert "Verbs the session called: hold 1" in out


def test_teleop_intervention_blends_into_the_operators_trajectory(tmp_path):
    recordings, plot = tmp_path / "recordings", tmp_path / "timeline.png"
    out = run_example("teleop_intervention.py", "--recordings", str(recordings), "--plot", str(plot), cwd=tmp_path)
    demo = load_example("teleop_intervention.py")
    (entry,) = [json.loads(line) for line in (recordings / "manifest.jsonl").read_text().splitlines()]
    assert entry["outcome"] == "TERMINAL_OUTCOME_SUCCESS"
    sidecar = json.loads(pathlib.Path(entry["path"]).read_text())
    assert [i["claimId"] for i in sidecar["interventions"]] == ["c-1"]
    # The plane's display, the inspector's summary and its image are all in the output.
    assert "ack  d-1 accepted" in out and "ack  d-2 accepted" in out
    assert "Success rate: 100.0% (1/1)" in out
    assert f"Timeline image of the episode: {plot.resolve()}" in out
    assert plot.read_bytes().startswith(b"\x89PNG")

    actions = actions_of(read_recording(recordings / f"{entry['episodeId']}.mcap"))
    steps = [demo.SWING_FROM + (demo.SWING_TO - demo.SWING_FROM) * i / 60 for i in range(1, 61)]

    def letter(a):
        if a.actions[0].WhichOneof("target") == "noop":
            return "h"
        if a.provenance.kind == POLICY:
            return "p"
        values = np.array(a.actions[0].joint_position.values)
        return "t" if min(np.max(np.abs(values - s)) for s in steps) < 1e-9 else "b"

    kinds = "".join(letter(a) for a in actions)
    # The policy; the cross-fade (off the operator's path); the operator's own steps; the policy again.
    assert re.fullmatch(r"p+h*(bh*)+(th*)+p+", kinds), kinds
    teleop = [np.array(a.actions[0].joint_position.values) for a in actions if a.provenance.kind == TELEOP]
    last_policy = np.array(actions[kinds.rindex("p", 0, kinds.index("b"))].actions[0].joint_position.values)
    # The fade starts where the policy was, and every step of the operator's is played in the end.
    assert np.linalg.norm(teleop[0] - last_policy) < np.linalg.norm(teleop[0] - steps[0])
    np.testing.assert_allclose(teleop[-1], demo.SWING_TO, atol=1e-9)


def test_two_arm_operator_steps_come_back_per_part(tmp_path):
    out = run_example("two_arm.py", cwd=tmp_path)
    demo = load_example("two_arm.py")
    assert re.search(r"^Episode ep-\w+: success$", out, re.M), out
    # Each part-addressed step came back as a dict holding that part alone, every one of them.
    assert re.search(r"^Substitute ticks addressing left: 20, e\.g\. gate returned \{'left': \[", out, re.M), out
    assert re.search(r"^Substitute ticks addressing right: 20, e\.g\. gate returned \{'right': \[", out, re.M), out
    assert "left+right" not in out
    goals = ", ".join(f"{side} {demo.GOAL[side].round(3).tolist()}" for side in demo.PARTS)
    assert f"Arms at the end: {goals}" in out
