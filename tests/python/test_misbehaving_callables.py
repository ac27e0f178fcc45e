"""The session against integrator callables that misbehave: block, raise BaseException, return objects
that cannot be read, lose their last outside reference, or call back into the session from a verb.

Whatever could hang or end the process runs in a child process under a time-out, so a deadlock fails
the test instead of stalling the suite.
"""

import gc
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import weakref

import pytest

import ostrel
from robots import robot_json
from test_verbs import BAD_SHAPE, engage, unraisable  # noqa: F401 (unraisable is a fixture)

HERE = pathlib.Path(__file__).resolve().parent

# Shared by every child: the suite's helpers and a hold-first session on the loopback plane.
PRELUDE = """
import json, sys, threading, time
sys.path.insert(0, {here!r})
import numpy as np
import ostrel
from robots import robot_json
from test_verbs import engage, sidecar_events_all, wait_for

RECORDINGS = {recordings!r}

def faults(episode):
    return [e["fault"]["kind"] for e in sidecar_events_all(__import__("pathlib").Path(RECORDINGS), episode.id)
            if "fault" in e]

def report(**values):
    print("RESULT " + json.dumps(values), flush=True)
"""


def run_child(tmp_path, *bodies, timeout=60):
    """Runs `bodies` in a fresh interpreter importing this ostrel; returns (its report, its stderr)."""
    package_root = str(pathlib.Path(ostrel.__file__).parents[1])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")])))
    script = PRELUDE.format(here=str(HERE), recordings=str(tmp_path)) + "".join(map(textwrap.dedent, bodies))
    try:
        proc = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the child hung; its output so far:\n{e.stdout}\n{e.stderr}")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    (line,) = [line for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
    return json.loads(line.removeprefix("RESULT ")), proc.stderr


# ---- a verb that blocks


def test_a_blocking_verb_stalls_neither_the_loop_nor_the_session_and_shutdown_waits_for_it(tmp_path):
    result, _ = run_child(tmp_path, """
        started, finished = threading.Event(), threading.Event()

        def hold():
            started.set()
            time.sleep(2)
            finished.set()

        session = ostrel.create_session("p", robot_json(), hold=hold, send=lambda c: None,
                                        recording_dir=RECORDINGS, testing_loopback=True)
        episode = session.start_episode("t")
        episode.gate(np.zeros(7))
        session._testing_engage("c1", "teleop")
        assert started.wait(20), "hold was never called"
        # While hold runs on the dispatch thread, the caller's calls all return.
        for _ in range(5):
            episode.gate(np.zeros(7))
        session.report_proprio(joint_pos=[0.0] * 7)
        episode.terminate()
        session.shutdown()
        report(finished_at_shutdown=finished.is_set(), done=episode.done)
    """)
    assert result == {"finished_at_shutdown": True, "done": True}


# ---- verbs that raise BaseException, or return what cannot be read

VERB_MISBEHAVIOURS = """
class Unprintable(Exception):
    def __repr__(self):
        raise ValueError("no repr")

    def __str__(self):
        raise ValueError("no str")


class Unreadable:
    def __bool__(self):
        raise ValueError("no bool")

    def __repr__(self):
        raise ValueError("no repr")


def misbehave():
    what = {what}
    if isinstance(what, BaseException):
        raise what
    return what
"""


# A failed hold holds the engage up with an ADAPTER_ERROR fault; a failed send reaches the state machine
# as a failed verb outcome that faults nothing. What a verb returns means nothing.
@pytest.mark.parametrize("verb, what, fault", [
    ("hold", "SystemExit(3)", True),
    ("hold", "KeyboardInterrupt()", True),
    ("hold", "Unprintable()", True),
    ("hold", "Unreadable()", False),
    ("send", "SystemExit(3)", False),
    ("send", "KeyboardInterrupt()", False),
    ("send", "Unreadable()", False),
])
def test_verbs_raising_base_exceptions_or_returning_unreadable_objects(tmp_path, verb, what, fault):
    result, stderr = run_child(tmp_path, VERB_MISBEHAVIOURS.format(what=what), f"""
        calls = []

        def verb(*chunk):
            calls.append(chunk)
            return misbehave()

        verbs = {{"hold": lambda: None, "send": lambda c: None}}
        verbs[{verb!r}] = verb
        session = ostrel.create_session("p", robot_json(), recording_dir=RECORDINGS, testing_loopback=True, **verbs)
        episode = session.start_episode("t")
        engage(session, episode, 7)
        if {verb!r} == "send":
            session._testing_push_chunk([0.0] * 7)  # the caller stalls: the runtime sends it itself
        wait_for(lambda: calls, timeout=20)
        time.sleep(0.3)
        episode.terminate()
        following = session.start_episode("next")
        following.terminate()
        session.shutdown()
        report(faults=faults(episode), next_done=following.done)
    """)
    assert result["next_done"]
    assert result["faults"] == (["FAULT_KIND_ADAPTER_ERROR"] if fault else [])
    assert stderr == ""  # nothing is printed, and the process is not asked to exit


@pytest.mark.parametrize("error", ["SystemExit(3)", "KeyboardInterrupt()"])
def test_reset_hook_raising_base_exceptions_fails_the_reset_only(tmp_path, error):
    result, _ = run_child(tmp_path, f"""
        seen = []
        sys.unraisablehook = lambda u: seen.append(type(u.exc_value).__name__)

        def hook(task):
            raise {error}

        session = ostrel.create_session("p", robot_json(), pre_reset_kind="hook", pre_reset_hook=hook)
        try:
            session.start_episode("t")
            raised = None
        except RuntimeError as e:
            raised = str(e)
        following = session.start_episode("next", pre_reset_kind="none")
        following.terminate()
        session.shutdown()
        report(raised=raised, seen=seen, next_done=following.done)
    """)
    assert result["raised"].startswith("reset failed: ")
    assert result["seen"] == [error.split("(")[0]] and result["next_done"]


class BadBool:
    def __bool__(self):
        raise AssertionError("__bool__ must not be called")

    def __repr__(self):
        return "BadBool()"


class BadBoth(BadBool):
    def __repr__(self):
        raise ValueError("no repr")


@pytest.mark.parametrize("result, shown", [
    (BadBool(), "BadBool()"),
    ((True, BadBool()), "(True, BadBool())"),
    ((BadBool(), None), "(BadBool(), None)"),
    (BadBoth(), "<unrepr-able>"),
    ((True, BadBoth()), "<unrepr-able>"),
], ids=["bool-raises", "verified-bool-raises", "ok-bool-raises", "repr-raises", "repr-raises-inside"])
def test_reset_hook_results_whose_bool_or_repr_raise(make_session, unraisable, result, shown):
    session = make_session(pre_reset_kind="hook", pre_reset_hook=lambda task: result)
    with pytest.raises(RuntimeError, match="^reset failed: "):
        session.start_episode("t")
    ((error, context),) = unraisable
    assert type(error) is TypeError and str(error) == BAD_SHAPE + shown
    assert context is result
    session.start_episode("next", pre_reset_kind="none").terminate()


# ---- callables the caller no longer references


def test_callables_outlive_the_callers_reference_until_the_session_goes():
    calls = []

    class Arm:
        def hold(self):
            calls.append("hold")

        def reset(self, task):
            calls.append(task)
            return True

    arm = Arm()
    session = ostrel.create_session("p", robot_json(), hold=arm.hold, send=lambda c: None, pre_reset_kind="hook",
                                    pre_reset_hook=arm.reset, testing_loopback=True)
    gone = weakref.ref(arm)
    del arm
    gc.collect()
    assert gone() is not None  # the session holds its bound methods
    episode = session.start_episode("t")
    engage(session, episode, 7)
    episode.terminate()
    assert calls[0] == "t" and "hold" in calls
    session.shutdown()
    del session, episode
    gc.collect()
    assert gone() is None  # and lets them go with itself


# ---- a send that calls back into the session

@pytest.mark.parametrize("callback, outcome", [
    ("session.report_proprio(joint_pos=[0.0] * 7)", None),
    ("session.publish_frame('wrist', np.zeros((2, 4, 3), np.uint8))", None),
    ("session.start_episode('nested')",
     "RuntimeError: an episode is already active (one active episode per session)"),
], ids=["report_proprio", "publish_frame", "start_episode"])
def test_send_calling_back_into_the_session(tmp_path, callback, outcome):
    result, _ = run_child(tmp_path, f"""
        outcomes = []

        def send(chunk):
            try:
                {callback}
                outcomes.append(None)
            except Exception as e:
                outcomes.append(f"{{type(e).__name__}}: {{e}}")

        camera = {{"name": "wrist", "width": 4, "height": 2, "fps": 10}}
        session = ostrel.create_session("p", robot_json(cameras=[camera]), hold=lambda: None, send=send,
                                        testing_loopback=True)
        episode = session.start_episode("t")
        engage(session, episode, 7)
        session._testing_push_chunk([0.0] * 7)
        wait_for(lambda: outcomes, timeout=20)
        episode.gate(np.zeros(7))
        episode.terminate()
        following = session.start_episode("next")
        following.terminate()
        session.shutdown()
        report(outcomes=outcomes, next_done=following.done)
    """)
    assert result["outcomes"] and set(result["outcomes"]) == {outcome}
    assert result["next_done"]



# ---- a reset hook that calls back into its own session

OWN_THREAD = ("{} cannot wait on the session from one of the session's own threads (inside a verb, a reset hook or "
              "a log handler): that wait could never end; call it from a thread of your own")


def test_a_post_reset_hook_calling_back_is_refused_what_would_wait(tmp_path):
    result, _ = run_child(tmp_path, """
        owner, answers = {}, []

        def post(task):
            for call in (lambda: owner["session"].start_episode("nested"),  # would wait for this very hook
                         lambda: owner["episode"].terminate(),  # already in its post-reset: nothing to wait for
                         lambda: owner["session"].agent("nested", 10**9),
                         lambda: owner["session"].report_proprio(joint_pos=[0.0] * 7)):
                try:
                    call()
                    answers.append(None)
                except RuntimeError as e:
                    answers.append(str(e))
            return True

        session = owner["session"] = ostrel.create_session("p", robot_json(), post_reset_kind="hook",
                                                           post_reset_hook=post)
        episode = owner["episode"] = session.start_episode("t")
        episode.gate(np.zeros(7))
        episode.terminate("success")  # waits for the post-reset, which must not wait for it
        ended = [episode.outcome, episode.post_reset_failed]
        following = session.start_episode("next", post_reset_kind="none")
        following.terminate()
        session.shutdown()
        report(answers=answers, ended=ended, next_done=following.done)
    """)
    assert result == {"answers": [OWN_THREAD.format("start_episode"), None, OWN_THREAD.format("agent"), None],
                      "ended": ["success", False], "next_done": True}


def test_a_verb_may_end_its_episode(tmp_path):
    result, _ = run_child(tmp_path, """
        owner, answers = {}, []

        def hold():  # an e-stop button of the integrator's: the episode failed
            owner["episode"].terminate("failure", "operator pressed stop")
            answers.append("returned")

        session = ostrel.create_session("p", robot_json(), hold=hold, send=lambda c: None, testing_loopback=True,
                                        recording_dir=RECORDINGS)
        episode = owner["episode"] = session.start_episode("t")
        engage(session, episode, 7)
        wait_for(lambda: episode.done, timeout=20)
        outcome = episode.outcome
        following = session.start_episode("next")
        following.terminate()
        session.shutdown()
        report(answers=answers, outcome=outcome, next_done=following.done)
    """)
    assert result == {"answers": ["returned"], "outcome": "failure", "next_done": True}


# ---- a verb that ends its own session


@pytest.mark.parametrize("ending", ["owner['session'].shutdown()", "owner.clear()"], ids=["shutdown", "last_reference"])
def test_a_verb_ending_its_own_session_returns(tmp_path, ending):
    result, _ = run_child(tmp_path, f"""
        owner = {{}}
        returned = threading.Event()

        def hold():
            {ending}  # on the thread running this verb
            returned.set()

        session = ostrel.create_session("p", robot_json(), hold=hold, send=lambda c: None, testing_loopback=True)
        episode = session.start_episode("t")
        episode.gate(np.zeros(7))
        owner["session"] = session
        del session
        owner["session"]._testing_engage("c1", "teleop")
        assert returned.wait(20), "hold never returned"
        wait_for(lambda: episode.done, timeout=20)
        episode.gate(np.zeros(7))  # the handle outlives its session
        report(done=episode.done)
    """)
    assert result == {"done": True}
