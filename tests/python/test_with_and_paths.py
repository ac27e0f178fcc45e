"""Sessions and episodes as context managers; recording directories as path objects and robot
declarations as dicts."""

from __future__ import annotations

import json
import os
import pathlib

import numpy as np
import pytest

import ostrel
from robots import ARM7, robot_json


class Stalled(Exception):
    pass


def ending_of(directory: pathlib.Path, episode: ostrel.Episode) -> tuple[str, str]:
    """The recorded outcome and the reason its TERMINAL transition gives."""
    record = json.loads((directory / f"{episode.id}.sidecar.json").read_text())
    (state,) = [e["state"] for e in record["events"] if e.get("state", {}).get("to") == "EPISODE_STATE_TERMINAL"]
    return record["outcome"], state.get("reason", "")


def test_a_session_block_shuts_the_session_down_whatever_ends_it():
    with ostrel.create_session("p", robot_json()) as session:
        assert isinstance(session, ostrel.Session)
        episode = session.start_episode("t")
    assert episode.done  # the shutdown ended it
    with pytest.raises(RuntimeError, match="^the session is shutting down$"):
        session.start_episode("again")

    with pytest.raises(Stalled):  # the block's exception goes on
        with ostrel.create_session("p", robot_json()) as session:
            raise Stalled
    with pytest.raises(RuntimeError, match="^the session is shutting down$"):
        session.start_episode("again")


# (what the block does, the outcome, the reason recorded)
EPISODE_BLOCKS = [
    ("runs to its end", None, "success", ""),
    ("raises", ValueError("gripper stalled"), "abort", "ValueError: gripper stalled"),
    ("raises without a message", KeyboardInterrupt(), "abort", "KeyboardInterrupt"),
    ("raises its own kind", Stalled("bin full"), "abort", "Stalled: bin full"),
]


@pytest.mark.parametrize("error, outcome, reason", [c[1:] for c in EPISODE_BLOCKS], ids=[c[0] for c in EPISODE_BLOCKS])
def test_an_episode_block_ends_the_episode(make_session, tmp_path, error, outcome, reason):
    session = make_session(recording_dir=tmp_path)
    try:
        with session.start_episode("t") as episode:
            assert isinstance(episode, ostrel.Episode)
            episode.gate(np.zeros(7))
            if error is not None:
                raise error
    except BaseException as e:  # noqa: BLE001 -- KeyboardInterrupt among them
        assert e is error  # not suppressed
    assert (episode.done, episode.outcome) == (True, outcome)
    session.shutdown()  # the records are complete once the reducer has ended
    assert ending_of(tmp_path, episode) == ("TERMINAL_OUTCOME_" + outcome.upper(), reason)


def test_an_episode_that_already_ended_is_left_alone(make_session, tmp_path):
    session = make_session(recording_dir=tmp_path)
    with pytest.raises(Stalled):
        with session.start_episode("t") as episode:
            episode.gate(np.zeros(7))
            episode.terminate("failure", "dropped it")
            raise Stalled("after the end")
    assert episode.outcome == "failure"
    session.shutdown()
    assert ending_of(tmp_path, episode) == ("TERMINAL_OUTCOME_FAILURE", "dropped it")


def test_exit_takes_the_three_arguments(make_session):
    session = make_session()
    episode = session.start_episode("t")
    with pytest.raises(TypeError, match=r"__exit__\(\) missing required argument 'tb'"):
        episode.__exit__(None, None)
    assert episode.__exit__(None, None, None) is None
    assert episode.outcome == "success"


class FsPath(os.PathLike):
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize(
    "make_dir",
    [pathlib.Path, lambda p: FsPath(str(p)), lambda p: FsPath(os.fsencode(p))],
    ids=["pathlib", "PathLike of str", "PathLike of bytes"],
)
def test_recording_dir_takes_any_path_object(tmp_path, make_dir):
    directory = tmp_path / "rec\u00e9"  # created, with a name beyond ASCII
    with ostrel.create_session("p", robot_json(), recording_dir=make_dir(directory)) as session:
        with session.start_episode("t") as episode:
            episode.gate(np.zeros(7))
    (line,) = (directory / "manifest.jsonl").read_text(encoding="utf-8").splitlines()
    assert json.loads(line)["path"] == str(directory / f"{episode.id}.sidecar.json")


@pytest.mark.parametrize(
    "value, error, message",
    [
        (b"rec", TypeError, "create_session() argument 'recording_dir' must be str, os.PathLike or None, not bytes"),
        (FsPath(3), TypeError, "create_session() argument 'recording_dir' must be str, os.PathLike or None, not FsPath"),
        (FsPath("rec\0x"), ValueError, "embedded null byte"),
    ],
)
def test_recording_dir_refuses_what_is_no_path(tmp_path, monkeypatch, value, error, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        ostrel.create_session("p", robot_json(), recording_dir=value)
    assert list(tmp_path.iterdir()) == []  # nothing created


def test_a_relative_recording_dir_gives_relative_manifest_paths(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with ostrel.create_session("p", robot_json(), recording_dir=pathlib.Path("runs") / "today") as session:
        with session.start_episode("t") as episode:
            episode.gate(np.zeros(7))
    (line,) = (tmp_path / "runs" / "today" / "manifest.jsonl").read_text().splitlines()
    path = json.loads(line)["path"]
    assert path == f"runs/today/{episode.id}.sidecar.json"  # as given: relative to the working directory
    assert json.loads(pathlib.Path(path).read_text())["episodeId"] == episode.id


def test_a_declaration_may_be_a_dict():
    assert ostrel.validate_robot_json(ARM7) is None
    assert json.loads(ostrel.robot_json_roundtrip(json=ARM7)) == json.loads(ostrel.robot_json_roundtrip(robot_json()))
    with ostrel.create_session("p", ARM7) as session:
        with session.start_episode("t") as episode:
            action = np.zeros(7)
            assert episode.gate(action) is action

    bad = dict(ARM7, actionSpace=dict(ARM7["actionSpace"], rateHz=0))
    with pytest.raises(ValueError, match="^invalid rate_hz: must be > 0 at the top level$"):
        ostrel.validate_robot_json(bad)
    with pytest.raises(ValueError, match="^invalid declaration: invalid rate_hz"):
        ostrel.create_session("p", bad)
    # What json.dumps cannot write is its error, unchanged.
    with pytest.raises(TypeError, match="not JSON serializable"):
        ostrel.validate_robot_json(dict(ARM7, name=object()))
    with pytest.raises(TypeError, match=r"^create_session\(\) argument 'robot_json' must be str or dict, not list$"):
        ostrel.create_session("p", [ARM7])
