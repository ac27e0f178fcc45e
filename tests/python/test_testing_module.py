"""ostrel.testing: a remote operator, a reset window and the plane's episode end, played in process
through the session's test plane."""

from __future__ import annotations

import json
import time

import numpy as np
import pytest

import ostrel
import ostrel.testing
from robots import ARM7, robot_json
from test_testing_hooks import EE_ARM, running_episode, substituted, tick_until


@pytest.fixture
def loopback(make_session):
    def make(robot=ARM7, **kwargs):
        return make_session(robot_json(robot), send=lambda chunk: None, hold=lambda: None, testing_loopback=True,
                            **kwargs)

    return make


def kind_is(kind):
    return lambda out, info: info.kind == kind


def test_every_helper_needs_the_test_plane(make_session):
    session = make_session(hold=lambda: None)
    for make in (ostrel.testing.Operator, ostrel.testing.ResetWindow, lambda s: ostrel.testing.frames(s, "wrist"),
                 ostrel.testing.mark_done):
        with pytest.raises(RuntimeError, match="^ostrel.testing needs a session created with testing_loopback=True$"):
            make(session)


def test_an_operator_takes_over_hands_back_and_takes_over_again(loopback, tmp_path):
    session = loopback(recording_dir=str(tmp_path))
    episode = running_episode(session)
    operator = ostrel.testing.Operator(session)
    with pytest.raises(RuntimeError, match="^the operator holds no claim$"):
        operator.release()

    for round_, value in ((1, 0.2), (2, 0.4)):
        assert operator.engage() == f"operator-{round_}"
        with pytest.raises(RuntimeError, match=f"already holds claim 'operator-{round_}'"):
            operator.engage()
        tick_until(episode, [0.0] * 7, kind_is("hold"))  # hold_first: the arm is held first
        operator.push([value] * 7)
        out, info = substituted(episode)
        assert out.tolist() == [value] * 7 and info.provenance == "teleop"
        operator.release()
        tick_until(episode, [0.0] * 7, kind_is("pass"))

    ostrel.testing.mark_done(session, "failure", "dropped it")
    assert (episode.done, episode.outcome) == (True, "failure")
    session.shutdown()
    sidecar = json.loads((tmp_path / f"{episode.id}.sidecar.json").read_text())
    assert [i["claimId"] for i in sidecar["interventions"]] == ["operator-1", "operator-2"]
    (ended,) = [e["state"] for e in sidecar["events"] if e.get("state", {}).get("to") == "EPISODE_STATE_TERMINAL"]
    assert ended["reason"] == "dropped it"


def test_an_operator_streams_steps_in_order(loopback):
    # Chunk-boundary replanning queues each one-step chunk behind the one before.
    queued = dict(ARM7, actionSpace=dict(ARM7["actionSpace"], chunking={"replan": "REPLAN_POLICY_CHUNK_BOUNDARY"}))
    session = loopback(queued)
    episode = running_episode(session)
    operator = ostrel.testing.Operator(session, source="leader_arm")
    operator.engage()
    tick_until(episode, [0.0] * 7, kind_is("hold"))
    steps = [np.full(7, 0.01 * i) for i in range(1, 11)]
    streamer = operator.stream(steps, period_s=0.005)
    seen = []
    deadline = time.monotonic() + 10
    while len(seen) < len(steps) and time.monotonic() < deadline:
        out = episode.gate([0.0] * 7)
        info = episode.last_gate
        if info.kind == "substitute" and (not seen or seen[-1] != out[0]):
            seen.append(out[0])
            assert info.provenance == "custom:leader_arm"
        time.sleep(0.001)
    streamer.join()
    assert seen == pytest.approx([s[0] for s in steps])


def test_an_operator_streams_a_twist(loopback):
    session = loopback(EE_ARM)
    episode = running_episode(session, width=6)
    operator = ostrel.testing.Operator(session)
    operator.engage()
    tick_until(episode, [0.0] * 6, kind_is("hold"))
    operator.push_twist([0.1, 0.2, 0.3])
    out, _ = substituted(episode, width=6)
    assert out.tolist() == pytest.approx([0.1, 0.2, 0.3, 0.0, 0.0, 0.0])


@pytest.mark.parametrize("phase", ["pre_reset", "post_reset"])
def test_a_reset_window_is_taken_and_completed(loopback, tmp_path, phase):
    session = loopback(recording_dir=str(tmp_path), **{f"{phase}_kind": "teleop", f"{phase}_prompt": "tidy up"})
    window = ostrel.testing.ResetWindow(session, "teleop", ok=True, verified=True)
    episode = window.complete_while(lambda: session.start_episode("stack")) if phase == "pre_reset" else \
        session.start_episode("stack")
    episode.gate([0.0] * 7)
    # The window's claim is gone once it completed: an operator can take the robot over.
    operator = ostrel.testing.Operator(session)
    operator.engage()
    tick_until(episode, [0.0] * 7, kind_is("hold"))
    operator.push([0.3] * 7)
    substituted(episode)
    operator.release()
    tick_until(episode, [0.0] * 7, kind_is("pass"))
    if phase == "post_reset":
        window.complete_while(lambda: episode.terminate("success"))
    else:
        episode.terminate("success")
    assert episode.outcome == "success" and not episode.post_reset_failed
    session.shutdown()
    sidecar = json.loads((tmp_path / f"{episode.id}.sidecar.json").read_text())
    windows = [e["resetWindow"] for e in sidecar["events"] if "resetWindow" in e]
    completed = [w for w in windows if w["kind"] == "RESET_WINDOW_EVENT_KIND_COMPLETED"]
    assert len(completed) == 1 and completed[0]["result"]["ok"] is True
    assert [i["claimId"] for i in sidecar["interventions"]] == ["operator-1"]


def test_frames_come_back_in_publish_order(loopback):
    session = loopback(dict(ARM7, cameras=[{"name": "wrist", "width": 4, "height": 2, "fps": 30}]))
    assert ostrel.testing.frames(session, "wrist") == []
    frames = [np.full((2, 4, 3), k, dtype=np.uint8) for k in (1, 2)]
    for frame in frames:
        session.publish_frame("wrist", frame)
    deadline = time.monotonic() + 10
    while len(ostrel.testing.frames(session, "wrist")) < 2 and time.monotonic() < deadline:
        time.sleep(0.001)
    assert ostrel.testing.frames(session, "wrist") == [f.tobytes() for f in frames]
