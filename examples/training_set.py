"""From recorded episodes to a training set: the simulated arm with a camera, exported for LeRobot.

The arm, its policy, its reset hooks and its scripted operator are those of `sim_arm.py`; here the
robot also declares a camera, "overhead", which a few lines of numpy draw: the arm from above on
the left, from the side on the right, the target in red, the gripper white when it closes. The
loop publishes a picture every third cycle (about 33 a second) and the session records the camera
into each episode's file at 10 frames a second (`session.record_camera`), JPEG-encoded on its own
thread. Three episodes run; in the second an operator takes the arm over for a while.

Then the three episodes are exported as a LeRobot dataset (`ostrel.export`, the `export` extra):
Parquet rows at 10 a second with the dispatched action, the observation, who produced each action
and whether an intervention was under way, an MP4 of the camera, and the episodes' tasks and
outcomes. `ostrel-inspect --plot` draws the takeover with a strip of the camera's frames.

    python examples/training_set.py [--recordings DIR] [--dataset DIR] [--plot OUT.png]
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import time

import numpy as np
from numpy.typing import NDArray

import ostrel.export
from ostrel.inspect import build_timeline, load
from ostrel.inspect.plot import plot_timeline
from sim_arm import AXES, GRIPPER_CLOSED, LINKS, ROBOT, TASKS, SimArm, open_session, rotation, run_episode

WIDTH, HEIGHT = 160, 120
CAMERA_NAME = "overhead"
CAMERA = {"name": CAMERA_NAME, "width": WIDTH, "height": HEIGHT, "fps": 33, "frameId": "overhead_optical"}
PUBLISH_EVERY = 3  # cycles of the 100 Hz loop
RECORD_FPS = 10
PX_PER_M = 55.0


def joint_points(q: NDArray[np.float64]) -> NDArray[np.float64]:
    """The base, every joint and the end effector, in metres (the chain of sim_arm.kinematics)."""
    r, p = np.eye(3), np.zeros(3)
    points = [p]
    for axis, angle, length in zip(AXES, q, LINKS):
        r = r @ rotation(axis, angle)
        p = p + r[:, 2] * length
        points.append(p)
    return np.array(points)


class Camera:
    """Draws the arm into a (HEIGHT, WIDTH, 3) RGB8 picture: top view left, side view right."""

    def __init__(self, arm: SimArm) -> None:
        self.arm = arm
        self.goal = np.zeros(3)

    def _stamp(self, image: NDArray[np.uint8], view: int, xy: NDArray[np.float64], colour: tuple[int, int, int],
               radius: int) -> None:
        """Dots at `xy` (metres, n x 2) in view 0 (left half) or 1 (right half)."""
        half = WIDTH // 2
        cx, cy = view * half + half // 2, HEIGHT // 2 if view == 0 else HEIGHT - 12
        cols = np.round(cx + xy[:, 0] * PX_PER_M).astype(int)
        rows = np.round(cy - xy[:, 1] * PX_PER_M).astype(int)
        for dr in range(-radius, radius + 1):
            for dc in range(-radius, radius + 1):
                r, c = rows + dr, cols + dc
                inside = (r >= 0) & (r < HEIGHT) & (c >= view * half) & (c < (view + 1) * half)
                image[r[inside], c[inside]] = colour

    def render(self) -> NDArray[np.uint8]:
        with self.arm.lock:
            q, closed = self.arm.q.copy(), self.arm.gripper <= GRIPPER_CLOSED + 1e-6
        image = np.full((HEIGHT, WIDTH, 3), 40, np.uint8)
        image[:, WIDTH // 2 - 1 : WIDTH // 2 + 1] = 90  # the line between the two views
        points = joint_points(q)
        # Each link as a dense row of dots.
        t = np.linspace(0.0, 1.0, 24)[:, None]
        links = np.concatenate([a + t * (b - a) for a, b in zip(points[:-1], points[1:])])
        for view, (i, j) in enumerate([(0, 1), (0, 2)]):  # x-y from above, x-z from the side
            self._stamp(image, view, links[:, [i, j]], (120, 180, 255), 1)
            self._stamp(image, view, points[:-1, [i, j]], (255, 210, 80), 2)
            self._stamp(image, view, points[-1:, [i, j]], (255, 255, 255) if closed else (90, 220, 90), 3)
            self._stamp(image, view, self.goal[None, [i, j]], (230, 40, 40), 3)
        return image


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--recordings", type=pathlib.Path, default=pathlib.Path("recordings"),
                        help="recording directory (default ./recordings; created when missing)")
    parser.add_argument("--dataset", type=pathlib.Path, default=pathlib.Path("training-set"),
                        help="where the dataset goes (default ./training-set; must not exist or be empty)")
    parser.add_argument("--plot", type=pathlib.Path, help="also draw the takeover's timeline into this image")
    args = parser.parse_args()
    if args.dataset.exists() and any(args.dataset.iterdir()):
        sys.exit(f"training_set.py: {args.dataset} is not empty; name another --dataset")

    arm = SimArm()
    camera = Camera(arm)
    robot = {**ROBOT, "cameras": [CAMERA]}
    print(f"Running {len(TASKS)} episodes, recording camera {CAMERA_NAME!r} at {RECORD_FPS} fps "
          f"into {args.recordings}/")
    with open_session("sim-arm-training", robot, arm, args.recordings) as session:
        session.record_camera(CAMERA_NAME, fps=RECORD_FPS, quality=85)

        def publish(tick: int) -> None:
            if tick % PUBLISH_EVERY == 0:
                session.publish_frame(CAMERA_NAME, camera.render())

        episode_ids = []
        for task, goal, time_limit, takeover in TASKS:
            camera.goal = np.array(goal)
            episode_ids.append(run_episode(session, arm, task, goal, time_limit, takeover, on_tick=publish))

    started = time.monotonic()
    report = ostrel.export.export(args.recordings, args.dataset, episodes=episode_ids)
    print()
    print(f"Exported {len(report.episodes)} episodes, {report.frames} frames at {report.fps} fps, "
          f"to {report.out}/ in {time.monotonic() - started:.1f} s:")
    for path in sorted(p for p in report.out.rglob("*") if p.is_file()):
        print(f"  {path.relative_to(report.out)}  ({path.stat().st_size} bytes)")
    print("Load it for training with LeRobot's own loader:")
    print(f"  LeRobotDataset(repo_id='local/{report.out.name}', root={str(report.out.resolve())!r})")

    if args.plot is not None:
        takeover_id = episode_ids[[t[3] for t in TASKS].index(True)]
        out = plot_timeline(build_timeline(load(args.recordings).find(takeover_id)), args.plot)
        print(f"Timeline of the takeover, with the camera's frames: {out.resolve()}")


if __name__ == "__main__":
    main()
