"""ostrel-export: recorded episodes as a training set, in LeRobot's dataset
format.

    ostrel-export RECORDING_DIR OUT [--episodes ID ...] [--fps N] [--skip-aborted] [--skip-retaken] [--quiet]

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
`--skip-retaken` those that ended ABORTED_RETAKE. An episode that cannot be
exported (no record, a damaged MCAP file, no commanded action, a frame that
does not decode as JPEG, a camera or state shape the other episodes do not
share) is left out and named on stderr with its reason, one line each, and
the dataset is as if it had not been chosen; the exit status is then 3 (0
when every chosen episode was written, 2 when nothing was).
Where episodes disagree on a camera's frame size or the state's width, the
shape most of them have wins (between equally common ones, the earliest
episode's). The dataset is written into a temporary directory beside OUT and
renamed to OUT once whole, so OUT is a whole dataset or absent.

Each episode's frames are streamed from its file to the encoder (decoded
once, kept in YUV, let go once written), so memory does not grow with an
episode's length; image statistics come from a sample of each episode's
rows (`ostrel.export.imagestats`). On a terminal stderr shows a progress
bar; `--quiet` turns it off.

The rate defaults to the rate the camera frames were recorded at (as each
file's "ostrel/camera_frames" record states it, else frames a second over
the episode; the median of the episodes and cameras, rounded to a whole
number), or to the declared action rate when no camera was recorded.

Needs `pyarrow`, `av` (PyAV), `mcap` and `mcap-protobuf-support`: the
`export` extra, `pip install 'ostrel[export]'`.
"""

from ostrel.export.cli import main
from ostrel.export.dataset import ExportReport, NothingExported, export
from ostrel.export.episodes import ExportError

__all__ = ["ExportError", "ExportReport", "NothingExported", "export", "main"]
