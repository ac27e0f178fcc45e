"""Session: lifecycle, agent runs with Ctrl-C, frames, proprioception, and the process's exit."""

import gc
import glob
import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import ostrel
from robots import ARM7, TWO_ARMS, robot_json

CAMERA = {"name": "wrist", "width": 4, "height": 2, "fps": 10}


def ostrel_threads():
    names = []
    for comm in glob.glob(f"/proc/{os.getpid()}/task/*/comm"):
        try:
            names.append(pathlib.Path(comm).read_text().strip())
        except OSError:
            pass  # the thread ended meanwhile
    return sorted(n for n in names if n.startswith("ostrel-"))


def test_shutdown_twice_and_calls_after_it(make_session):
    baseline = ostrel_threads()
    session = make_session()
    deadline = time.monotonic() + 5
    while len(ostrel_threads()) <= len(baseline):  # threads name themselves once they run
        assert time.monotonic() < deadline
        time.sleep(0.001)
    assert session.shutdown() is None
    assert session.shutdown() is None
    assert ostrel_threads() == baseline
    with pytest.raises(RuntimeError, match="^the session is shutting down$"):
        session.start_episode("t")


def test_a_session_collected_without_shutdown_stops_its_threads():
    baseline = ostrel_threads()
    session = ostrel.create_session("p", robot_json())
    episode = session.start_episode("t")
    episode.gate(np.zeros(7))
    del session
    gc.collect()
    assert ostrel_threads() == baseline
    assert episode.done  # the episode handle outlives its session
    episode.gate(np.zeros(7))
    del episode


@pytest.mark.parametrize("kind, expect_reset", [(None, True), ("none", False)])
def test_episode_reset_override(make_session, kind, expect_reset):
    resets = []
    session = make_session(pre_reset_kind="hook", pre_reset_hook=lambda task: resets.append(task) or True)
    session.start_episode("t", pre_reset_kind=kind).terminate()
    assert resets == (["t"] if expect_reset else [])


def test_episode_option_errors(make_session):
    session = make_session()
    with pytest.raises(ValueError, match='^pre_reset_kind="x": expected'):
        session.start_episode("t", pre_reset_kind="x", post_reset_kind="y")
    with pytest.raises(ValueError, match='^post_reset_kind="hook" requires post_reset_hook to be set$'):
        session.start_episode("t", post_reset_kind="hook")
    with pytest.raises(TypeError, match=r"^start_episode\(\) argument 'task' must be str, not int$"):
        session.start_episode(1, pre_reset_kind="x")
    with pytest.raises(TypeError, match=r"^agent\(\) missing required argument 'timeout_ns' \(pos 2\)$"):
        session.agent("go")


def test_agent_run_without_a_plane_ends_at_the_invite_deadline(make_session):
    session = make_session(hold=lambda: None)
    result = session.agent("fold the towel", 100_000_000)
    assert isinstance(result, ostrel.AgentResult)
    assert result.episode_id.startswith("ep-") and result.recording_ref is None and result.detail == ""
    assert result.outcome in ("success", "failure", "abort", "aborted_retake")
    assert repr(result) == (f'AgentResult(outcome="{result.outcome}", episode_id="{result.episode_id}", '
                            'recording_ref=None, detail="")')


def test_agent_on_a_monitor_only_session_names_the_missing_verb(make_session):
    with pytest.raises(RuntimeError, match=r"^run_agent \(an agent invite is a live engage path\) requires"):
        make_session().agent("go", 10**9)


@pytest.fixture
def ctrl_c():
    """Ctrl-C raises KeyboardInterrupt, as at a terminal, even when the suite was
    started with SIGINT ignored (a background job of a non-interactive shell),
    which Python then leaves ignored."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_keyboard_interrupt_during_agent_aborts_the_run_first(make_session, tmp_path, ctrl_c):
    session = make_session(hold=lambda: None, recording_dir=str(tmp_path))
    timer = threading.Timer(0.3, signal.raise_signal, (signal.SIGINT,))
    timer.start()
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        session.agent("go", 600_000_000_000)
    assert time.monotonic() - started < 10  # not the ten-minute invite deadline
    session.shutdown()
    (sidecar,) = glob.glob(str(tmp_path / "*.sidecar.json"))
    assert "ABORT" in json.dumps(json.load(open(sidecar))["outcome"])
    assert "ostrel-py-agent" not in ostrel_threads()


# Remote reset windows that nobody takes: each wait would last the window's ten-minute timeout.
CTRL_C_SCRIPT = textwrap.dedent("""
    import json, os, signal, sys, threading
    import numpy as np
    import ostrel

    signal.signal(signal.SIGINT, signal.default_int_handler)  # as at a terminal, whatever this was started with

    def interrupted(call):
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()  # Ctrl-C once it waits
        try:
            call()
        except KeyboardInterrupt:
            return True
        return False

    session = ostrel.create_session("p", sys.argv[1], pre_reset_kind="teleop", post_reset_kind="teleop",
                                    recording_dir=sys.argv[2])
    seen = {"opening": interrupted(lambda: session.start_episode("first"))}
    episode = session.start_episode("second", pre_reset_kind="none")
    episode.gate(np.zeros(7))
    seen["terminating"] = interrupted(lambda: episode.terminate("success"))
    seen["terminated"] = [episode.done, episode.outcome]
    seen["opening during a post-reset"] = interrupted(lambda: session.start_episode("third"))
    session.shutdown()
    print(json.dumps(seen))
""")


def test_ctrl_c_ends_the_waits_for_a_remote_reset_window(tmp_path):
    child = subprocess.run([sys.executable, "-c", CTRL_C_SCRIPT, robot_json(), str(tmp_path)], capture_output=True,
                           text=True, timeout=60)
    assert (child.returncode, child.stderr) == (0, "")
    assert json.loads(child.stdout) == {"opening": True, "terminating": True, "terminated": [True, "success"],
                                        "opening during a post-reset": True}
    # The episode whose opening was interrupted was ended and recorded (the second one, still in its
    # post-reset, is recorded at shutdown).
    manifest = [json.loads(line) for line in (tmp_path / "manifest.jsonl").read_text().splitlines()]
    assert [e["task"] for e in manifest] == ["first", "second"]
    assert manifest[0]["outcome"] == "TERMINAL_OUTCOME_ABORT"


@pytest.mark.parametrize(
    "frame, message",
    [
        (np.zeros((2, 4, 3), np.float32), "frame must be a numpy uint8 ndarray shaped (height, width, 3)"),
        ([[[0, 0, 0]]], "frame must be a numpy uint8 ndarray shaped (height, width, 3)"),
        (np.zeros((2, 4), np.uint8), "frame must be a numpy uint8 ndarray shaped (height, width, 3)"),
        (np.zeros((480, 640, 4), np.uint8), "frame must be shaped (height, width, 3); got [480, 640, 4]"),
        (np.asfortranarray(np.zeros((480, 640, 3), np.uint8)), "frame must be a C-contiguous (row-major) numpy array"),
    ],
)
def test_publish_frame_type_checks(make_session, frame, message):
    session = make_session(robot_json(cameras=[CAMERA]))
    with pytest.raises(TypeError) as raised:
        session.publish_frame("nope", frame)  # the frame is checked before the camera
    assert str(raised.value).startswith(message)


def test_publish_frame_runtime_checks(make_session):
    offline = make_session(robot_json(cameras=[CAMERA]))
    with pytest.raises(RuntimeError, match=r"^unknown camera \"nope\" \(not declared in the robot's cameras\)$"):
        offline.publish_frame("nope", np.zeros((2, 4, 3), np.uint8))
    # Without an uplink any frame is taken and dropped.
    assert offline.publish_frame("wrist", np.zeros((9, 9, 3), np.uint8)) is None
    uplinked = make_session(robot_json(cameras=[CAMERA]), hold=print, send=print, testing_loopback=True)
    assert uplinked.publish_frame("wrist", np.zeros((2, 4, 3), np.uint8)) is None
    with pytest.raises(RuntimeError, match="^media plane: "):
        uplinked.publish_frame("wrist", np.zeros((4, 2, 3), np.uint8))


@pytest.mark.parametrize(
    "robot, kwargs, error, message",
    [
        (ARM7, {"ee_pose": [0.0] * 6}, ValueError,
         "ee_pose must have exactly 7 values (xyz position + wxyz orientation); got 6"),
        (ARM7, {"ee_pose": np.zeros(7), "ee_pose_frame": ""}, ValueError,
         "frame_id must be non-empty (untagged geometry is rejected, never defaulted)"),
        (ARM7, {"part": "left"}, ValueError, 'invalid declaration: action references unknown part "left"'),
        (TWO_ARMS, {"part": "middle"}, ValueError, 'invalid declaration: action references unknown part "middle"'),
        (ARM7, {"joint_vel": "fast"}, TypeError,
         "report_proprio() argument 'joint_vel' must be a sequence of numbers, not str"),
        (ARM7, {"gripper": "open"}, TypeError, "report_proprio() argument 'gripper' must be float or None, not str"),
        (ARM7, {"joint_pos": np.ones(7, complex)}, TypeError,
         "report_proprio() argument 'joint_pos' must be a sequence of numbers; element 0 is complex128"),
        (ARM7, {"joint_vel": {0.0}}, TypeError,
         "report_proprio() argument 'joint_vel' must be a sequence of numbers, not set"),
        (ARM7, {"gripper": 10**400}, TypeError, "report_proprio() argument 'gripper' is an int too large for a float"),
    ],
)
def test_report_proprio_errors(make_session, robot, kwargs, error, message):
    session = make_session(robot_json(robot))
    with pytest.raises(error) as raised:
        session.report_proprio(**kwargs)
    assert str(raised.value) == message


def test_report_proprio_accepts_patches(make_session):
    session = make_session(robot_json(TWO_ARMS))
    assert session.report_proprio() is None
    assert session.report_proprio(joint_pos=np.arange(7.0), joint_vel=[0] * 7, ee_pose=(0, 0, 0, 1, 0, 0, 0),
                                  gripper=0.01, part="right") is None


EXIT_SCRIPT = textwrap.dedent("""
    import json, sys, threading, time
    import numpy as np
    import ostrel
    robot = json.loads(sys.argv[1])
    blocked = threading.Event()
    def hold():
        blocked.set()
        threading.Event().wait()  # never returns
    session = ostrel.create_session("p", json.dumps(robot), hold=hold, send=print, testing_loopback=True)
    episode = session.start_episode("t")
    episode.gate(np.zeros(7))
    session._testing_engage("c1", "teleop")
    episode.gate(np.zeros(7))
    assert blocked.wait(5)
    print("exiting", flush=True)
""")


def test_process_with_a_live_session_and_a_blocked_verb_exits_promptly():
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, json.dumps(ARM7)], capture_output=True, text=True,
                          timeout=30, cwd=pathlib.Path(__file__).parent)
    assert (done.returncode, done.stdout, done.stderr) == (0, "exiting\n", "")
    assert time.monotonic() - started < 10


# The script ends (exit code 3) while one of the session's threads is still in a callable that takes
# the interpreter lock back every millisecond, so that the interpreter's exit meets it there.
EXIT_PRELUDE = """
import sys, threading, time
import numpy as np
import ostrel
robot, busy = sys.argv[1], threading.Event()

def busy_for_ever(*_):
    busy.set()
    while True:
        time.sleep(0.001)
"""
EXIT_WHILE_BUSY = {
    "hold verb": """
        session = ostrel.create_session("p", robot, hold=busy_for_ever, send=print, testing_loopback=True)
        episode = session.start_episode("t")
        episode.gate(np.zeros(7))
        session._testing_engage("c1", "teleop")
        """,
    # A daemon thread of the integrator's waits inside terminate() for that post-reset.
    "post-reset hook": """
        session = ostrel.create_session("p", robot, post_reset_kind="hook", post_reset_hook=busy_for_ever)
        episode = session.start_episode("t")
        episode.gate(np.zeros(7))
        threading.Thread(target=episode.terminate, daemon=True).start()
        """,
    "post-reset hook ending its session": """
        def post(task):
            session.shutdown()
            busy_for_ever()
        session = ostrel.create_session("p", robot, post_reset_kind="hook", post_reset_hook=post)
        episode = session.start_episode("t")
        episode.gate(np.zeros(7))
        episode.terminate()  # returns once the session is shut down
        """,
}


@pytest.mark.parametrize("case", EXIT_WHILE_BUSY)
def test_the_process_exits_with_its_own_code_whatever_a_callable_is_doing(case):
    script = EXIT_PRELUDE + textwrap.dedent(EXIT_WHILE_BUSY[case]) + "assert busy.wait(20)\nsys.exit(3)\n"
    # Several at once: where the exit meets the thread is a race.
    children = [subprocess.Popen([sys.executable, "-c", script, robot_json()], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(4)]
    for child in children:
        out, err = child.communicate(timeout=60)
        assert (child.returncode, out, err) == (3, "", "")


def test_an_episodes_files_are_complete_when_terminate_returns(make_session, tmp_path):
    from mcap.reader import make_reader

    session = make_session(hold=lambda: None, recording_dir=str(tmp_path))
    for round_ in range(3):
        episode = session.start_episode(f"round {round_}")
        for _ in range(20):
            episode.gate(np.zeros(7))
        episode.terminate("success", "done")
        # No waiting: the sidecar, its manifest line and the MCAP footer are on disk already.
        sidecar = json.loads((tmp_path / f"{episode.id}.sidecar.json").read_text())
        assert sidecar["episodeId"] == episode.id
        manifest = (tmp_path / "manifest.jsonl").read_text().splitlines()
        assert len(manifest) == round_ + 1 and json.loads(manifest[-1])["episodeId"] == episode.id
        with open(tmp_path / f"{episode.id}.mcap", "rb") as f:
            summary = make_reader(f).get_summary()
        assert summary is not None and sum(summary.statistics.channel_message_counts.values()) >= 20
