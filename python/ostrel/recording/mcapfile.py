"""MCAP files: what their summary says, their messages read linearly (up to
the first damage), and the metadata records the recorder writes."""

from __future__ import annotations

import dataclasses
import json
import pathlib
from collections.abc import Iterator
from typing import Any

from ostrel.recording.problem import Problem

EVENTS, ACTIONS, OBSERVATIONS = "/ostrel/events", "/ostrel/actions", "/ostrel/observations"
# Recorded camera frames: one topic per camera, foxglove.CompressedImage messages.
CAMERAS = "/ostrel/cameras/"
# The metadata record naming the robot declaration the episode ran under.
ROBOT_METADATA, ROBOT_ENTRY = "ostrel/robot", "robot_description"
# Per recorded camera, {"recorded": N, "dropped": M}.
CAMERA_FRAMES_METADATA = "ostrel/camera_frames"

MCAP_EXTRA_HINT = "install the inspector's extras: pip install 'ostrel[inspect]'"


class MissingDependency(RuntimeError):
    """An optional package the requested work needs is not installed."""


def mcap_modules() -> tuple[Any, Any, Any]:
    """The `mcap` reader's entry points and the protobuf decoder factory; raises MissingDependency."""
    try:
        from mcap.reader import NonSeekingReader, make_reader
        from mcap_protobuf.decoder import DecoderFactory
    except ImportError as e:
        raise MissingDependency(f"reading MCAP files needs {e.name!r}; {MCAP_EXTRA_HINT}") from e
    return make_reader, NonSeekingReader, DecoderFactory


@dataclasses.dataclass
class McapInfo:
    """What an MCAP file holds: `complete` when its summary section was
    written (the writer finished); `counts` are messages per topic, from the
    summary, or for an incomplete file what a linear read recovered;
    `frames` the recorded and dropped frames per camera, as the file
    counted them (none for an incomplete file)."""

    path: pathlib.Path
    complete: bool
    counts: dict[str, int] | None  # None when the summary carries no statistics
    frames: dict[str, tuple[int, int]] = dataclasses.field(default_factory=dict)

    @property
    def cameras(self) -> list[str]:
        """The cameras with frames in the file."""
        return sorted(t[len(CAMERAS) :] for t in self.counts or {} if t.startswith(CAMERAS))


class MessageStream:
    """The messages of `topics` (None: every topic) in file order as (topic,
    log time, message), up to the end of the file or the first damage. The
    message is the protobuf message when `decode`, else None. Once iterated,
    `error` says what stopped the read (None at a clean end). Each message
    is read as the iteration reaches it: nothing is kept."""

    def __init__(self, path: pathlib.Path, topics: list[str] | None, decode: bool) -> None:
        self.path, self.topics, self.decode = path, topics, decode
        self.error: str | None = None

    def __iter__(self) -> Iterator[tuple[str, int, Any]]:
        _, NonSeekingReader, DecoderFactory = mcap_modules()
        with open(self.path, "rb") as f:
            reader = NonSeekingReader(
                f, validate_crcs=True, decoder_factories=[DecoderFactory()] if self.decode else ()
            )
            try:
                if self.decode:
                    for _, channel, message, proto in reader.iter_decoded_messages(self.topics, log_time_order=False):
                        yield channel.topic, message.log_time, proto
                else:
                    for _, channel, message in reader.iter_messages(self.topics, log_time_order=False):
                        yield channel.topic, message.log_time, None
            except Exception as e:  # noqa: BLE001 -- whatever the parser raises at the damage
                self.error = f"{type(e).__name__}: {e}" if str(e) else type(e).__name__


def _read_linearly(
    path: pathlib.Path, topics: list[str] | None, decode: bool
) -> tuple[list[tuple[str, int, Any]], str | None]:
    """Every message up to the end of the file or the first damage, and the
    error that stopped the read (None at a clean end)."""
    stream = MessageStream(path, topics, decode)
    out = list(stream)
    return out, stream.error


def _counts(messages: list[tuple[str, int, Any]]) -> dict[str, int]:
    counts: dict[str, int] = {}
    for topic, _, _ in messages:
        counts[topic] = counts.get(topic, 0) + 1
    return counts


def examine_mcap(path: pathlib.Path, verify: bool = False) -> tuple[McapInfo, list[Problem]]:
    """Reads the summary section; without one, recovers what a linear read
    can. With `verify`, also reads every chunk with CRC validation."""
    make_reader, _, _ = mcap_modules()
    name = path.name
    try:
        with open(path, "rb") as f:
            summary = make_reader(f).get_summary()
    except Exception:  # noqa: BLE001 -- a cut file fails at the footer in many ways
        summary = None
    if summary is None:
        messages, error = _read_linearly(path, None, decode=False)
        info = McapInfo(path, False, _counts(messages))
        if not messages and error is not None and path.stat().st_size < 8 + 9:
            return info, [Problem(name, "unreadable", f"not an MCAP file ({error})")]
        return info, [
            Problem(
                name,
                "incomplete",
                f"no summary section (the writer did not finish); "
                f"{len(messages)} messages readable before the end of the file",
            )
        ]
    topics = {cid: c.topic for cid, c in summary.channels.items()}
    stats = summary.statistics
    counts = {topics.get(cid, str(cid)): n for cid, n in stats.channel_message_counts.items()} if stats else None
    info = McapInfo(path, True, counts, read_camera_frames(path))
    problems = []
    if verify:
        messages, error = _read_linearly(path, None, decode=False)
        if error is not None:
            problems.append(Problem(name, "unreadable", f"{error} after {len(messages)} messages"))
        elif stats is not None and len(messages) != stats.message_count:
            problems.append(
                Problem(
                    name,
                    "inconsistent",
                    f"{len(messages)} messages in the data section, {stats.message_count} in its statistics",
                )
            )
    return info, problems


def _metadata(path: pathlib.Path, name: str) -> dict[str, str] | None:
    """The entries of the file's metadata record `name`, or None: no such record, or no summary."""
    make_reader, _, _ = mcap_modules()
    try:
        with open(path, "rb") as f:
            for record in make_reader(f).iter_metadata():
                if record.name == name:
                    return dict(record.metadata)
    except Exception:  # noqa: BLE001 -- a damaged file names nothing; its problems are reported elsewhere
        return None
    return None


def read_robot(path: pathlib.Path) -> dict[str, Any] | None:
    """The robot declaration an MCAP file carries (the proto3 JSON of its "ostrel/robot" metadata
    record), or None: a file written before the files carried it, or one without a summary."""
    entries = _metadata(path, ROBOT_METADATA)
    try:
        doc = json.loads(entries.get(ROBOT_ENTRY, "")) if entries is not None else None
    except ValueError:
        return None
    return doc if isinstance(doc, dict) else None


def _camera_frames(path: pathlib.Path) -> dict[str, dict[str, Any]]:
    """The file's "ostrel/camera_frames" record, per camera; an entry that does not read is left out."""
    out: dict[str, dict[str, Any]] = {}
    for camera, text in (_metadata(path, CAMERA_FRAMES_METADATA) or {}).items():
        try:
            entry = json.loads(text)
        except ValueError:
            continue
        if isinstance(entry, dict):
            out[camera] = entry
    return out


def read_camera_frames(path: pathlib.Path) -> dict[str, tuple[int, int]]:
    """(recorded, dropped) per camera, from the file's "ostrel/camera_frames" record; empty when no
    camera was recorded."""
    out: dict[str, tuple[int, int]] = {}
    for camera, entry in _camera_frames(path).items():
        try:
            out[camera] = (int(entry["recorded"]), int(entry["dropped"]))
        except (KeyError, TypeError, ValueError):
            continue  # a count that does not read is no count
    return out


def read_camera_rates(path: pathlib.Path) -> dict[str, float]:
    """The rate each camera was recorded at, as the file states it (files written before it did, or
    a camera switched off before the episode closed, state none)."""
    return {
        camera: float(entry["fps"])
        for camera, entry in _camera_frames(path).items()
        if isinstance(entry.get("fps"), (int, float)) and entry["fps"] > 0
    }


def read_messages(path: pathlib.Path, topics: list[str] | None) -> tuple[list[tuple[str, int, Any]], str | None]:
    """Decoded messages of `topics` (None: every topic) in file order as (topic, log time,
    protobuf message), up to the end of the file or the first damage, and
    the error that stopped the read (None at a clean end). Messages are
    decoded with the schema the file carries."""
    return _read_linearly(path, topics, decode=True)
