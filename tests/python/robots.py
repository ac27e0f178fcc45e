"""Robot declarations shared by the session, episode and verb suites.

A module of its own rather than conftest: pytest imports every directory's
conftest under the one name "conftest", so importing from it picks whichever
suite's conftest came first.
"""

import copy
import json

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
