"""Episodes with a recorded camera, for the recording, inspector and export suites.

Three episodes of the 7-joint arm at 100 Hz with a synthetic camera whose
every frame is one flat grey level that names the frame (so a frame read
back from a file, a thumbnail or a video says which one it was): a plain
success, one with a teleoperated takeover in its middle, and one aborted.
What the loop did is returned alongside, to compare the files with.
"""

from __future__ import annotations

import dataclasses
import pathlib
import time

import numpy as np

import ostrel
import ostrel.testing
from robots import ARM7, robot_json

CAMERA = {"name": "wrist", "width": 32, "height": 24, "fps": 30}
# One-step chunks from the operator queue up behind each other rather than replace the one not yet due.
ROBOT = {
    **ARM7,
    "actionSpace": {**ARM7["actionSpace"], "chunking": {"horizonSteps": 1, "replan": "REPLAN_POLICY_CHUNK_BOUNDARY"}},
    "grants": [{"verb": "VERB_SEND", "sendInterfaces": ["SPACE_KIND_JOINT_POSITION"]}, {"verb": "VERB_HOLD"}],
}
TICKS = 60  # per episode, one every 10 ms
FRAME_EVERY = 5  # ticks: the camera publishes at 20 Hz
RECORD_FPS = 10
TASKS = ["pick the cube", "pick the cube", "stack the cups"]
OUTCOMES = ["success", "success", "abort"]
TAKEOVER = 1  # the episode the operator takes over
ENGAGE_AT, RELEASE_AT = 20, 40


def level(episode: int, frame: int) -> int:
    """The grey level of a frame: distinct across every frame of the three episodes."""
    return 20 + 60 * episode + 4 * frame


def frame(episode: int, number: int) -> np.ndarray:
    return np.full((CAMERA["height"], CAMERA["width"], 3), level(episode, number), np.uint8)


@dataclasses.dataclass
class Recorded:
    directory: pathlib.Path
    episode_ids: list[str]
    published: list[int]  # frames published per episode


def record(directory: pathlib.Path) -> Recorded:
    ids, published = [], []
    with ostrel.create_session(
        "camera-test", robot_json(ROBOT, cameras=[CAMERA]), hold=lambda: None, send=lambda chunk: None,
        recording_dir=directory, testing_loopback=True,
    ) as session:
        session.record_camera("wrist", fps=RECORD_FPS, quality=90)
        for e, (task, outcome) in enumerate(zip(TASKS, OUTCOMES)):
            with session.start_episode(task) as episode:
                operator = ostrel.testing.Operator(session) if e == TAKEOVER else None
                frames = 0
                for tick in range(TICKS):
                    if operator is not None and tick == ENGAGE_AT:
                        operator.engage()
                    if operator is not None and ENGAGE_AT < tick < RELEASE_AT:
                        operator.push(np.full(7, -1.0 - tick / 100))
                    if operator is not None and tick == RELEASE_AT:
                        operator.release()
                    q = np.full(7, e + tick / 100)
                    episode.gate(q, obs=q / 2, gripper=0.04)
                    if tick % FRAME_EVERY == 0:
                        session.publish_frame("wrist", frame(e, frames))
                        frames += 1
                    time.sleep(0.01)
                episode.terminate(outcome)
            ids.append(episode.id)
            published.append(frames)
    return Recorded(directory, ids, published)
