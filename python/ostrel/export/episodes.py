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
from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from ostrel.recording.actions import action_values, chunk_provenance
from ostrel.recording.directory import EpisodeFiles
from ostrel.recording.mcapfile import ACTIONS, CAMERAS, OBSERVATIONS, MessageStream, read_camera_rates
from ostrel.recording.sidecar import Sidecar, strip_prefix

if TYPE_CHECKING:
    from av.video.codeccontext import VideoCodecContext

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
    # camera -> its frames, without their pixels
    frames: dict[str, CameraFrames]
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
            elif f.times[-1] > f.times[0]:
                rates.append((len(f.times) - 1) * NS_PER_S / (f.times[-1] - f.times[0]))
        return rates

    def frame_sizes(self) -> dict[str, tuple[int, int]]:
        """(width, height) of each recorded camera's frames."""
        return {camera: f.size for camera, f in self.frames.items()}



@dataclasses.dataclass
class CameraFrames:
    """One camera's recorded frames, read without their pixels: their times in time order, where
    each frame in the file's order comes in that order (`rank`), and their (width, height) as the
    JPEG headers state it. The pixels are read again, one frame at a time, as they are written."""

    times: list[int] = dataclasses.field(default_factory=list)
    rank: list[int] = dataclasses.field(default_factory=list)
    size: tuple[int, int] = (0, 0)

    def sort(self) -> None:
        order = sorted(range(len(self.times)), key=lambda i: self.times[i])
        self.rank = [0] * len(order)
        for place, i in enumerate(order):
            self.rank[i] = place
        self.times = [self.times[i] for i in order]


_SOF = {0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF}


def jpeg_size(data: bytes) -> tuple[int, int] | None:
    """(width, height) from a JPEG's frame header, or None when `data` does not start as a JPEG with one."""
    if data[:2] != b"\xff\xd8":
        return None
    at = 2
    while at + 4 <= len(data) and data[at] == 0xFF:
        marker, length = data[at + 1], int.from_bytes(data[at + 2 : at + 4], "big")
        if marker in _SOF and at + 9 <= len(data):
            return int.from_bytes(data[at + 7 : at + 9], "big"), int.from_bytes(data[at + 5 : at + 7], "big")
        if marker == 0xDA or length < 2:  # the scan began without a frame header
            return None
        at += 2 + length
    return None


def _add_frame(frames: dict[str, CameraFrames], camera: str, t_ns: int, data: bytes) -> None:
    size = jpeg_size(data)
    if size is None or 0 in size:
        raise ExportError(f"a frame of camera {camera!r} does not decode as JPEG")
    taken = frames.get(camera)
    if taken is None:
        taken = frames[camera] = CameraFrames(size=size)
    elif size != taken.size:
        first = taken.size
        raise ExportError(f"camera {camera!r} has frames of {first[0]}x{first[1]} and of {size[0]}x{size[1]}")
    taken.times.append(t_ns)


def read_episode(files: EpisodeFiles) -> Recorded:
    """The actions and observations of one episode, and when its frames were taken (not their
    pixels). Raises ExportError when the episode has no readable record or MCAP file, the file's
    read stopped at damage, or a camera's frames are not JPEGs of one size."""
    if files.sidecar is None:
        raise ExportError("no readable sidecar record")
    if files.mcap_path is None:
        raise ExportError("no MCAP file")
    actions: list[tuple[int, dict[str, float], str]] = []
    observations: list[tuple[int, list[float]]] = []
    frames: dict[str, CameraFrames] = {}
    cache: dict[bytes, Any] = {}
    stream = MessageStream(files.mcap_path, None, decode=True)
    for topic, log_time, message in stream:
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
            _add_frame(frames, topic[len(CAMERAS) :], log_time, message.data)
    if stream.error is not None:
        raise ExportError(f"{files.mcap_path.name} cannot be read to its end ({stream.error})")
    # Gate ticks and runtime sends interleave in the file by when the reducer drained them.
    actions.sort(key=lambda a: a[0])
    observations.sort(key=lambda o: o[0])
    for taken in frames.values():
        taken.sort()
    return Recorded(files, files.sidecar, actions, observations, frames, read_camera_rates(files.mcap_path))


def camera_frames(recorded: Recorded) -> Iterator[tuple[str, int, bytes]]:
    """(camera, rank, JPEG bytes) of each recorded frame, in the file's order, read one at a time.
    Raises ExportError when the file no longer holds what `read_episode` found."""
    path = recorded.files.mcap_path
    assert path is not None  # read_episode read it
    seen = dict.fromkeys(recorded.frames, 0)
    stream = MessageStream(path, [CAMERAS + camera for camera in recorded.frames], decode=True)
    for topic, _, message in stream:
        camera = topic[len(CAMERAS) :]
        if message.format != "jpeg":
            continue
        ranks = recorded.frames[camera].rank
        if seen[camera] >= len(ranks):
            raise ExportError(f"{path.name} changed while it was exported")
        yield camera, ranks[seen[camera]], message.data
        seen[camera] += 1
    if stream.error is not None or any(seen[c] != len(f.rank) for c, f in recorded.frames.items()):
        raise ExportError(f"{path.name} changed while it was exported")


def jpeg_decoder() -> VideoCodecContext:
    """A decoder of recorded camera frames. (PyAV's stubs type the context by the codec's name only from
    PyAV 18 on; the check narrows it on older ones.)"""
    import av
    from av.video.codeccontext import VideoCodecContext

    decoder = av.CodecContext.create("mjpeg", "r")
    if not isinstance(decoder, VideoCodecContext):
        raise ExportError("this PyAV has no JPEG decoder")
    return decoder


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


def row_count(recorded: Recorded, fps: int) -> int:
    """The rows of `recorded` on a grid of `fps` a second: from its first commanded action to its last."""
    return int((recorded.actions[-1][0] - recorded.actions[0][0]) // (NS_PER_S / fps)) + 1


def resample(recorded: Recorded, fps: int, dimensions: list[str], state_width: int | None) -> Rows:
    """`recorded` on a grid of `fps` rows a second, the action laid out by
    `dimensions` and the state `state_width` wide (None: no state)."""
    if not recorded.actions:
        raise ExportError("no recorded action commanded anything")
    first, last = recorded.actions[0][0], recorded.actions[-1][0]
    step = NS_PER_S / fps
    n = row_count(recorded, fps)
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
        frames[camera] = np.array([_latest(taken.times, int(t)) for t in t_ns], np.int64)
    return Rows(t_ns, action, state, provenance, intervention, frames)


def outcome_name(record: Sidecar) -> str:
    """"success", "failure", "abort", "aborted_retake", or "unspecified" for an episode closed without one."""
    return strip_prefix(record.outcome, "TERMINAL_OUTCOME_").lower()
