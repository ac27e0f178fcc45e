"""A session factory shared by the session, episode and verb suites."""

import pytest

import ostrel
from robots import robot_json


@pytest.fixture
def make_session():
    """create_session with the 7-joint arm by default; every session is shut down afterwards."""
    sessions = []

    def make(robot=None, **kwargs):
        session = ostrel.create_session("proj", robot if robot is not None else robot_json(), **kwargs)
        sessions.append(session)
        return session

    yield make
    for s in sessions:
        s.shutdown()


@pytest.fixture(scope="session")
def camera_recording(tmp_path_factory):
    """Three episodes with a recorded camera (camera_episodes.record), recorded once for every suite."""
    from camera_episodes import record

    return record(tmp_path_factory.mktemp("camera-recording"))
