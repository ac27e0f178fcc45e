"""Choosing, reading and writing the episodes of one export."""

from __future__ import annotations

import collections
import dataclasses
import pathlib
import shutil
import tempfile
from collections.abc import Callable, Sequence
from typing import Any

from ostrel.export.episodes import ExportError, Recorded, outcome_name, read_episode, resample, row_count
from ostrel.export.lerobot import Camera, DatasetWriter, Layout
from ostrel.export.progress import Progress
from ostrel.recording.actions import dimension_labels
from ostrel.recording.directory import Recording, load
from ostrel.recording.mcapfile import MissingDependency, read_robot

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
    skipped: list[tuple[str, str]]  # (episode id, why): left out as the options asked
    cameras: list[str]
    left_out: list[tuple[str, str]] = dataclasses.field(default_factory=list)  # (episode id, why): could not be exported

    @property
    def frames(self) -> int:
        return sum(rows for _, rows in self.episodes)


class NothingExported(ExportError):
    """No chosen episode could be exported; `left_out` and `skipped` say why, episode by episode."""

    def __init__(self, message: str, left_out: list[tuple[str, str]], skipped: list[tuple[str, str]]) -> None:
        super().__init__(message)
        self.left_out, self.skipped = left_out, skipped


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


def _most_common(values: list[Any]) -> Any:
    """The value most entries have; between equally common ones, the first to appear."""
    counts = collections.Counter(values)
    return max(counts, key=lambda v: (counts[v], -values.index(v)))


def _agree(
    checked: list[tuple[Recorded, dict[str, tuple[int, int]]]], left_out: list[tuple[str, str]]
) -> tuple[list[Recorded], list[Camera], int | None]:
    """The episodes that fit the dataset's cameras and state width, those, and the width. Where episodes
    disagree, the shape most of them have wins (between equally common ones, the earliest episode's); the
    others are left out."""
    names: dict[str, None] = {}
    for _, sizes in checked:
        names.update(dict.fromkeys(sizes))
    cameras: list[Camera] = []
    for name in names:
        width, height = _most_common([sizes[name] for _, sizes in checked if name in sizes])
        cameras.append(Camera(name, width, height))
        fitting = []
        for r, sizes in checked:
            w, h = sizes.get(name, (width, height))
            if (w, h) == (width, height):
                fitting.append((r, sizes))
            else:
                left_out.append((r.episode_id, f"camera {name!r} has frames of {w}x{h} where most episodes' "
                                               f"are {width}x{height}"))
        checked = fitting

    recorded = [r for r, _ in checked]
    widths = [len(r.observations[0][1]) for r in recorded if r.observations]
    if not widths:
        return recorded, cameras, None
    state_width = _most_common(widths)
    fit = []
    for r in recorded:
        width = next((len(v) for _, v in r.observations if len(v) != state_width), None)
        if not r.observations:
            # An episode without observations would have no state to train on.
            left_out.append((r.episode_id, "no observation was passed to the gate, where the other episodes have one"))
        elif width is not None:
            left_out.append((r.episode_id, f"its observations have {width} values where most episodes' have "
                                           f"{state_width}"))
        else:
            fit.append(r)
    return fit, cameras, state_width


def _replace(tmp: pathlib.Path, out: pathlib.Path) -> None:
    """Moves the finished dataset in `tmp` to `out`, which is absent or an empty directory."""
    if out.is_dir():
        out.rmdir()  # fails, leaving it be, if something was put there meanwhile
    tmp.rename(out)


def _ignore(progress: Progress) -> None:
    pass


def _check_request(out: pathlib.Path, fps: int | None) -> None:
    if out.exists() and (not out.is_dir() or any(out.iterdir())):
        raise ExportError(f"{out} exists and is not an empty directory")
    if fps is not None and fps < 1:
        raise ExportError(f"--fps must be a whole number of frames a second, at least 1; got {fps}")


@dataclasses.dataclass
class _Chosen:
    """The chosen episodes read, with their frame sizes, and those skipped or left out, with why."""

    directory: pathlib.Path
    order: dict[str, int]  # episode id -> its place among the chosen
    checked: list[tuple[Recorded, dict[str, tuple[int, int]]]] = dataclasses.field(default_factory=list)
    skipped: list[tuple[str, str]] = dataclasses.field(default_factory=list)
    left_out: list[tuple[str, str]] = dataclasses.field(default_factory=list)

    def leave_out(self, episode_id: str, why: str) -> None:
        """Leaves out an episode found wanting after it was read, in its place as though its read had
        found it."""
        self.checked = [c for c in self.checked if c[0].episode_id != episode_id]
        place = self.order[episode_id]
        at = next((k for k, (i, _) in enumerate(self.left_out) if self.order[i] > place), len(self.left_out))
        self.left_out.insert(at, (episode_id, why))


def _reason(e: ExportError) -> str:
    return " ".join(str(e).split())


def _read_chosen(
    recording: Recording,
    episodes: Sequence[str] | None,
    skip_aborted: bool,
    skip_retaken: bool,
    progress: Callable[[Progress], None],
) -> _Chosen:
    selected = _select(recording, episodes)
    chosen = _Chosen(recording.directory, {files.episode_id: i for i, files in enumerate(selected)})
    for i, files in enumerate(selected):
        progress(Progress("reading", len(selected), i))
        if files.sidecar is not None:
            reason = _skip_reason(outcome_name(files.sidecar), skip_aborted, skip_retaken)
            if reason is not None:
                chosen.skipped.append((files.episode_id, reason))
                continue
        try:
            r = read_episode(files)
            if not r.actions:
                raise ExportError("no recorded action commanded anything")
            chosen.checked.append((r, r.frame_sizes()))
        except ExportError as e:
            chosen.left_out.append((files.episode_id, _reason(e)))
    return chosen


def _layout(recorded: list[Recorded], cameras: list[Camera], state_width: int | None, fps: int | None) -> Layout:
    robot = _robot(recorded)
    dimensions: dict[str, None] = {}
    for r in recorded:
        dimensions.update(dict.fromkeys(r.dimensions))
    labels = dimension_labels(list(dimensions), robot)
    joints = [labels[d] for d in dimensions if d in labels]
    return Layout(
        fps=fps if fps is not None else _default_fps(recorded, robot),
        action_dimensions=list(dimensions),
        action_names=[labels.get(d, d) for d in dimensions],
        # The loop's observation names the joints when it has one value per declared joint.
        state_names=None if state_width is None else (
            joints if len(joints) == state_width else [f"state[{i}]" for i in range(state_width)]
        ),
        cameras=cameras,
        robot_type=(robot or {}).get("name"),
    )


@dataclasses.dataclass
class _Plan:
    """What the dataset will be: the episodes that agree, in order, its layout, and those left out."""

    recorded: list[Recorded]
    layout: Layout
    state_width: int | None
    left_out: list[tuple[str, str]]  # the chosen's, then those that did not agree

    def without(self, episode_id: str, other: _Plan) -> bool:
        """Whether `other` is this plan with the episode left out and nothing else changed."""
        ids = [r.episode_id for r in self.recorded if r.episode_id != episode_id]
        return other.layout == self.layout and [r.episode_id for r in other.recorded] == ids


def _plan(chosen: _Chosen, fps: int | None) -> _Plan:
    """The dataset the chosen episodes make. Raises NothingExported when none is left."""
    left_out = list(chosen.left_out)
    recorded, cameras, state_width = _agree(chosen.checked, left_out)
    if not recorded:
        if left_out or chosen.skipped:
            why = f"{len(left_out)} left out, {len(chosen.skipped)} skipped"
        else:
            why = f"{chosen.directory} holds no episodes"
        raise NothingExported(f"nothing to export ({why})", left_out, chosen.skipped)
    return _Plan(recorded, _layout(recorded, cameras, state_width, fps), state_width, left_out)


def _write_episodes(
    root: pathlib.Path, plan: _Plan, chosen: _Chosen, fps: int | None, progress: Callable[[Progress], None]
) -> tuple[_Plan, list[tuple[str, int]], bool]:
    """Writes the planned episodes into `root`: the plan as written (less the episodes whose frames
    failed), (episode id, rows) of each episode written, and whether it is whole. An episode whose
    frames fail is left out, and the writing goes on when the plan without it is the same but for it;
    otherwise (it alone had a camera, or it made a shape the most common) the new plan is returned
    unwritten, to be written from the start."""
    rate = plan.layout.fps
    state = Progress("writing", len(plan.recorded), frames=sum(row_count(r, rate) for r in plan.recorded))

    def advanced(rows: int) -> None:
        state.done += rows
        progress(state)

    writer = DatasetWriter(root, plan.layout, advanced)
    written: list[tuple[str, int]] = []
    for r in list(plan.recorded):
        done = state.done
        try:
            rows = resample(r, rate, plan.layout.action_dimensions, plan.state_width)
            writer.add(r, rows)
        except ExportError as e:
            chosen.leave_out(r.episode_id, _reason(e))
            replanned = _plan(chosen, fps)
            if not plan.without(r.episode_id, replanned):
                return replanned, written, False
            plan = replanned
            state.episodes, state.frames, state.done = state.episodes - 1, state.frames - row_count(r, rate), done
            progress(state)
            continue
        written.append((r.episode_id, rows.n))
        state.episode += 1
        progress(state)
    writer.finish()
    return plan, written, True


def _write(
    out: pathlib.Path, chosen: _Chosen, fps: int | None, progress: Callable[[Progress], None]
) -> tuple[_Plan, list[tuple[str, int]]]:
    """Writes the dataset into a temporary directory beside `out`, then moves it to `out`; the plan
    written and (episode id, rows) of each episode written. Raises NothingExported when no episode
    is left to write."""
    plan = _plan(chosen, fps)
    out.parent.mkdir(parents=True, exist_ok=True)
    while True:
        tmp = pathlib.Path(tempfile.mkdtemp(prefix=f".{out.name}.", suffix=".partial", dir=out.parent))
        try:
            plan, written, whole = _write_episodes(tmp, plan, chosen, fps, progress)
            if whole:
                _replace(tmp, out)
                return plan, written
        except BaseException:
            shutil.rmtree(tmp, ignore_errors=True)
            raise
        shutil.rmtree(tmp, ignore_errors=True)


def export(
    recording_dir: str | pathlib.Path,
    out: str | pathlib.Path,
    *,
    episodes: Sequence[str] | None = None,
    fps: int | None = None,
    skip_aborted: bool = False,
    skip_retaken: bool = False,
    progress: Callable[[Progress], None] | None = None,
) -> ExportReport:
    """Writes the chosen episodes of `recording_dir` as a dataset in `out`, which must not exist or be empty.
    An episode that cannot be exported is left out and named in the report's `left_out`; the dataset is
    then as if it had not been chosen. The dataset is written into a temporary directory beside `out` and
    moved there once whole: `out` is never left with half a dataset. Raises NothingExported, ExportError
    (an unknown episode, `out` in use), MissingDependency, NotADirectoryError and OSError (a failed write).
    `progress` is told where the export is, episode by episode while reading and row by row while writing."""
    _modules()
    out = pathlib.Path(out)
    _check_request(out, fps)
    recording = load(recording_dir)
    told = progress if progress is not None else _ignore
    chosen = _read_chosen(recording, episodes, skip_aborted, skip_retaken, told)
    plan, written = _write(out, chosen, fps, told)
    layout = plan.layout
    return ExportReport(out, layout.fps, written, chosen.skipped, [c.name for c in layout.cameras], plan.left_out)
