"""The _testing_ hooks: a session on the loopback media plane driven the way a remote console and a
control plane would drive it, through the same runtime paths as the real inputs."""

import json
import logging
import threading
import time

import numpy as np
import pytest

from robots import ARM7, TWO_ARMS, robot_json

NO_LOOPBACK = "test hooks require ostrel.create_session(..., testing_loopback=True) (loopback media plane)"

# A 6-wide end-effector delta arm, the shape of a teleop twist, with a parallel gripper.
EE_ARM = {
    "name": "ee-arm",
    "actionSpace": {
        "eeDelta": {"frameId": "base", "rotationEncoding": "ROTATION_ENCODING_ROTVEC", "deltaFrame": "DELTA_FRAME_BASE"},
        "rateHz": 100,
        "gripper": {"parallel": {"openValue": 0.08, "closedValue": 0.0}},
    },
}


def verbs():
    return {"send": lambda chunk: None, "hold": lambda: None}


@pytest.fixture
def loopback(make_session):
    """A session on the loopback media plane with no-op send and hold verbs."""

    def make(robot=ARM7, **kwargs):
        return make_session(robot_json(robot), testing_loopback=True, **verbs(), **kwargs)

    return make


def tick_until(episode, action, pred, timeout=10.0):
    """Ticks about once a millisecond until pred(result, last_gate) holds; returns both."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        out = episode.gate(action)
        info = episode.last_gate
        if pred(out, info):
            return out, info
        time.sleep(0.001)
    raise AssertionError(f"condition not reached; last gate {episode.last_gate!r}")


def running_episode(session, width=7):
    episode = session.start_episode("wave")
    episode.gate([0.0] * width)  # the first tick moves it to RUNNING
    return episode


def engaged(session, source="teleop", width=7):
    """A running episode with claim "c1" engaged for `source`; the gate no longer passes."""
    episode = running_episode(session, width)
    session._testing_engage("c1", source)
    tick_until(episode, [0.0] * width, lambda out, info: info.kind != "pass")
    return episode


def substituted(episode, width=7):
    return tick_until(episode, [0.0] * width, lambda out, info: info.kind == "substitute")


HOOK_CALLS = [
    ("_testing_frames", ("wrist",), "($self, camera)"),
    ("_testing_engage", ("c1", "teleop"), "($self, claim_id, source)"),
    ("_testing_release", ("c1",), "($self, claim_id)"),
    ("_testing_push_teleop", ([0.1],), "($self, values, gripper=None)"),
    ("_testing_push_chunk", ([0.0] * 7,), "($self, values, part=None, gripper=None, offset_ns=0)"),
    ("_testing_reset_window_engage", ("w1", "teleop"), "($self, claim_id, actor)"),
    ("_testing_mark_done", (), '($self, outcome="success", reason="")'),
    ("_testing_reset_window_complete", ("w1", True), "($self, claim_id, ok, verified=None)"),
]


@pytest.mark.parametrize("name, args, signature", HOOK_CALLS)
def test_hooks_need_a_loopback_session(make_session, name, args, signature):
    session = make_session(**verbs())
    with pytest.raises(RuntimeError) as raised:
        getattr(session, name)(*args)
    assert str(raised.value) == NO_LOOPBACK
    method = getattr(type(session), name)
    assert method.__text_signature__ == signature
    assert method.__doc__.startswith("PRIVATE/UNSTABLE:")


@pytest.mark.parametrize(
    "name, args, message",
    [
        ("_testing_frames", (1,), "_testing_frames() argument 'camera' must be str, not int"),
        ("_testing_push_teleop", ("abc",), "_testing_push_teleop() argument 'values' must be a sequence of numbers"),
        ("_testing_push_chunk", ([0.0] * 7, None, None, 1.5), "_testing_push_chunk() argument 'offset_ns'"),
        ("_testing_push_chunk", ([0.0] * 7, None, None, 2**63),
         "_testing_push_chunk() argument 'offset_ns' is an int too large for 64 bits"),
        ("_testing_push_chunk", ([0.0] * 7, None, 1j),
         "_testing_push_chunk() argument 'gripper' must be float or None, not complex"),
        ("_testing_push_teleop", (np.ones(3, complex),),
         "_testing_push_teleop() argument 'values' must be a sequence of numbers; element 0 is complex128"),
        ("_testing_reset_window_complete", ("w1", 1), "_testing_reset_window_complete() argument 'ok' must be bool"),
        (
            "_testing_reset_window_complete",
            ("w1", True, 0),
            "_testing_reset_window_complete() argument 'verified' must be bool or None, not int",
        ),
        ("_testing_mark_done", (None,), "_testing_mark_done() argument 'outcome' must be str"),
    ],
)
def test_argument_types_are_checked_before_the_loopback(make_session, name, args, message):
    session = make_session(**verbs())
    with pytest.raises(TypeError) as raised:
        getattr(session, name)(*args)
    assert str(raised.value).startswith(message)


@pytest.mark.parametrize("source, provenance", [("teleop", "teleop"), ("Teleop", "custom:Teleop"), ("agent", "agent")])
def test_engage_names_the_actor_kind_exactly(loopback, source, provenance):
    session = loopback()
    episode = engaged(session, source)
    session._testing_push_chunk([float(i) for i in range(7)])
    out, info = substituted(episode)
    assert list(out) == [float(i) for i in range(7)]
    assert info.provenance == provenance

    session._testing_release("c1")
    tick_until(episode, [0.5] * 7, lambda out, info: info.kind == "pass")


def test_push_teleop(loopback):
    session = loopback(EE_ARM)
    episode = engaged(session, width=6)

    with pytest.raises(ValueError) as raised:
        session._testing_push_teleop([0.1] * 7)
    assert str(raised.value) == "push_teleop takes at most 6 values (linear xyz + angular xyz)"

    # Fewer than six values: the angular part is zeros; the gripper goes through the declared
    # parallel gripper (open 0.08, closed 0).
    session._testing_push_teleop(np.array([0.1, 0.2, 0.3], dtype=np.float32), gripper=0.25)
    out, info = substituted(episode, width=6)
    assert list(out) == pytest.approx([0.1, 0.2, 0.3, 0.0, 0.0, 0.0])
    assert info.provenance == "teleop"
    assert info.gripper == pytest.approx(0.06)


def test_push_teleop_while_no_claim_has_no_effect(loopback):
    session = loopback(EE_ARM)
    episode = running_episode(session, width=6)
    session._testing_push_teleop([1, 2, 3, 4, 5, 6])
    for _ in range(50):
        assert episode.gate([0.0] * 6) == [0.0] * 6
        assert episode.last_gate.kind == "pass"
        time.sleep(0.001)


def test_push_chunk_refusals(loopback):
    session = loopback()
    with pytest.raises(ValueError) as raised:
        session._testing_push_chunk([0.0] * 6)
    assert str(raised.value) == "dimension mismatch: expected 7, got 6"

    # No claim held: the chunk is dropped and the caller's own actions keep passing.
    episode = running_episode(session)
    assert session._testing_push_chunk([1.0] * 7) is None
    for _ in range(50):
        episode.gate([0.0] * 7)
        assert episode.last_gate.kind == "pass"
        time.sleep(0.001)


def test_non_finite_interventions_are_dropped_with_one_warning_per_source(loopback, caplog):
    caplog.set_level(logging.WARNING, logger="ostrel")
    session = loopback(EE_ARM)
    episode = engaged(session, width=6)
    nan, inf = float("nan"), float("inf")
    session._testing_push_chunk([0.0, nan, 0.0, 0.0, 0.0, 0.0])
    session._testing_push_chunk([0.0] * 6, gripper=-inf)
    session._testing_push_teleop([inf, 0.0])
    session._testing_push_teleop([0.0] * 6, gripper=nan)

    def warnings():
        return sorted(r.source for r in caplog.records if r.name == "ostrel" and r.levelno == logging.WARNING)

    deadline = time.monotonic() + 10
    while warnings() != ["agent-chunk", "media-intake"] and time.monotonic() < deadline:
        episode.gate([0.0] * 6)
        assert episode.last_gate.kind == "hold"
        time.sleep(0.001)
    assert warnings() == ["agent-chunk", "media-intake"]
    # Past the playout delay none of them plays; what comes next does.
    for _ in range(40):
        episode.gate([0.0] * 6)
        assert episode.last_gate.kind == "hold"
        time.sleep(0.001)
    session._testing_push_chunk([1.0] * 6)
    out, _ = substituted(episode, width=6)
    assert list(out) == [1.0] * 6
    assert warnings() == ["agent-chunk", "media-intake"]


@pytest.mark.parametrize("rate_hz", [100, 1000])
def test_a_steady_chunk_stream_keeps_playing_the_newest_chunk(loopback, rate_hz):
    # Single-step chunks faster than the playout delay, each replacing the one before (the default
    # replan policy): the intervention keeps playing, and always the chunk pushed last.
    session = loopback()
    episode = engaged(session)
    pushed, played = 0, []
    next_push = time.monotonic()
    deadline = next_push + 10
    while len(played) < 10 and time.monotonic() < deadline:
        if time.monotonic() >= next_push:
            pushed += 1
            session._testing_push_chunk([float(pushed)] * 7)
            next_push += 1 / rate_hz
        out = episode.gate([0.0] * 7)
        if episode.last_gate.kind == "substitute":
            assert out[0] == pushed, "not the newest chunk"
            played.append(pushed)
        time.sleep(0.0002)
    assert len(played) == 10, f"{len(played)} steps played of {pushed} chunks"


def test_gripper_only_chunk(loopback):
    session = loopback()
    episode = engaged(session)
    session._testing_push_chunk([], gripper=0.04)
    out, info = substituted(episode)
    assert info.gripper == pytest.approx(0.04)
    assert len(out) == 0


def test_chunks_on_a_composite_robot(loopback):
    session = loopback(TWO_ARMS)
    episode = engaged(session, width=14)

    session._testing_push_chunk([1.0] * 7, part="left")
    out, info = substituted(episode, width=14)
    assert info.part == "left"
    assert {name: list(values) for name, values in out.items()} == {"left": [1.0] * 7}

    # A whole-robot row names every declared part.
    session._testing_push_chunk([2.0] * 7 + [3.0] * 7, offset_ns=0)
    out, info = substituted(episode, width=14)
    assert info.part is None
    assert {name: list(values) for name, values in out.items()} == {"left": [2.0] * 7, "right": [3.0] * 7}

    with pytest.raises(ValueError):
        session._testing_push_chunk([1.0] * 7, part="middle")


def test_reset_window_admits_only_the_expected_actor(loopback, tmp_path):
    session = loopback(pre_reset_kind="teleop", pre_reset_prompt="tidy the table", recording_dir=str(tmp_path))
    opened = {}
    opener = threading.Thread(target=lambda: opened.setdefault("episode", session.start_episode("stack")))
    opener.start()
    # The window opens once the reducer has taken the open; until then every input below is refused
    # as well, so they are repeated until the episode is ready. An agent never fits a window that
    # expects a teleoperator (C6): had its claim been granted, the teleoperator's could not be, and
    # the window would never complete.
    deadline = time.monotonic() + 10
    while opener.is_alive() and time.monotonic() < deadline:
        session._testing_reset_window_engage("w-agent", "agent")
        session._testing_reset_window_engage("w-teleop", "teleop")
        session._testing_reset_window_complete("w-teleop", True, verified=True)
        opener.join(timeout=0.01)
    assert not opener.is_alive()
    episode = opened["episode"]

    session._testing_mark_done("failure", reason="dropped it")
    assert episode.done
    assert episode.outcome == "failure"
    session.shutdown()  # the records are complete once the reducer has ended
    sidecar = (tmp_path / f"{episode.id}.sidecar.json").read_text()
    assert "w-teleop" in sidecar
    assert "w-agent" not in sidecar


def test_mark_done(loopback):
    session = loopback()
    with pytest.raises(RuntimeError) as raised:
        session._testing_mark_done()
    assert str(raised.value) == "no live episode for a MARK_DONE to address"

    episode = running_episode(session)
    with pytest.raises(ValueError):
        session._testing_mark_done("aborted_retake")
    assert not episode.done

    session._testing_mark_done()  # returns once the episode is terminal
    assert episode.done
    assert episode.outcome == "success"


def test_frames_read_back(loopback):
    robot = json.loads(robot_json())
    robot["cameras"] = [{"name": "wrist", "width": 4, "height": 2, "fps": 30}]
    session = loopback(robot)
    assert session._testing_frames("wrist") == []

    frames = [np.full((2, 4, 3), k, dtype=np.uint8) for k in (1, 2)]
    for frame in frames:
        session.publish_frame("wrist", frame)
    deadline = time.monotonic() + 10
    while len(session._testing_frames("wrist")) < 2 and time.monotonic() < deadline:
        time.sleep(0.001)
    assert session._testing_frames("wrist") == [f.tobytes() for f in frames]
    assert session._testing_frames("top") == []
