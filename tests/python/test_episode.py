"""Episode: the gate tick, GateInfo, terminate and the status attributes."""

import sys

import numpy as np
import pytest

import ostrel
from robots import TWO_ARMS, robot_json

PASS_REPR = 'GateInfo(kind="pass", provenance=Some("policy"), progress=None, gripper=None, part=None)'


@pytest.fixture
def episode(make_session):
    return make_session().start_episode("pick")


def test_pass_returns_the_very_object(episode):
    assert episode.last_gate is None
    for action in [np.zeros(7), np.arange(7.0)[::-1].copy(), [0.0] * 7, tuple(range(7)), np.zeros(7, np.float32)]:
        assert episode.gate(action) is action
    assert episode.gate(np.ones(7), gripper=0.5, obs=[1.0, 2.0]) is not None
    info = episode.last_gate
    assert repr(info) == PASS_REPR
    assert (info.kind, info.provenance, info.progress, info.gripper, info.part) == ("pass", "policy", None, None, None)
    assert episode.last_gate is not info  # a new copy each read
    assert episode.records_dropped == 0


def test_ticks_leave_no_python_objects_behind(episode):
    # Neither the pass path nor the copying path may leak or keep a reference per tick.
    a, listed = np.zeros(7), [0.0] * 7
    for action in (a, listed):
        episode.gate(action)
        before, refs = sys.getallocatedblocks(), sys.getrefcount(action)
        for _ in range(2000):
            episode.gate(action, obs=action)
        assert sys.getallocatedblocks() - before < 50
        assert sys.getrefcount(action) == refs


def test_every_argument_form_is_accepted(episode):
    a = np.zeros(7)
    assert episode.gate(a, None, None) is a
    assert episode.gate(action=a, obs=np.zeros(3), gripper=np.float64(0.1)) is a
    assert episode.gate(a, gripper=1) is a


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (("0000000",), {}, TypeError, "gate() argument 'action' must be a sequence of numbers, not str"),
        ((5,), {}, TypeError, "gate() argument 'action' must be a sequence of numbers, not int"),
        ((["a"] * 7,), {}, TypeError, "gate() argument 'action' must be a sequence of numbers; element 0 is str"),
        ((np.zeros(7), "obs"), {}, TypeError, "gate() argument 'obs' must be a sequence of numbers, not str"),
        ((np.zeros(7),), {"gripper": "0.1"}, TypeError, "gate() argument 'gripper' must be float or None, not str"),
        # Only an ordered sequence has one reading: a set's order is arbitrary, a dict gives its keys.
        (({0.0, 1.0},), {}, TypeError, "gate() argument 'action' must be a sequence of numbers, not set"),
        (({0: 0.0},), {}, TypeError, "gate() argument 'action' must be a sequence of numbers, not dict"),
        # A complex value would lose its imaginary part; an int beyond a double has no value to give.
        ((np.zeros(7, complex),), {}, TypeError,
         "gate() argument 'action' must be a sequence of numbers; element 0 is complex128"),
        ((np.zeros(7), np.zeros(3, np.complex64)), {}, TypeError,
         "gate() argument 'obs' must be a sequence of numbers; element 0 is complex64"),
        (([0.0] * 6 + [10**400],), {}, TypeError,
         "gate() argument 'action' must be a sequence of numbers; element 6 is an int too large for a float"),
        ((np.zeros(7),), {"gripper": np.complex64(1)}, TypeError,
         "gate() argument 'gripper' must be float or None, not complex64"),
        ((np.zeros(7),), {"gripper": 10**400}, TypeError, "gate() argument 'gripper' is an int too large for a float"),
        ((), {}, TypeError, "gate() missing required argument 'action' (pos 1)"),
        ((np.zeros(7),) * 4, {}, TypeError, "gate() takes at most 3 positional arguments (4 given)"),
        ((np.zeros(7),), {"grip": 1}, TypeError, "gate() got an unexpected keyword argument 'grip'"),
    ],
)
def test_gate_argument_errors(episode, args, kwargs, error, message):
    with pytest.raises(error) as raised:
        episode.gate(*args, **kwargs)
    assert str(raised.value) == message
    assert episode.last_gate is None  # nothing was decided


def test_terminate_and_status_attributes(make_session, tmp_path):
    session = make_session(recording_dir=str(tmp_path))
    episode = session.start_episode("pick")
    assert isinstance(episode.id, str) and episode.id.startswith("ep-") and len(episode.id) == 35
    assert (episode.done, episode.outcome, episode.post_reset_failed) == (False, None, False)
    episode.gate(np.zeros(7))
    with pytest.raises(ValueError, match='^outcome="retake": expected "success", "failure" or "abort"$'):
        episode.terminate("Retake")
    episode.terminate("Success", reason="placed")
    assert (episode.done, episode.outcome) == (True, "success")
    assert episode.terminate() is None  # already ended: returns at once
    episode.gate(np.zeros(7))  # the handle stays usable after its episode ended
    session.shutdown()  # flushes the recording
    assert episode.id in (tmp_path / "manifest.jsonl").read_text()
    assert episode.done


def test_a_second_episode_while_one_is_live(make_session):
    session = make_session()
    first = session.start_episode("a")
    with pytest.raises(RuntimeError, match=r"^an episode is already active \(one active episode per session\)$"):
        session.start_episode("b")
    first.terminate()
    second = session.start_episode("b")
    assert second.id != first.id and first.done and not second.done


@pytest.mark.parametrize("cls", [ostrel.GateInfo, ostrel.Episode])
def test_attributes_are_read_only(episode, cls):
    episode.gate(np.zeros(7))
    target = episode.last_gate if cls is ostrel.GateInfo else episode
    name = "kind" if cls is ostrel.GateInfo else "id"
    with pytest.raises(AttributeError):
        setattr(target, name, "x")


# ---- interventions, driven through the session's test hooks

needs_hooks = pytest.mark.skipif(
    not hasattr(ostrel.Session, "_testing_engage"), reason="needs the session test hooks"
)


def engaged(session, claim="c1"):
    session._testing_engage(claim, "teleop")


def tick_until(episode, action, kind, limit=2000):
    import time

    for _ in range(limit):
        out = episode.gate(action)
        if episode.last_gate.kind == kind:
            return out
        time.sleep(0.002)
    raise AssertionError(f"no {kind} tick; last {episode.last_gate!r}")


@needs_hooks
def test_substitute_arrays_and_gripper_only(make_session):
    session = make_session(hold=lambda: None, send=lambda c: None, testing_loopback=True)
    episode = session.start_episode("t")
    policy = np.zeros(7)
    episode.gate(policy)
    engaged(session)
    assert tick_until(episode, policy, "hold") is None
    assert episode.last_gate.provenance is None
    session._testing_push_chunk(list(range(7)))
    out = tick_until(episode, policy, "substitute")
    assert out.dtype == np.float64 and out.tolist() == list(map(float, range(7)))
    assert episode.last_gate.provenance == "teleop"
    session._testing_push_chunk([], gripper=0.04)
    out = tick_until(episode, policy, "substitute")
    assert out.shape == (0,) and episode.last_gate.gripper == 0.04
    assert repr(episode.last_gate) == (
        'GateInfo(kind="substitute", provenance=Some("teleop"), progress=None, gripper=Some(0.04), part=None)')


@pytest.fixture
def intervened(make_session):
    """An engaged session and its episode, and a function that hands out one substitute of a given value."""
    session = make_session(hold=lambda: None, send=lambda c: None, testing_loopback=True)
    episode = session.start_episode("t")
    policy = np.zeros(7)
    episode.gate(policy)
    engaged(session)
    tick_until(episode, policy, "hold")

    def substitute(value):
        session._testing_push_chunk([value] * 7)
        return tick_until(episode, policy, "substitute")

    return substitute


@needs_hooks
def test_substitute_answers_are_independent_writable_arrays(intervened):
    # Each answer is the caller's own array: later ticks never touch one
    # still held, and touching it changes no later one.
    answers = [intervened(float(k)) for k in range(3)]
    answers[0][:] = -1.0
    latest = intervened(9.0)
    assert [a.tolist() for a in answers[1:]] == [[1.0] * 7, [2.0] * 7]
    assert latest.tolist() == [9.0] * 7 and latest.flags.writeable and latest.flags.owndata
    assert len({id(a) for a in [*answers, latest]}) == 4


# Ways a caller can go on seeing an answer after dropping its own name for it.
KEPT_SIGHTS = {
    "a view": lambda a: a[2:],
    "a memoryview": memoryview,
    "a weak reference": lambda a: __import__("weakref").ref(a),
    "a list": lambda a: [a],
}


def seen(sight):
    if callable(sight) and not isinstance(sight, memoryview):
        sight = sight()  # the weak reference: None once the array is gone
    if isinstance(sight, list):
        sight = sight[0]
    return None if sight is None else np.asarray(sight).tolist()


@needs_hooks
@pytest.mark.parametrize("how", list(KEPT_SIGHTS))
def test_dropped_answers_are_refilled_only_when_nothing_sees_them(intervened, how):
    # Answers a loop lets go of are refilled rather than made anew; one still
    # seen through anything must never change.
    assert len({id(intervened(float(k))) for k in range(20)}) < 20
    sight = KEPT_SIGHTS[how](intervened(1.0))
    before = seen(sight)
    for k in range(10):
        assert intervened(float(k)).tolist() == [float(k)] * 7
    assert seen(sight) in (before, None)


@needs_hooks
@pytest.mark.parametrize("change", [
    lambda a: setattr(a, "shape", (7, 1)),
    lambda a: setattr(a, "dtype", np.int64),
    lambda a: a.setflags(write=False),
    lambda a: a.resize(3, refcheck=False),
])
def test_answers_changed_in_place_and_dropped_are_not_refilled(intervened, change):
    for k in range(6):
        change(intervened(-1.0))
        out = intervened(float(k))
        assert (out.shape, out.dtype, out.flags.writeable) == ((7,), np.float64, True)
        assert out.tolist() == [float(k)] * 7


@needs_hooks
def test_composite_substitutes_are_dicts_by_part(make_session):
    session = make_session(robot_json(TWO_ARMS), hold=lambda: None, send=lambda c: None, testing_loopback=True)
    episode = session.start_episode("t")
    policy = np.zeros(14)
    assert episode.gate(policy) is policy
    engaged(session)
    tick_until(episode, policy, "hold")
    session._testing_push_chunk(list(range(14)))
    out = tick_until(episode, policy, "substitute")
    assert list(out) == ["left", "right"]
    assert out["left"].tolist() == list(map(float, range(7))) and out["right"].tolist() == list(map(float, range(7, 14)))
    session._testing_push_chunk([1.0] * 7, part="right")
    out = tick_until(episode, policy, "substitute")
    assert list(out) == ["right"] and episode.last_gate.part == "right"
    assert repr(episode.last_gate) == (
        'GateInfo(kind="substitute", provenance=Some("teleop"), progress=None, gripper=None, part=Some("right"))')


@needs_hooks
def test_blend_progress(make_session):
    session = make_session(send=lambda c: None, handoff_kind="immediate", handoff_ns=2_000_000_000,
                           testing_loopback=True)
    episode = session.start_episode("t")
    policy = np.zeros(7)
    episode.gate(policy)
    engaged(session)
    tick_until(episode, policy, "hold")  # the claim is held: chunks are taken from now on
    session._testing_push_chunk([1.0] * 7)
    out = tick_until(episode, policy, "blend")
    info = episode.last_gate
    assert 0.0 <= info.progress < 1.0 and out.shape == (7,)
    assert repr(info).startswith('GateInfo(kind="blend", provenance=Some("teleop"), progress=Some(')
