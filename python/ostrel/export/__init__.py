"""ostrel-export: recorded episodes as a training set, in LeRobot's dataset
format.

    ostrel-export RECORDING_DIR OUT [--episodes ID ...] [--fps N] [--skip-aborted] [--skip-retaken]

Every selected episode (by default every episode of the directory, in the
manifest's order) becomes rows at `fps` a second from its first commanded
action to its last: `action` (what was dispatched), `observation.state` (the
observation the loop passed), one video per recorded camera, `timestamp`,
`frame_index`, `episode_index`, `index` and `task_index`, plus `provenance`
and `intervention` per frame and the outcome and retake link per episode
(see `ostrel.export.lerobot`).

By default aborted and retaken episodes are exported too, with their
outcome in the episodes table for the training code to filter on;
`--skip-aborted` leaves out episodes that ended ABORT or without an outcome,
`--skip-retaken` those that ended ABORTED_RETAKE. Episodes that cannot be
read (no record, a damaged MCAP file, no commanded action) are left out and
named.

The rate defaults to the rate the camera frames were recorded at (as each
file's "ostrel/camera_frames" record states it, else frames a second over
the episode; the median of the episodes and cameras, rounded to a whole
number), or to the declared action rate when no camera was recorded.

Needs `pyarrow`, `av` (PyAV), `mcap` and `mcap-protobuf-support`: the
`export` extra, `pip install 'ostrel[export]'`.
"""

from ostrel.export.cli import main
from ostrel.export.dataset import ExportReport, export
from ostrel.export.episodes import ExportError

__all__ = ["ExportError", "ExportReport", "export", "main"]
