"""Choosing, reading and writing the episodes of one export."""

from __future__ import annotations

import dataclasses
import pathlib
from collections.abc import Callable, Sequence
from typing import Any

from ostrel.export.episodes import ExportError, Recorded, outcome_name, read_episode, resample
from ostrel.export.lerobot import Camera, DatasetWriter, Layout
from ostrel.inspect.recording import MissingDependency, Recording, load, read_robot
from ostrel.inspect.timeline import dimension_labels

EXPORT_EXTRA_HINT = "install the exporter's extras: pip install 'ostrel[export]'"
DEFAULT_FPS = 30  # without recorded frames or a declared action rate


def _modules() -> None:
    try:
        import av  # noqa: F401

        from ostrel.export.lerobot import pyarrow_modules

        pyarrow_modules()
    except ImportError as e:
        raise MissingDependency(f"exporting needs {e.name!r}; {EXPORT_EXTRA_HINT}") from e


@dataclasses.dataclass
class ExportReport:
    out: pathlib.Path
    fps: int
    episodes: list[tuple[str, int]]  # (episode id, rows), in dataset order
    skipped: list[tuple[str, str]]  # (episode id, why)
    cameras: list[str]

    @property
    def frames(self) -> int:
        return sum(rows for _, rows in self.episodes)


def _select(recording: Recording, ids: Sequence[str] | None) -> list[Any]:
    if not ids:
        return list(recording.episodes)
    chosen = []
    for wanted in ids:
        try:
            files = recording.find(wanted)
        except KeyError as e:
            raise ExportError(e.args[0]) from None
        if files not in chosen:
            chosen.append(files)
    return chosen


def _skip_reason(outcome: str, skip_aborted: bool, skip_retaken: bool) -> str | None:
    if skip_aborted and outcome in ("abort", "unspecified"):
        return f"outcome {outcome} (--skip-aborted)"
    if skip_retaken and outcome == "aborted_retake":
        return "retaken (--skip-retaken)"
    return None


def _robot(recorded: list[Recorded]) -> dict[str, Any] | None:
    for r in recorded:
        if r.files.mcap_path is not None and (robot := read_robot(r.files.mcap_path)) is not None:
            return robot
    return None


def _default_fps(recorded: list[Recorded], robot: dict[str, Any] | None) -> int:
    rates = sorted(rate for r in recorded for rate in r.frame_rates())
    if rates:
        return max(1, round(rates[len(rates) // 2]))
    rate = (robot or {}).get("actionSpace", {}).get("rateHz")
    return max(1, round(rate)) if isinstance(rate, (int, float)) and rate > 0 else DEFAULT_FPS


def _cameras(recorded: list[Recorded], robot: dict[str, Any] | None) -> list[Camera]:
    """Every camera with frames in any exported episode, at its declared size (or, undeclared, the size of its
    first frame)."""
    declared = {c.get("name"): c for c in (robot or {}).get("cameras", []) if isinstance(c, dict)}
    names: dict[str, None] = {}
    for r in recorded:
        names.update(dict.fromkeys(r.frames))
    cameras = []
    for name in names:
        spec = declared.get(name, {})
        width, height = int(spec.get("width", 0)), int(spec.get("height", 0))
        if not (width and height):
            import av

            first = next(r.frames[name][0][1] for r in recorded if name in r.frames)
            frame = av.CodecContext.create("mjpeg", "r").decode(av.Packet(first))[-1]
            width, height = frame.width, frame.height
        cameras.append(Camera(name, width, height))
    return cameras


def _state_width(recorded: list[Recorded]) -> int | None:
    widths = {len(values) for r in recorded for _, values in r.observations}
    if not widths:
        return None
    if len(widths) > 1:
        raise ExportError(f"the episodes' observations differ in length ({', '.join(map(str, sorted(widths)))})")
    return widths.pop()


def export(
    recording_dir: str | pathlib.Path,
    out: str | pathlib.Path,
    *,
    episodes: Sequence[str] | None = None,
    fps: int | None = None,
    skip_aborted: bool = False,
    skip_retaken: bool = False,
    progress: Callable[[str], None] | None = None,
) -> ExportReport:
    """Writes the chosen episodes of `recording_dir` as a dataset in `out`, which must not exist or be empty.
    Raises ExportError (nothing to export, an unknown episode, `out` in use), MissingDependency and
    NotADirectoryError."""
    _modules()
    out = pathlib.Path(out)
    if out.exists() and (not out.is_dir() or any(out.iterdir())):
        raise ExportError(f"{out} exists and is not an empty directory")
    if fps is not None and fps < 1:
        raise ExportError(f"--fps must be a whole number of frames a second, at least 1; got {fps}")
    recording = load(recording_dir)
    recorded: list[Recorded] = []
    skipped: list[tuple[str, str]] = []
    for files in _select(recording, episodes):
        if files.sidecar is not None:
            reason = _skip_reason(outcome_name(files.sidecar), skip_aborted, skip_retaken)
            if reason is not None:
                skipped.append((files.episode_id, reason))
                continue
        try:
            r = read_episode(files)
            if not r.actions:
                raise ExportError("no recorded action commanded anything")
        except ExportError as e:
            skipped.append((files.episode_id, str(e)))
            continue
        recorded.append(r)
    if not recorded:
        why = "; ".join(f"{i}: {reason}" for i, reason in skipped) or f"{recording.directory} holds no episodes"
        raise ExportError(f"nothing to export ({why})")

    state_width = _state_width(recorded)
    if state_width is not None:
        # An episode without observations would have no state to train on.
        for r in [r for r in recorded if not r.observations]:
            recorded.remove(r)
            skipped.append((r.episode_id, "no observation was passed to the gate, where the other episodes have one"))

    robot = _robot(recorded)
    rate = fps if fps is not None else _default_fps(recorded, robot)
    dimensions: dict[str, None] = {}
    for r in recorded:
        dimensions.update(dict.fromkeys(r.dimensions))
    labels = dimension_labels(list(dimensions), robot)
    joints = [labels[d] for d in dimensions if d in labels]
    layout = Layout(
        fps=rate,
        action_dimensions=list(dimensions),
        action_names=[labels.get(d, d) for d in dimensions],
        # The loop's observation names the joints when it has one value per declared joint.
        state_names=None if state_width is None else (
            joints if len(joints) == state_width else [f"state[{i}]" for i in range(state_width)]
        ),
        cameras=_cameras(recorded, robot),
        robot_type=(robot or {}).get("name"),
    )
    out.mkdir(parents=True, exist_ok=True)
    writer = DatasetWriter(out, layout)
    written: list[tuple[str, int]] = []
    for r in recorded:
        rows = resample(r, rate, layout.action_dimensions, state_width)
        writer.add(r, rows)
        written.append((r.episode_id, rows.n))
        if progress is not None:
            progress(f"{r.episode_id}: {rows.n} frames")
    writer.finish()
    return ExportReport(out, rate, written, skipped, [c.name for c in layout.cameras])
