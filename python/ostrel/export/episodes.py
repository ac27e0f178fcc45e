"""One recorded episode as rows on a fixed time grid: what the exporter
writes.

An episode's MCAP file holds every action the gate handed to the loop and
every action the session sent itself (`ActionChunk`s with their provenance),
the observations the loop passed (`ObservationUpdate`s of the robot as
declared), and, for the cameras that were recorded, JPEG frames
(`foxglove.CompressedImage` on "/ostrel/cameras/<camera>"). The rows start
at the first action that commanded anything and step at 1/fps up to the
last one. Each row holds, per action dimension and per camera, the latest
value dispatched (or frame taken) at or before its time: a hold or a no-op
keeps the last command, as the robot does. Values from before an
episode's first sample of a kind take that first sample.

A row's provenance is that of the action in force at its time; it is in an
intervention when its time lies inside one of the record's intervention
spans (a claim engaged, from ENGAGE to the state leaving INTERVENTION), or
the action in force is one of an intervention's own (a run of non-policy
actions reaching into such a span, such as an operator's last step handed
out just after the release). A retake successor is born inside its
predecessor's intervention, which its record lists no ENGAGE for: its span
runs from the episode's start until the gate first went back to the policy.
"""

from __future__ import annotations

import bisect
import dataclasses
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from ostrel.recording.actions import action_values, chunk_provenance
from ostrel.recording.directory import EpisodeFiles
from ostrel.recording.mcapfile import ACTIONS, OBSERVATIONS, read_camera_rates, read_messages
from ostrel.recording.sidecar import Sidecar, strip_prefix

if TYPE_CHECKING:
    from av.video.codeccontext import VideoCodecContext

CAMERAS = "/ostrel/cameras/"
NS_PER_S = 1_000_000_000


class ExportError(ValueError):
    """An episode, or a selection of them, that cannot be exported; the text says why."""


@dataclasses.dataclass
class Recorded:
    """What one episode's MCAP file holds for the export, in time order."""

    files: EpisodeFiles
    record: Sidecar
    # (t_ns, values by dimension name, provenance kind) of actions that commanded something.
    actions: list[tuple[int, dict[str, float], str]]
    # (t_ns, joint positions of the robot as declared)
    observations: list[tuple[int, list[float]]]
    # camera -> [(t_ns, JPEG bytes)]
    frames: dict[str, list[tuple[int, bytes]]]
    # camera -> the rate it was recorded at, as the file states it
    rates: dict[str, float]

    @property
    def episode_id(self) -> str:
        return self.files.episode_id

    @property
    def dimensions(self) -> list[str]:
        names: dict[str, None] = {}
        for _, values, _ in self.actions:
            names.update(dict.fromkeys(values))
        return list(names)

    def frame_rates(self) -> list[float]:
        """Each camera's recorded rate: as the file states it, else its frames a second over the
        episode (the recorder's grid rate on average, which the jitter of a few frames can skew)."""
        rates = []
        for camera, f in self.frames.items():
            if camera in self.rates:
                rates.append(self.rates[camera])
            elif f[-1][0] > f[0][0]:
                rates.append((len(f) - 1) * NS_PER_S / (f[-1][0] - f[0][0]))
        return rates


def read_episode(files: EpisodeFiles) -> Recorded:
    """The actions, observations and frames of one episode. Raises
    ExportError when the episode has no readable record or MCAP file, or
    the file's read stopped at damage."""
    if files.sidecar is None:
        raise ExportError("no readable sidecar record")
    if files.mcap_path is None:
        raise ExportError("no MCAP file")
    messages, error = read_messages(files.mcap_path, None)
    if error is not None:
        raise ExportError(f"{files.mcap_path.name} cannot be read to its end ({error})")
    actions: list[tuple[int, dict[str, float], str]] = []
    observations: list[tuple[int, list[float]]] = []
    frames: dict[str, list[tuple[int, bytes]]] = {}
    cache: dict[bytes, Any] = {}
    for topic, log_time, message in messages:
        if topic == ACTIONS:
            kind = chunk_provenance(message.provenance, cache).kind
            for action in message.actions:
                values = action_values(action)
                if values:
                    actions.append((message.t_emitted_ns + action.t_offset_ns, values, kind))
        elif topic == OBSERVATIONS:
            proprio = message.proprio if message.HasField("proprio") else None
            if proprio is not None and not proprio.part and len(proprio.joint_pos):
                observations.append((message.t_ns, list(proprio.joint_pos)))
        elif topic.startswith(CAMERAS) and message.format == "jpeg":
            frames.setdefault(topic[len(CAMERAS) :], []).append((log_time, bytes(message.data)))
    # Gate ticks and runtime sends interleave in the file by when the reducer drained them.
    actions.sort(key=lambda a: a[0])
    observations.sort(key=lambda o: o[0])
    for taken in frames.values():
        taken.sort(key=lambda f: f[0])
    return Recorded(files, files.sidecar, actions, observations, frames, read_camera_rates(files.mcap_path))


def jpeg_decoder() -> VideoCodecContext:
    """A decoder of recorded camera frames. (PyAV's stubs type the context by the codec's name only from
    PyAV 18 on; the check narrows it on older ones.)"""
    import av
    from av.video.codeccontext import VideoCodecContext

    decoder = av.CodecContext.create("mjpeg", "r")
    if not isinstance(decoder, VideoCodecContext):
        raise ExportError("this PyAV has no JPEG decoder")
    return decoder


def frame_sizes(recorded: Recorded) -> dict[str, tuple[int, int]]:
    """(width, height) of each recorded camera's frames. Raises ExportError when a frame does not
    decode as JPEG or the camera's frames differ in size."""
    import av

    sizes: dict[str, tuple[int, int]] = {}
    for camera, taken in recorded.frames.items():
        decoder = jpeg_decoder()
        for _, jpeg in taken:
            try:
                frames = decoder.decode(av.Packet(jpeg)) if jpeg else []
            except (av.error.FFmpegError, ValueError):
                frames = []
            if not frames:
                raise ExportError(f"a frame of camera {camera!r} does not decode as JPEG")
            size = (frames[-1].width, frames[-1].height)
            first = sizes.setdefault(camera, size)
            if size != first:
                raise ExportError(f"camera {camera!r} has frames of {first[0]}x{first[1]} and of {size[0]}x{size[1]}")
    return sizes


@dataclasses.dataclass
class Rows:
    """One episode on the grid: `n` rows at times `t_ns[i]` (`timestamp_s`
    from the first). `action` is (n, len(dimensions)), `state` (n, k) or
    None, `frames[camera]` one index per row into that camera's frames (-1:
    the episode has none)."""

    t_ns: NDArray[np.int64]
    action: NDArray[np.float32]
    state: NDArray[np.float32] | None
    provenance: list[str]
    intervention: NDArray[np.bool_]
    frames: dict[str, NDArray[np.int64]]

    @property
    def n(self) -> int:
        return len(self.t_ns)

    @property
    def timestamp_s(self) -> NDArray[np.float32]:
        seconds: NDArray[np.float32] = ((self.t_ns - self.t_ns[0]) / NS_PER_S).astype(np.float32)
        return seconds


def _latest(times: Sequence[int], t: int) -> int:
    """Index of the last time at or before t; the first index when all are later."""
    return max(bisect.bisect_right(times, t) - 1, 0)


def _intervention_actions(actions: list[tuple[int, dict[str, float], str]], spans: list[tuple[int, int]]) -> list[bool]:
    """Per action, whether an intervention produced it: each run of consecutive non-policy actions
    that reaches into an intervention's span. The gate sees the state change a tick after the
    reducer stamps it, so an operator's steps can be handed out just outside the span."""
    flags = [False] * len(actions)
    start = 0
    while start < len(actions):
        end = start + 1
        if actions[start][2] != "POLICY":
            while end < len(actions) and actions[end][2] != "POLICY":
                end += 1
            if any(s <= t < e for t, _, _ in actions[start:end] for s, e in spans):
                flags[start:end] = [True] * (end - start)
        start = end
    return flags


def intervention_spans(record: Sidecar, last_ns: int) -> list[tuple[int, int]]:
    """[start, end) of each of the record's interventions, the one a retake successor was born into first;
    a span still open at the record's end ends there (or, without an end, at `last_ns`)."""
    end_of_record = record.bounds.end_ns or last_ns
    spans = [(i.span.start_ns, i.span.end_or(end_of_record)) for i in record.interventions]
    if record.born_claimed:
        start = record.bounds.start_ns
        handed_back = [p.span.start_ns for p in record.provenance
                       if p.provenance.kind == "POLICY" and p.span.start_ns >= start]
        end = min(handed_back, default=end_of_record)
        if end > start:
            spans.insert(0, (start, end))
    return spans


def resample(recorded: Recorded, fps: int, dimensions: list[str], state_width: int | None) -> Rows:
    """`recorded` on a grid of `fps` rows a second, the action laid out by
    `dimensions` and the state `state_width` wide (None: no state)."""
    if not recorded.actions:
        raise ExportError("no recorded action commanded anything")
    first, last = recorded.actions[0][0], recorded.actions[-1][0]
    step = NS_PER_S / fps
    n = int((last - first) // step) + 1
    t_ns = first + np.round(np.arange(n) * step).astype(np.int64)

    action_times = [a[0] for a in recorded.actions]
    # Per dimension: its last dispatched value, carried forward action by action.
    held: dict[str, float] = {}
    for _, values, _ in recorded.actions:  # the first value of each, for rows before it
        for name, v in values.items():
            held.setdefault(name, v)
    carried = np.zeros((len(recorded.actions), len(dimensions)), np.float32)
    for i, (_, values, _) in enumerate(recorded.actions):
        held.update(values)
        carried[i] = [held.get(name, 0.0) for name in dimensions]
    picked = [_latest(action_times, int(t)) for t in t_ns]
    action = carried[picked]
    provenance = [recorded.actions[i][2].lower() for i in picked]

    state = None
    if state_width is not None:
        state = np.zeros((n, state_width), np.float32)
        if recorded.observations:
            obs_times = [o[0] for o in recorded.observations]
            for row, t in enumerate(t_ns):
                observed = recorded.observations[_latest(obs_times, int(t))][1]
                if len(observed) != state_width:
                    raise ExportError(
                        f"its observations have {len(observed)} values where the export's state has {state_width}"
                    )
                state[row] = observed

    spans = intervention_spans(recorded.record, last)
    by_intervention = _intervention_actions(recorded.actions, spans)
    intervention = np.array(
        [by_intervention[i] or any(s <= t < e for s, e in spans) for t, i in zip(t_ns, picked)], np.bool_
    )

    frames: dict[str, NDArray[np.int64]] = {}
    for camera, taken in recorded.frames.items():
        times = [f[0] for f in taken]
        frames[camera] = np.array([_latest(times, int(t)) for t in t_ns], np.int64)
    return Rows(t_ns, action, state, provenance, intervention, frames)


def outcome_name(record: Sidecar) -> str:
    """"success", "failure", "abort", "aborted_retake", or "unspecified" for an episode closed without one."""
    return strip_prefix(record.outcome, "TERMINAL_OUTCOME_").lower()
