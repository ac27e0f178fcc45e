"""The simulated arm under the local control plane, with a remote operator's blended takeover.

The arm, its policy and its 100 Hz loop are those of sim_arm.py. This time the
session is connected to a control plane: `ostrel-devplane` runs in a process of
its own and plays a remote supervisor from a script. Once the policy is under
way the operator is granted the arm, streams a joint trajectory as an
intervention chunk and hands the arm back; the policy then finishes the reach.

The session declares an immediate handoff with a cross-fade
(handoff_kind="immediate", handoff_ns=BLEND_NS): for the first BLEND_NS of the
takeover `episode.gate` answers "blend", moving from the policy's last action
towards the operator's steps, then "substitute" with the operator's steps
themselves. The plane's live display is printed with a "plane |" prefix. At
the end the inspector summarises the recording directory and draws the
episode's timeline.

    python examples/teleop_intervention.py [--recordings DIR] [--plot FILE] [--live]

The plane also serves its web console (`ostrel-devplane --web`): open the
printed URL to watch the takeover live. With --live the script does not take
over: the episode waits for Enter, reaches for a point out of reach for a minute, and the takeover is
yours, from the page (grant, then jog with the keyboard, release).

Without --recordings each run records into a new directory under
./recordings, so the summary covers this run alone.
"""

from __future__ import annotations

import argparse
import copy
import json
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import sim_arm  # noqa: E402  (the arm, its policy and its loop)

import ostrel  # noqa: E402
from ostrel.inspect import main as inspect  # noqa: E402

BLEND_NS = 300_000_000
TASK: tuple[str, tuple[float, float, float], float] = ("reach the shelf", (0.30, -0.30, 0.75), 6.0)
# The operator swings the base joint and lifts the elbow, from home, in 0.6 s.
SWING_FROM = sim_arm.HOME
SWING_TO = sim_arm.HOME + np.array([0.5, 0.0, 0.0, 0.3, 0.0, 0.0, 0.0])

# The remote supervisor's part, one command per line (see `ostrel-devplane --help`).
SCRIPT = f"""
wait event episode_started
sleep 0.4                       # let the policy get under way
grant source=teleop actor=teleoperator id=demo-operator
wait event intervention.settle  # the lease is the operator's, the gate in intervention
trajectory {",".join(f"{v:.4f}" for v in SWING_FROM)} {",".join(f"{v:.4f}" for v in SWING_TO)} steps=60 period=0.01
sleep 0.3                       # the last steps play out after the robot's jitter buffer
release
wait event claim.released
wait event episode_ended
"""


# The operator's part when a person takes over from the web console.
LIVE_SCRIPT = """
wait event episode_ended timeout=600
"""


def start_plane(script_path: pathlib.Path) -> tuple[subprocess.Popen[str], int, threading.Thread]:
    """ostrel-devplane running the script, with its web console; its display is echoed line by line."""
    plane = subprocess.Popen([sys.executable, "-m", "ostrel.devplane", "--web", "--script", str(script_path)],
                             stdout=subprocess.PIPE, text=True)
    assert plane.stdout is not None
    output = plane.stdout
    port: int = json.loads(output.readline())["grpc_port"]
    print(f"Watch it live: {output.readline().strip()}", flush=True)

    def echo() -> None:
        for line in output:
            print("  plane | " + line.rstrip(), flush=True)

    echoer = threading.Thread(target=echo, daemon=True)
    echoer.start()
    return plane, port, echoer


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--recordings", type=pathlib.Path,
                        default=pathlib.Path("recordings") / time.strftime("teleop-%Y%m%d-%H%M%S"),
                        help="recording directory (default: a new one under ./recordings; created when missing)")
    parser.add_argument("--plot", type=pathlib.Path,
                        help="timeline image of the episode (default <recordings>/<episode>-timeline.png)")
    parser.add_argument("--live", action="store_true",
                        help="no scripted takeover: take the arm over yourself from the web console")
    args = parser.parse_args()

    robot = copy.deepcopy(sim_arm.ROBOT)
    robot["actionSpace"]["chunking"]["interpolation"] = "INTERPOLATION_LINEAR"  # how a blend moves
    arm = sim_arm.SimArm()
    with tempfile.TemporaryDirectory(prefix="ostrel-teleop-") as tmp:
        script = pathlib.Path(tmp) / "supervisor.txt"
        script.write_text(LIVE_SCRIPT if args.live else SCRIPT, encoding="utf-8")
        plane, port, echoer = start_plane(script)
        try:
            with ostrel.create_session(
                "teleop-demo",
                robot,
                send=arm.send_verb,
                hold=arm.hold_verb,
                home=arm.home_verb,
                estop=arm.estop_verb,
                recording_dir=args.recordings,
                handoff_kind="immediate",
                handoff_ns=BLEND_NS,
                pre_reset_kind="hook",
                pre_reset_hook=lambda task: arm.drive_home(),
                post_reset_kind="hook",
                post_reset_hook=lambda task: arm.drive_home(),
                transport_url=f"http://127.0.0.1:{port}",
            ) as session:
                print(f"Session connected to the local control plane on port {port}, "
                      f"recording to {args.recordings}/")
                task = TASK
                if args.live:
                    input("Open the web console, then press Enter to start the episode (a minute long): ")
                    task = ("reach the far corner", (1.40, 0.00, 0.20), 60.0)  # out of reach: it runs the minute
                episode_id = sim_arm.run_episode(session, arm, *task, takeover=False)
            status = plane.wait(timeout=30)
        finally:
            if plane.poll() is None:
                plane.kill()
                plane.wait()
        echoer.join(timeout=5)
    if status != 0:
        sys.exit(f"the supervisor script failed (status {status})")

    print()
    print(f"ostrel-inspect {args.recordings}:")
    inspect([str(args.recordings)])
    plot = args.plot or args.recordings / f"{episode_id}-timeline.png"
    print()
    print(f"ostrel-inspect {args.recordings} --episode {episode_id} --plot {plot}:")
    inspect([str(args.recordings), "--episode", episode_id, "--plot", str(plot)])
    print()
    print(f"Timeline image of the episode: {plot.resolve()}")


if __name__ == "__main__":
    main()
