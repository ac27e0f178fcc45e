"""create_session: argument types, the string parsers, transport options and the order of checks."""

import copy
import json
import logging
import re
import time

import pytest

import ostrel
from robots import ARM7, robot_json

HOOK_FIRST = "handoff HOLD_FIRST requires a registered `hold` verb — register one in your Control, or choose a different handoff policy"
MEDIA = (
    "media_url requires a ostrel-sdk built with the `livekit` feature; this build has none — install the teleop "
    "extra: pip install 'ostrel-sdk[teleop]' (see ostrel._native.FEATURES)"
)


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"project": 1}, "argument 'project' must be str, not int"),
        ({"robot_json": None}, "argument 'robot_json' must be str or dict, not NoneType"),
        ({"estop_hardware": 1}, "argument 'estop_hardware' must be bool, not int"),
        ({"estop_latency_bound_ns": 1.0}, "argument 'estop_latency_bound_ns' must be int or None, not float"),
        ({"recording_dir": b"dir"}, "argument 'recording_dir' must be str, os.PathLike or None, not bytes"),
        ({"handoff_kind": None}, "argument 'handoff_kind' must be str, not NoneType"),
        ({"handoff_ns": 1.5}, "argument 'handoff_ns' must be int, not float"),
        ({"handoff_ns": 2**63}, "argument 'handoff_ns' is an int too large for 64 bits"),
        ({"estop_latency_bound_ns": -(2**64)}, "argument 'estop_latency_bound_ns' is an int too large for 64 bits"),
        ({"lease_enforcement": 2}, "argument 'lease_enforcement' must be str, not int"),
        ({"testing_loopback": 0}, "argument 'testing_loopback' must be bool, not int"),
        ({"pre_reset_kind": None}, "argument 'pre_reset_kind' must be str, not NoneType"),
        ({"pre_reset_prompt": 3}, "argument 'pre_reset_prompt' must be str or None, not int"),
        ({"post_reset_timeout_ns": "10"}, "argument 'post_reset_timeout_ns' must be int, not str"),
        ({"reset_verification": None}, "argument 'reset_verification' must be str, not NoneType"),
        ({"transport_url": 1}, "argument 'transport_url' must be str or None, not int"),
        ({"media_token": 1}, "argument 'media_token' must be str or None, not int"),
        # A wrong type is reported before any value is looked at.
        ({"robot_json": "{", "handoff_ns": "0"}, "argument 'handoff_ns' must be int, not str"),
    ],
)
def test_wrong_types_raise_type_error_naming_the_parameter(kwargs, expected):
    args = {"project": "p", "robot_json": robot_json(), **kwargs}
    with pytest.raises(TypeError, match=re.escape("create_session() " + expected)):
        ostrel.create_session(**args)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"handoff_kind": "Immediate"}, ValueError, 'unknown handoff kind "Immediate"'),
        ({"lease_enforcement": "Strict"}, ValueError, 'lease_enforcement="strict": expected "advisory" or "enforced"'),
        ({"reset_verification": "Blocking"}, ValueError,
         'reset_verification="Blocking": expected "blocking" or "optimistic"'),
        ({"pre_reset_kind": "manual"}, ValueError,
         'pre_reset_kind="manual": expected "none", "hook", "teleop", or "agent"'),
        ({"post_reset_kind": "hook"}, ValueError, 'post_reset_kind="hook" requires post_reset_hook to be set'),
        ({"pre_reset_kind": "hook", "pre_reset_hook": None}, ValueError,
         'pre_reset_kind="hook" requires pre_reset_hook to be set'),
        ({"handoff_kind": 'a"b\n'}, ValueError, 'unknown handoff kind "a\\"b\\n"'),
        ({"media_url": "wss://m"}, RuntimeError, MEDIA),
        ({"media_url": "wss://m", "media_token": "t", "transport_token": "t"}, RuntimeError, MEDIA),
        ({"transport_token": "t"}, ValueError, "transport_token was given without transport_url"),
        ({"media_token": "t"}, ValueError, "media_token was given without media_url"),
        # The first failing check wins: json, handoff, lease, pre, post, verification, transport.
        ({"robot_json": "{", "handoff_kind": "x"}, ValueError, "json: "),
        ({"handoff_kind": "x", "lease_enforcement": "x"}, ValueError, "unknown handoff kind"),
        ({"lease_enforcement": "x", "pre_reset_kind": "x"}, ValueError, "lease_enforcement="),
        ({"pre_reset_kind": "x", "post_reset_kind": "x"}, ValueError, "pre_reset_kind="),
        ({"post_reset_kind": "x", "reset_verification": "x"}, ValueError, "post_reset_kind="),
        ({"reset_verification": "x", "media_url": "m"}, ValueError, "reset_verification="),
        # Builder errors go through the runtime mapping.
        ({"send": print}, RuntimeError, HOOK_FIRST),
        ({"robot_json": robot_json(actionSpace={"eeDelta": {"frameId": "tool"}, "rateHz": 10})}, ValueError,
         "invalid declaration: "),
    ],
)
def test_option_errors_and_their_order(kwargs, error, message):
    args = {"project": "p", "robot_json": robot_json(), **kwargs}
    with pytest.raises(error) as raised:
        ostrel.create_session(**args)
    assert type(raised.value) is error
    assert str(raised.value).startswith(message)


@pytest.mark.parametrize(
    "url, cause",
    [
        ("127.0.0.1:50051", "missing scheme"),
        ("localhost:50051", "missing scheme"),
        ("dns:///host:1", "unsupported scheme dns"),
        ("grpc://host:1", "unsupported scheme grpc"),
        ("http://host:1/v0", "a path, query or fragment is not supported"),
    ],
)
def test_a_transport_url_the_transport_cannot_use_is_refused(url, cause):
    with pytest.raises(ValueError) as raised:
        ostrel.create_session("p", robot_json(), transport_url=url, transport_token="tok")
    assert str(raised.value) == f'transport_url="{url}": {cause}; expected http://host[:port] or https://host[:port]'


def test_a_plane_that_is_down_gives_a_session_that_warns_once(make_session, caplog):
    # Nothing listens on port 9 of the loopback: every attempt fails, and the session runs offline.
    caplog.set_level(logging.INFO, logger="ostrel")
    make_session(transport_url="http://127.0.0.1:9")
    deadline = time.monotonic() + 30
    while not [r for r in caplog.records if r.name == "ostrel"] and time.monotonic() < deadline:
        time.sleep(0.05)
    (warning,) = [r for r in caplog.records if r.name == "ostrel"]
    assert warning.levelno == logging.WARNING
    assert warning.reason and warning.getMessage() == (
        "control plane unreachable, the session runs offline and keeps retrying: " + warning.reason)


def test_all_27_parameters_by_position(tmp_path):
    calls = []
    session = ostrel.create_session(
        "p", robot_json(), lambda c: calls.append(c), print, print, None, print, True, 5_000_000,
        str(tmp_path / "rec"), "immediate", 150_000_000, "ENFORCED", True, "none", None, None, 1, "teleop", None,
        "wipe the table", 2, "optimistic", None, None, None, None,
    )
    try:
        assert (tmp_path / "rec" / "manifest.jsonl").exists()
    finally:
        session.shutdown()
    assert calls == []


def test_accepted_without_effect(make_session):
    # estop_hardware without an estop, a non-callable send (it fails only when called), the
    # case-insensitive lease enforcement and a transport token with its URL.
    make_session(estop_hardware=True, estop_latency_bound_ns=3, lease_enforcement="ADVISORY")
    make_session(send=5, hold=print)
    make_session(transport_url="http://127.0.0.1:9", transport_token="tok")


def test_recording_dir_that_cannot_hold_the_archive(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(RuntimeError, match=r'^recording_dir ".*file" cannot hold this session'):
        ostrel.create_session("p", robot_json(), recording_dir=str(blocker))


def test_recording_dir_with_a_nul_creates_nothing(tmp_path):
    # The system would read the path only up to the NUL and create that directory instead.
    with pytest.raises(ValueError, match="embedded null byte"):
        ostrel.create_session("p", robot_json(), recording_dir=str(tmp_path / "rec") + "\0more")
    assert list(tmp_path.iterdir()) == []


def test_missing_action_space_is_a_value_error():
    robot = copy.deepcopy(ARM7)
    del robot["actionSpace"]
    with pytest.raises(ValueError, match="^invalid declaration: "):
        ostrel.create_session("p", json.dumps(robot))
