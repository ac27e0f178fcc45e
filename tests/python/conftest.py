"""Robot declarations and a session factory shared by the session, episode and verb suites."""

import copy
import json

import pytest

import ostrel

JOINTS7 = {"jointPosition": {"joints": [{"name": f"j{i}"} for i in range(1, 8)]}}

ARM7 = {
    "name": "arm7",
    "actionSpace": {**JOINTS7, "rateHz": 100, "gripper": {"parallel": {"openValue": 0.08, "actionDim": -1}}},
}

TWO_ARMS = {
    "name": "cell",
    "actionSpace": {
        "composite": {"parts": [{"name": "left", "space": JOINTS7}, {"name": "right", "space": JOINTS7}]},
        "rateHz": 100,
    },
}


def robot_json(robot=ARM7, **changes):
    robot = copy.deepcopy(robot)
    robot.update(changes)
    return json.dumps(robot)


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
