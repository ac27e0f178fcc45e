"""One episode's timeline: what happened when, on the episode's own time axis
(seconds from its start), and its picture.

`build_timeline` gathers the lanes from the sidecar record (episode states,
gate modes, provenance and intervention spans with their phases, faults and
tripwires) and the dispatched actions and a few recorded camera frames from
the MCAP file; `plot_timeline` draws them with matplotlib's Agg backend
into an image file. matplotlib is imported only by `plot_timeline`.
"""

from __future__ import annotations

import dataclasses
from typing import Any

from ostrel.recording.actions import action_values, chunk_provenance, dimension_labels
from ostrel.recording.directory import EpisodeFiles
from ostrel.recording.mcapfile import ACTIONS, CAMERAS, EVENTS, MissingDependency, read_messages, read_robot
from ostrel.recording.provenance import disagreements
from ostrel.recording.sidecar import Event, Provenance, Sidecar, events_from_json, strip_prefix

NS_PER_S = 1e9
THUMBNAILS = 64  # frames kept per camera, evenly spread; the picture shows as many as fit


@dataclasses.dataclass(frozen=True)
class Band:
    """A labelled interval of one lane, in seconds from the episode start.
    `open` marks a span the record left open; it is drawn to the end."""

    label: str
    start_s: float
    end_s: float
    open: bool = False
    key: str = ""  # what colours it: the state, mode, phase or provenance kind


@dataclasses.dataclass(frozen=True)
class Marker:
    t_s: float
    kind: str  # "fault", "tripwire", "dual write" or "reset check" (a failed verification)
    label: str


@dataclasses.dataclass
class ActionSeries:
    """Dispatched action values: one sample per action, its time, its
    values by dimension name, and the provenance it was written with.
    `gaps_s` are the times of recorded actions that dispatched no values
    (holds and no-ops): the robot was not commanded there. `labels` names
    dimensions by the robot's declaration ("j1", "left/j1") where the
    recording carries it."""

    t_s: list[float] = dataclasses.field(default_factory=list)
    values: list[dict[str, float]] = dataclasses.field(default_factory=list)
    provenance: list[Provenance] = dataclasses.field(default_factory=list)
    gaps_s: list[float] = dataclasses.field(default_factory=list)
    labels: dict[str, str] = dataclasses.field(default_factory=dict)

    def label(self, dimension: str) -> str:
        return self.labels.get(dimension, dimension)

    @property
    def dimensions(self) -> list[str]:
        names: dict[str, None] = {}
        for sample in self.values:
            names.update(dict.fromkeys(sample))
        return list(names)


@dataclasses.dataclass(frozen=True)
class Thumbnail:
    """One recorded camera frame: its time and its JPEG bytes."""

    camera: str
    t_s: float
    jpeg: bytes


@dataclasses.dataclass
class Timeline:
    episode_id: str
    title: str
    end_s: float
    states: list[Band]
    gate_modes: list[Band]
    provenance: list[Band]
    interventions: list[Band]
    phases: list[Band]
    markers: list[Marker]
    actions: ActionSeries
    notes: list[str]
    thumbnails: dict[str, list[Thumbnail]] = dataclasses.field(default_factory=dict)  # by camera


# -- lanes -------------------------------------------------------------------


def _enum_short(value: Any, prefix: str) -> str:
    return strip_prefix(str(value), prefix) if value is not None else strip_prefix("UNSPECIFIED", prefix)


def _successive(changes: list[tuple[float, str]], end_s: float) -> list[Band]:
    """Bands from (time, new value) changes; each lasts until the next."""
    bands = []
    for i, (t, value) in enumerate(changes):
        until = changes[i + 1][0] if i + 1 < len(changes) else end_s
        bands.append(Band(value, t, max(until, t), key=value))
    return bands


def _marker(event: Event, t_s: float) -> Marker | None:
    body = event.body
    if event.arm == "fault":
        kind = _enum_short(body.get("kind", "FAULT_KIND_UNSPECIFIED"), "FAULT_KIND_")
        source = body.get("source", "")
        return Marker(t_s, "fault", f"{kind} ({source})" if source else kind)
    if event.arm == "tripwire":
        verb = _enum_short(body.get("requestedVerb", "VERB_UNSPECIFIED"), "VERB_")
        return Marker(t_s, "tripwire", f"{body.get('name', '')} \u2192 {verb.lower()}")
    if event.arm == "dualWrite":
        return Marker(t_s, "dual write", "dual write")
    if event.arm == "resetVerification" and not body.get("verified", False):
        return Marker(t_s, "reset check", "reset unverified" if body.get("invalidatedAsync") else "reset not verified")
    return None


@dataclasses.dataclass
class _Messages:
    """What the timeline takes from the MCAP file: dispatched action chunks and camera frames, as
    (topic, log time, message), and the events when there is no record."""

    chunks: list[tuple[str, int, Any]]
    images: list[tuple[str, int, Any]]
    events: list[Event] | None


def _read_mcap(files: EpisodeFiles, with_actions: bool, notes: list[str]) -> _Messages:
    record, path = files.sidecar, files.mcap_path
    assert path is not None
    camera_topics = [CAMERAS + c for c in files.mcap.cameras] if with_actions and files.mcap else []
    topics = ([ACTIONS] if with_actions else []) + ([] if record else [EVENTS]) + camera_topics
    try:
        messages, error = read_messages(path, topics)
    except MissingDependency as e:
        messages, error = [], None
        notes.append(f"actions not shown: {e}")
    if error is not None:
        notes.append(f"{path.name}: read stopped early ({error})")
    events = None
    if record is None:
        from google.protobuf import json_format

        events = events_from_json([json_format.MessageToDict(p) for t, _, p in messages if t == EVENTS])
    return _Messages(
        chunks=[m for m in messages if m[0] == ACTIONS],
        images=[m for m in messages if m[0].startswith(CAMERAS)],
        events=events,
    )


def _read(files: EpisodeFiles, with_actions: bool, notes: list[str]) -> _Messages:
    """The episode's messages and events: the record's events, else the MCAP file's."""
    record = files.sidecar
    read = _Messages([], [], None)
    if files.mcap_path is not None and (with_actions or record is None):
        read = _read_mcap(files, with_actions, notes)
    elif with_actions:
        notes.append("no MCAP file: actions not shown")
    if record is None:
        notes.append("no readable sidecar record: span lanes not shown")
    if read.events is None:
        read.events = record.events if record else []
    return read


@dataclasses.dataclass(frozen=True)
class _Clock:
    """The episode's time axis: its start and end on the session timeline."""

    t0_ns: int
    end_ns: int

    def s(self, t_ns: int) -> float:
        return (t_ns - self.t0_ns) / NS_PER_S


def _clock(record: Sidecar | None, events: list[Event], chunks: list[tuple[str, int, Any]]) -> _Clock:
    """The record's bounds; without a record, or for the end of one left open, the first and last
    event or action."""
    action_times = [proto.t_emitted_ns for _, _, proto in chunks]
    if record is not None:
        t0_ns = record.bounds.start_ns
    else:
        t0_ns = min([e.t_ns for e in events] + action_times, default=0)
    last_ns = max([e.t_ns for e in events] + action_times, default=t0_ns)
    end_ns = record.bounds.end_ns if record and record.bounds.end_ns else last_ns
    return _Clock(t0_ns, end_ns)


def _mode_lanes(events: list[Event], clock: _Clock) -> tuple[list[Band], list[Band]]:
    """The episode states and the gate modes, from the events that change them."""
    s, end_s = clock.s, clock.s(clock.end_ns)
    state_changes = [
        (s(e.t_ns), _enum_short(e.body.get("to"), "EPISODE_STATE_")) for e in events if e.arm == "state"
    ]
    gate_events = [e for e in events if e.arm == "gate"]
    gate_changes = [(s(e.t_ns), _enum_short(e.body.get("to"), "GATE_MODE_")) for e in gate_events]
    if gate_events:
        # The mode before the first change held from the start.
        gate_changes.insert(0, (0.0, _enum_short(gate_events[0].body.get("from"), "GATE_MODE_")))
    return _successive(state_changes, end_s), _successive(gate_changes, end_s)


def _span_lanes(record: Sidecar | None, clock: _Clock) -> tuple[list[Band], list[Band], list[Band]]:
    """The record's provenance, intervention and phase spans; none without a record."""
    provenance: list[Band] = []
    interventions: list[Band] = []
    phases: list[Band] = []
    if record is None:
        return provenance, interventions, phases
    s, end_ns = clock.s, clock.end_ns
    for p in record.provenance:
        provenance.append(
            Band(p.provenance.label, s(p.span.start_ns), s(p.span.end_or(end_ns)), p.span.open, p.provenance.kind)
        )
    for i in record.interventions:
        interventions.append(Band(i.claim_id, s(i.span.start_ns), s(i.span.end_or(end_ns)), i.span.open))
        phases.extend(
            Band(ph.phase, s(ph.span.start_ns), s(ph.span.end_or(end_ns)), ph.span.open, ph.phase) for ph in i.phases
        )
    return provenance, interventions, phases


def _action_series(files: EpisodeFiles, chunks: list[tuple[str, int, Any]], clock: _Clock) -> ActionSeries:
    series = ActionSeries()
    cache: dict[bytes, Provenance] = {}
    for _, _, chunk in chunks:
        tag = chunk_provenance(chunk.provenance, cache)
        for action in chunk.actions:
            values = action_values(action)
            t = clock.s(chunk.t_emitted_ns + action.t_offset_ns)
            if values:
                series.t_s.append(t)
                series.values.append(values)
                series.provenance.append(tag)
            else:
                series.gaps_s.append(t)
    if series.t_s and files.mcap_path is not None:
        series.labels = dimension_labels(series.dimensions, read_robot(files.mcap_path))
    return series


def _thumbnails(images: list[tuple[str, int, Any]], clock: _Clock) -> dict[str, list[Thumbnail]]:
    """At most THUMBNAILS frames per camera, evenly spread."""
    thumbnails: dict[str, list[Thumbnail]] = {}
    for topic, log_time, image in images:
        camera = topic[len(CAMERAS) :]
        thumbnails.setdefault(camera, []).append(Thumbnail(camera, clock.s(log_time), image.data))
    for camera, taken in thumbnails.items():
        step = max(1, -(-len(taken) // THUMBNAILS))  # ceiling: at most THUMBNAILS
        thumbnails[camera] = taken[::step]
    return thumbnails


def _title(files: EpisodeFiles, end_s: float) -> str:
    record = files.sidecar
    outcome = strip_prefix(record.outcome, "TERMINAL_OUTCOME_") if record else "no record"
    title = f"{files.episode_id} \u2014 {outcome.lower().replace('_', ' ')}, {end_s:.3f} s"
    if record and record.task:
        title += f", task {record.task}"
    if record and record.born_claimed:
        title += f"\nretake of {record.retake_parent}" if record.retake_parent else "\nborn claimed"
    flags = [f for f in ("reset_unverified", "post_reset_failed") if record and getattr(record, f)]
    if flags:
        title += ("; " if "\n" in title else "\n") + ", ".join(flags)
    return title


def build_timeline(files: EpisodeFiles, *, with_actions: bool = True) -> Timeline:
    """The episode's lanes from its record and, when `with_actions`, its
    dispatched actions from the MCAP file. An episode without a readable
    record falls back on the MCAP file's events (no span lanes then)."""
    notes: list[str] = []
    read = _read(files, with_actions, notes)
    events = read.events or []
    clock = _clock(files.sidecar, events, read.chunks)
    end_s = clock.s(clock.end_ns)
    states, gate_modes = _mode_lanes(events, clock)
    provenance, interventions, phases = _span_lanes(files.sidecar, clock)
    thumbnails = _thumbnails(read.images, clock)
    for camera, (_, dropped) in sorted((files.mcap.frames if files.mcap else {}).items()):
        if dropped:
            notes.append(f"camera {camera}: {dropped} frames dropped while recording")
    timeline = Timeline(
        episode_id=files.episode_id,
        title=_title(files, end_s),
        end_s=end_s,
        states=states,
        gate_modes=gate_modes,
        provenance=provenance,
        interventions=interventions,
        phases=phases,
        markers=[m for e in events if (m := _marker(e, clock.s(e.t_ns))) is not None],
        actions=_action_series(files, read.chunks, clock),
        notes=notes,
        thumbnails=thumbnails,
    )
    wrong = provenance_disagreements(timeline)
    if wrong:
        notes.append(f"{len(wrong)} actions were recorded with a provenance other than the record's span at their time")
    return timeline


def provenance_disagreements(timeline: Timeline) -> list[tuple[float, str, str]]:
    """Actions whose recorded provenance differs from the record's span at
    their time, as (time, recorded, span label). Both are written at gate
    time, so any difference means one of the files is wrong."""
    return disagreements(
        [(b.start_s, b.end_s, b.label) for b in timeline.provenance],
        [(t, tag.label) for t, tag in zip(timeline.actions.t_s, timeline.actions.provenance)],
    )
