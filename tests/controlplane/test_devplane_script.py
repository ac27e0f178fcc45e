"""ostrel-devplane's scripted mode: a supervisor script against a live Python session."""

from __future__ import annotations

import importlib
import importlib.util
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

if sys.version_info >= (3, 11):
    import tomllib
else:  # pytest's own TOML reader there
    import tomli as tomllib

ostrel = pytest.importorskip("ostrel")

REPO = pathlib.Path(__file__).resolve().parents[2]

CAMERA = {"name": "wrist", "width": 32, "height": 24, "fps": 30, "stream": {"stillFps": 5}}
ARM = {"name": "arm", "actionSpace": {"jointPosition": {"joints": [{"name": "j0"}, {"name": "j1"}]}, "rateHz": 100}}


class ScriptedPlane:
    """`python -m ostrel.devplane --script FILE` in its own process."""

    def __init__(self, tmp_path: pathlib.Path, script: str):
        path = tmp_path / "script.txt"
        path.write_text(script, encoding="utf-8")
        package_root = str(pathlib.Path(ostrel.__file__).parents[1])
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")])))
        self.proc = subprocess.Popen([sys.executable, "-m", "ostrel.devplane", "--script", str(path)],
                                     stdout=subprocess.PIPE, text=True, env=env, cwd=tmp_path)
        self.port = json.loads(self.proc.stdout.readline())["grpc_port"]
        self.url = f"http://127.0.0.1:{self.port}"

    def finish(self) -> tuple[int, str]:
        # Read through the pipe's text buffer (the port line may have pulled more into it);
        # a script that hangs is killed.
        watchdog = threading.Timer(60, self.proc.kill)
        watchdog.start()
        try:
            out = self.proc.stdout.read()
            return self.proc.wait(), out
        finally:
            watchdog.cancel()


@pytest.fixture
def scripted(tmp_path):
    planes = []

    def start(script: str) -> ScriptedPlane:
        planes.append(ScriptedPlane(tmp_path, script))
        return planes[-1]

    yield start
    for plane in planes:
        if plane.proc.poll() is None:
            plane.proc.kill()
            plane.proc.wait()


def drive(episode, session=None, action=(9.0, 9.0), timeout=30.0, until=lambda outcome: outcome is not None):
    """Ticks at about 500 Hz until `until(episode.outcome)`; the values of every substitute tick."""
    substitutes = []
    deadline = time.monotonic() + timeout
    tick = 0
    while not until(episode.outcome) and time.monotonic() < deadline:
        value = episode.gate(list(action))
        if episode.last_gate is not None and episode.last_gate.kind == "substitute":
            substitutes.append(list(value))
        if session is not None:
            session.report_proprio(joint_pos=[0.1, 0.2])
            if tick % 10 == 0:
                session.publish_frame("wrist", np.full((24, 32, 3), tick % 256, np.uint8))
        tick += 1
        time.sleep(0.002)
    assert until(episode.outcome), f"the script never ended the episode (outcome {episode.outcome!r})"
    return substitutes


def test_a_scripted_takeover_streams_a_trajectory_releases_and_marks_done(scripted):
    plane = scripted("""
        wait register
        wait event episode_started
        grant source=teleop actor=teleoperator
        wait ack
        wait event intervention.settle
        trajectory 0,0 0.4,-0.4 steps=8 period=0.01
        sleep 0.3   # the last step plays out after the robot's jitter buffer
        release
        wait ack
        wait event claim.released
        wait proprio
        wait still
        done reason="judged done"
        wait ack
        wait event episode_ended
    """)
    session = ostrel.create_session("p", json.dumps({**ARM, "cameras": [CAMERA]}), hold=lambda: None,
                                    transport_url=plane.url)
    try:
        episode = session.start_episode("pick")
        substitutes = drive(episode, session)
    finally:
        session.shutdown()
    status, out = plane.finish()
    assert status == 0, out
    assert episode.outcome == "success"
    # Every step of the trajectory reached the loop, in order, and nothing else was substituted.
    expected = [[0.05 * i, -0.05 * i] for i in range(1, 9)]
    assert np.allclose(substitutes, expected), substitutes
    for directive in ("d-1", "d-2", "d-3"):
        assert f"ack  {directive} accepted" in out
    assert "claim granted c-1 (teleop, teleoperator)" in out
    assert "state running -> terminal (success) 'judged done'" in out
    assert "proprio  joint_pos [0.100, 0.200]" in out
    assert "still wrist  #" in out and "32x24" in out and "KiB" in out


def test_a_retake_ends_the_episode_and_the_successor_is_terminated(scripted):
    plane = scripted("""
        wait event episode_started
        grant
        wait event intervention.settle
        retake
        wait event episode_opened   # the first episode
        wait event episode_opened   # its successor, born under the claim
        terminate outcome=failure reason="dropped it"
        wait event episode_ended
        wait event episode_ended
        wait ack
        wait ack
        wait ack
    """)
    session = ostrel.create_session("p", json.dumps(ARM), hold=lambda: None, transport_url=plane.url)
    try:
        episode = session.start_episode("pick")
        # The handle reads the session's current status, which shows the predecessor's
        # aborted_retake until the reducer has opened the successor: wait for the successor's end.
        drive(episode, until=lambda outcome: outcome not in (None, "aborted_retake"))
    finally:
        session.shutdown()
    status, out = plane.finish()
    assert status == 0, out
    # The handle follows the episode into its successor.
    assert episode.outcome == "failure"
    assert "intervention retake c-1" in out
    assert "state intervention -> terminal (aborted_retake) 'retake'" in out
    assert "(failure) 'dropped it'" in out
    assert out.count("ack  d-") == 3 and "rejected" not in out


def test_a_retake_successor_driven_by_the_operator_is_exported_as_intervention(scripted, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    pytest.importorskip("av")
    from ostrel.export import export

    plane = scripted("""
        wait event episode_started
        grant
        wait event intervention.settle
        retake
        wait event episode_opened   # the first episode
        wait event episode_opened   # its successor, born under the claim
        trajectory 0,0 0.4,-0.4 steps=30 period=0.01
        sleep 0.3   # the last step plays out after the robot's jitter buffer
        terminate outcome=success reason="the operator finished"
        wait event episode_ended
        wait event episode_ended
    """)
    recordings = tmp_path / "recordings"
    session = ostrel.create_session("p", json.dumps(ARM), hold=lambda: None, transport_url=plane.url,
                                    recording_dir=recordings)
    try:
        episode = session.start_episode("pick")
        drive(episode, until=lambda outcome: outcome not in (None, "aborted_retake"))
    finally:
        session.shutdown()
    status, out = plane.finish()
    assert status == 0, out

    export(recordings, tmp_path / "ds")
    episodes = pq.read_table(tmp_path / "ds" / "meta" / "episodes" / "chunk-000" / "file-000.parquet").to_pylist()
    (successor,) = [e for e in episodes if e["ostrel/retake"]]
    assert (successor["ostrel/outcome"], successor["ostrel/interventions"]) == ("success", 1)
    rows = [r for r in pq.read_table(tmp_path / "ds" / "data" / "chunk-000" / "file-000.parquet").to_pylist()
            if r["episode_index"] == successor["episode_index"]]
    operators = [r for r in rows if r["provenance"] == "teleop"]
    assert operators, rows
    assert all(r["intervention"] for r in operators)


def test_a_remote_pre_reset_window_is_engaged_and_completed(scripted):
    plane = scripted("""
        wait event reset_window.opened
        reset-engage
        wait event reset_window.engaged
        reset-complete ok=yes verified=yes
        wait event episode_started
        terminate outcome=failure reason="scene wrong"
        wait event episode_ended
    """)
    session = ostrel.create_session("p", json.dumps(ARM), hold=lambda: None, send=lambda chunk: None,
                                    pre_reset_kind="teleop", pre_reset_prompt="put the cube back",
                                    transport_url=plane.url)
    try:
        episode = session.start_episode("pick")
        drive(episode)
    finally:
        session.shutdown()
    status, out = plane.finish()
    assert status == 0, out
    assert episode.outcome == "failure"
    assert "reset window opened pre expects teleoperator 'put the cube back'" in out
    assert "reset window completed pre" in out and "ok=True" in out
    assert "rejected" not in out


def test_a_rejected_directive_fails_its_wait_ack(scripted):
    plane = scripted("""
        wait event episode_started
        release claim=nobody
        wait ack
        state
    """)
    session = ostrel.create_session("p", json.dumps(ARM), hold=lambda: None, transport_url=plane.url)
    try:
        episode = session.start_episode("pick")
        deadline = time.monotonic() + 30
        while plane.proc.poll() is None and time.monotonic() < deadline:
            episode.gate([0.0, 0.0])
            time.sleep(0.002)
        episode.terminate("abort")
    finally:
        session.shutdown()
    status, out = plane.finish()
    assert status == 1, out
    assert re.search(r"script\.txt:4: wait ack: directive d-1 rejected: \S", out), out
    assert "state  port" not in out


@pytest.mark.parametrize("answer, timeout_s, expected_detail", [
    ("deny-invite detail=\"no agent free\"", 20, "no agent free"),  # long enough never to time out first
    ("# nobody engages: the invite times out", 0.5, None),
])
def test_an_agent_invite_is_denied_or_left_to_time_out(scripted, answer, timeout_s, expected_detail):
    plane = scripted(f"""
        wait event agent_invite
        queue-invite
        {answer}
        wait event episode_ended
    """)
    session = ostrel.create_session("p", json.dumps(ARM), hold=lambda: None, send=lambda chunk: None,
                                    transport_url=plane.url)
    try:
        result = session.agent("stack the cubes", int(timeout_s * 1e9))
    finally:
        session.shutdown()
    status, out = plane.finish()
    assert status == 0, out
    assert result.outcome == "abort"
    assert f"agent invite 'stack the cubes', times out after {timeout_s:g} s" in out
    if expected_detail is not None:
        assert result.detail == expected_detail
        assert "agent task denied" in out


@pytest.mark.parametrize("script, error", [
    ("state\nfrobnicate\nstate", "script.txt:2: frobnicate: unknown command 'frobnicate' (try help)"),
    ("wait event claim.granted timeout=0.2\nstate", "timed out after 0.2 s waiting for event claim.granted"),
    ("release\nstate", "no claim granted yet; name one with claim=ID"),
    ("grant\nstate", "no robot is connected (no open GateActions stream)"),
    ("trajectory 0,0 1\nstate", "trajectory: FROM and TO need the same number of values"),
    ("grant actor=robot\nstate", "unknown actor kind 'robot'"),
])
def test_a_failing_step_stops_the_script_with_status_1(scripted, script, error):
    status, out = scripted(script).finish()
    assert status == 1, out
    assert error in out
    # Nothing after the failing step ran: every script ends with `state`.
    assert out.count("state  port") == (1 if script.startswith("state") else 0)


def test_the_command_resolves_and_an_installed_copy_compiles_its_own_protocol_files(tmp_path):
    config = tomllib.loads((REPO / "pyproject.toml").read_text(encoding="utf-8"))
    module, _, function = config["project"]["scripts"]["ostrel-devplane"].partition(":")
    assert callable(getattr(importlib.import_module(module), function))
    # The wheel puts proto/ inside the package; a copy laid out that way has no source tree to fall back on.
    assert config["tool"]["scikit-build"]["wheel"]["packages"]["ostrel/devplane/proto"] == "proto"
    package = tmp_path / "site" / "devplane"
    shutil.copytree(REPO / "python" / "ostrel" / "devplane", package)
    shutil.copytree(REPO / "proto", package / "proto")
    spec = importlib.util.spec_from_file_location("installed_devplane_schema", package / "schema.py")
    schema = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(schema)
    assert schema.default_proto_root() == package / "proto"
    assert schema.Schema()["GateServerMessage"].DESCRIPTOR.full_name == "ostrel.v0.GateServerMessage"
