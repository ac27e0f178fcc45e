"""The integrator's callables: reset-hook results, verb failures, and the Chunk a send receives."""

import glob
import json
import sys
import threading
import time

import numpy as np
import pytest

import ostrel
from robots import TWO_ARMS, robot_json

BAD_SHAPE = "reset hook must return bool or (bool, Optional[bool]); got "


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_value, u.object)))
    return seen


def sidecar_events(directory):
    (path,) = glob.glob(str(directory / "*.sidecar.json"))
    return json.load(open(path))["events"]


def sidecar_events_all(directory, episode_id):
    return json.load(open(directory / f"{episode_id}.sidecar.json"))["events"]


# (hook result, the episode got READY, the verification recorded: absent, True or False, or no event)
NO_EVENT = "no event"
HOOK_RESULTS = [
    (True, True, True),
    ((True, None), True, NO_EVENT),
    ((True, False), True, False),
    ((True, True), True, True),
    (np.bool_(True), True, True),
    (False, False, None),
    ((False, True), False, None),
    (np.bool_(False), False, None),
]


@pytest.mark.parametrize("result, ready, verified", HOOK_RESULTS, ids=repr)
def test_reset_hook_results(make_session, tmp_path, unraisable, result, ready, verified):
    tasks = []

    def hook(task):
        tasks.append(task)
        return result

    session = make_session(pre_reset_kind="hook", pre_reset_hook=hook, reset_verification="optimistic",
                           recording_dir=str(tmp_path))
    if ready:
        session.start_episode("wipe").terminate()
    else:
        with pytest.raises(RuntimeError, match=r"^reset failed: episode entered Some\(Terminal\(Abort\)\) instead"):
            session.start_episode("wipe")
    session.shutdown()
    assert tasks == ["wipe"] and unraisable == []
    if ready:
        recorded = [e["resetVerification"] for e in sidecar_events(tmp_path) if "resetVerification" in e]
        expected = [] if verified is NO_EVENT else [verified]
        assert [r.get("verified", False) for r in recorded] == expected


class Unrepresentable:
    def __repr__(self):
        raise ValueError("no")


@pytest.mark.parametrize("result, shown", [
    (1, "1"), ([True, None], "[True, None]"), ((True, None, None), "(True, None, None)"), ((1, None), "(1, None)"),
    ((True, 0), "(True, 0)"), (None, "None"), (Unrepresentable(), "<unrepr-able>"),
])
def test_reset_hook_results_of_the_wrong_shape(make_session, unraisable, result, shown):
    session = make_session(pre_reset_kind="hook", pre_reset_hook=lambda task: result)
    with pytest.raises(RuntimeError, match="^reset failed: "):
        session.start_episode("t")
    ((error, context),) = unraisable
    assert type(error) is TypeError and str(error) == BAD_SHAPE + shown
    assert context is result


def test_reset_hook_that_raises_goes_to_the_unraisable_hook(make_session, unraisable):
    def hook(task):
        raise KeyError("arm stuck")

    session = make_session(post_reset_kind="hook", post_reset_hook=hook)
    episode = session.start_episode("t")
    episode.gate(np.zeros(7))
    episode.terminate("success")
    ((error, context),) = unraisable
    assert isinstance(error, KeyError) and context is hook
    assert episode.outcome == "success" and episode.post_reset_failed
    assert session.start_episode("again").id != episode.id  # the session goes on


# ---- verbs, driven through an intervention


def engage(session, episode, width):
    episode.gate(np.zeros(width))
    session._testing_engage("c1", "teleop")
    for _ in range(500):
        episode.gate(np.zeros(width))
        if episode.last_gate.kind != "pass":
            return
        time.sleep(0.002)


def wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.005)


def bus_off():
    raise RuntimeError("bus off")


def slow_junk():
    time.sleep(0.3)
    return "junk"


@pytest.mark.parametrize("hold, fault", [
    (bus_off, True),
    ("not callable", True),
    (lambda extra: None, True),
    (slow_junk, False),  # slow, and its return value means nothing: a success
    (lambda: False, False),
], ids=["raises", "not-callable", "wrong-arity", "blocks-then-junk", "returns-false"])
def test_hold_failures_reach_the_state_machine(make_session, tmp_path, capfd, hold, fault):
    session = make_session(hold=hold, send=lambda c: None, recording_dir=str(tmp_path), testing_loopback=True)
    episode = session.start_episode("t")
    engage(session, episode, 7)
    time.sleep(0.5)
    episode.terminate()
    assert session.start_episode("next").id != episode.id  # the session goes on
    session.shutdown()
    faults = [e["fault"]["kind"] for e in sidecar_events_all(tmp_path, episode.id) if "fault" in e]
    assert faults == (["FAULT_KIND_ADAPTER_ERROR"] if fault else [])
    assert capfd.readouterr().err == ""  # nothing is printed


def dispatched_chunk(session, episode, chunks, width, **push):
    """Pushes one intervention step while the caller's loop stalls, so the runtime sends it itself."""
    before = len(chunks)
    session._testing_push_chunk(**push)
    wait_for(lambda: len(chunks) > before)
    return chunks[-1]


def test_chunk_contents_for_joint_and_gripper_only_steps(make_session):
    chunks = []
    session = make_session(hold=lambda: None, send=chunks.append, testing_loopback=True)
    episode = session.start_episode("t")
    engage(session, episode, 7)
    chunk = dispatched_chunk(session, episode, chunks, 7, values=list(range(7)))
    assert isinstance(chunk, ostrel.Chunk) and chunk.provenance == "teleop" and isinstance(chunk.seq, int)
    ((values, gripper, offset),) = chunk.steps
    assert values.dtype == np.float64 and values.tolist() == list(map(float, range(7)))
    assert gripper is None and isinstance(offset, int)
    chunk = dispatched_chunk(session, episode, chunks, 7, values=[], gripper=0.04)
    ((values, gripper, _),) = chunk.steps
    assert values.shape == (0,) and values.dtype == np.float64 and gripper == 0.04
    with pytest.raises(AttributeError):
        chunk.steps = []
    with pytest.raises(TypeError):
        ostrel.Chunk()


def test_chunk_contents_on_a_composite_declaration(make_session):
    chunks = []
    session = make_session(robot_json(TWO_ARMS), hold=lambda: None, send=chunks.append, testing_loopback=True)
    episode = session.start_episode("t")
    engage(session, episode, 14)
    cases = [
        ({"values": list(range(14))}, {"left": list(range(7)), "right": list(range(7, 14))}),
        ({"values": [1.0] * 7, "part": "right"}, {"right": [1.0] * 7}),
        ({"values": [], "gripper": 0.02}, {"left": [], "right": []}),
    ]
    for push, expected in cases:
        ((values, _, _),) = dispatched_chunk(session, episode, chunks, 14, **push).steps
        assert {k: v.tolist() for k, v in values.items()} == expected, push
        assert list(values) == list(expected)


@pytest.mark.parametrize("send", [5, bus_off], ids=["not-callable", "raises"])
def test_failing_sends_leave_the_session_going(make_session, send):
    calls = []

    def tracked(chunk):
        calls.append(chunk)
        send()

    session = make_session(hold=lambda: None, send=tracked if callable(send) else send, testing_loopback=True)
    episode = session.start_episode("t")
    engage(session, episode, 7)
    session._testing_push_chunk([0.0] * 7)
    if callable(send):
        wait_for(lambda: calls)
    else:
        time.sleep(0.8)  # the caller stalls: the runtime dispatches through send itself
    episode.terminate()
    session.start_episode("next").terminate()
