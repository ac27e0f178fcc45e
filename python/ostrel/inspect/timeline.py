"""One episode's timeline: what happened when, on the episode's own time axis
(seconds from its start), and its picture.

`build_timeline` gathers the lanes from the sidecar record (episode states,
gate modes, provenance and intervention spans with their phases, faults and
tripwires) and the dispatched actions from the MCAP file; `plot_timeline`
draws them with matplotlib's Agg backend into an image file. matplotlib is
imported only by `plot_timeline`.
"""

from __future__ import annotations

import dataclasses
import re
from typing import Any

from ostrel.inspect.recording import (
    ACTIONS,
    EVENTS,
    EpisodeFiles,
    Event,
    MissingDependency,
    Provenance,
    events_from_json,
    read_messages,
    read_robot,
    strip_prefix,
)

NS_PER_S = 1e9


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


# -- action values -----------------------------------------------------------

def _numbers(message: Any, prefix: str, out: dict[str, float]) -> None:
    """Every floating-point field of `message`, depth first, by dotted name;
    repeated numbers get an index."""
    from google.protobuf.descriptor import FieldDescriptor as F

    for field in message.DESCRIPTOR.fields:
        name = f"{prefix}.{field.name}" if prefix else field.name
        value = getattr(message, field.name)
        # `label` is gone from newer protobuf releases; `is_repeated` replaced it.
        repeated = field.is_repeated if hasattr(field, "is_repeated") else field.label == F.LABEL_REPEATED
        if field.type == F.TYPE_MESSAGE:
            if repeated or not message.HasField(field.name):
                continue
            _numbers(value, name, out)
        elif field.type in (F.TYPE_DOUBLE, F.TYPE_FLOAT):
            if repeated:
                out.update((f"{prefix}[{i}]", v) for i, v in enumerate(value))
            else:
                out[name] = value


def action_values(action: Any, prefix: str = "") -> dict[str, float]:
    """An `Action`'s numbers by dimension name, e.g. "joint_position[0]",
    "ee_delta.linear.x", "left/joint_position[2]", "gripper"; a noop or
    opaque action has none."""
    out: dict[str, float] = {}
    if action.part:
        prefix = f"{prefix}{action.part}/"
    arm = action.WhichOneof("target")
    if arm == "composite":
        for part in action.composite.parts:
            out.update(action_values(part.action, f"{prefix}{part.name}/"))
    elif arm not in (None, "noop", "opaque"):
        _numbers(getattr(action, arm), prefix + arm, out)
    if action.HasField("gripper"):
        out[prefix + "gripper"] = action.gripper.position
    return out


_INDEXED = re.compile(r"(joint_position|joint_velocity)\[(\d+)\]")


def _space_of(robot: dict[str, Any], part: str) -> dict[str, Any] | None:
    space = robot.get("actionSpace")
    if not isinstance(space, dict) or not part:
        return space if isinstance(space, dict) else None
    for declared in space.get("composite", {}).get("parts", []):
        if isinstance(declared, dict) and declared.get("name") == part and isinstance(declared.get("space"), dict):
            found: dict[str, Any] = declared["space"]
            return found
    return None


def dimension_labels(dimensions: list[str], robot: dict[str, Any] | None) -> dict[str, str]:
    """Declared names for the dimensions of `action_values` that have one: a joint target's
    index becomes the joint's declared name, under its part's name on a composite robot
    ("joint_position[0]" -> "j1", "left/joint_position[2]" -> "left/j3")."""
    labels: dict[str, str] = {}
    if robot is None:
        return labels
    for dimension in dimensions:
        part, _, target = dimension.rpartition("/")
        match = _INDEXED.fullmatch(target)
        space = _space_of(robot, part) if match else None
        if match is None or space is None:
            continue
        arm = "jointPosition" if match.group(1) == "joint_position" else "jointVelocity"
        joints = space.get(arm, {}).get("joints", [])
        index = int(match.group(2))
        name = joints[index].get("name") if index < len(joints) and isinstance(joints[index], dict) else None
        if isinstance(name, str) and name:
            labels[dimension] = f"{part}/{name}" if part else name
    return labels


def _chunk_provenance(tag: Any, cache: dict[bytes, Provenance]) -> Provenance:
    key = tag.SerializeToString(deterministic=True)
    found = cache.get(key)
    if found is None:
        kind = tag.DESCRIPTOR.fields_by_name["kind"].enum_type.values_by_number.get(tag.kind)
        found = Provenance(
            kind=strip_prefix(kind.name if kind else str(tag.kind), "PROVENANCE_KIND_"),
            custom_name=tag.custom_name,
            actor=tag.actor.id,
            bypass_approval=tag.bypass_approval,
        )
        cache[key] = found
    return found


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


def build_timeline(files: EpisodeFiles, *, with_actions: bool = True) -> Timeline:
    """The episode's lanes from its record and, when `with_actions`, its
    dispatched actions from the MCAP file. An episode without a readable
    record falls back on the MCAP file's events (no span lanes then)."""
    record = files.sidecar
    notes: list[str] = []
    events: list[Event] = record.events if record else []
    chunks: list[tuple[str, int, Any]] = []
    if files.mcap_path is not None and (with_actions or record is None):
        topics = ([ACTIONS] if with_actions else []) + ([] if record else [EVENTS])
        try:
            chunks, error = read_messages(files.mcap_path, topics)
        except MissingDependency as e:
            chunks, error = [], None
            notes.append(f"actions not shown: {e}")
        if error is not None:
            notes.append(f"{files.mcap_path.name}: read stopped early ({error})")
        if record is None:
            from google.protobuf import json_format

            events = events_from_json([json_format.MessageToDict(p) for t, _, p in chunks if t == EVENTS])
            chunks = [c for c in chunks if c[0] == ACTIONS]
    elif with_actions:
        notes.append("no MCAP file: actions not shown")
    if record is None:
        notes.append("no readable sidecar record: span lanes not shown")

    action_times = [proto.t_emitted_ns for _, _, proto in chunks]
    if record is not None:
        t0_ns = record.bounds.start_ns
    else:
        t0_ns = min([e.t_ns for e in events] + action_times, default=0)
    last_ns = max([e.t_ns for e in events] + action_times, default=t0_ns)
    end_ns = record.bounds.end_ns if record and record.bounds.end_ns else last_ns

    def s(t_ns: int) -> float:
        return (t_ns - t0_ns) / NS_PER_S

    end_s = s(end_ns)
    state_changes = [
        (s(e.t_ns), _enum_short(e.body.get("to"), "EPISODE_STATE_")) for e in events if e.arm == "state"
    ]
    gate_events = [e for e in events if e.arm == "gate"]
    gate_changes = [(s(e.t_ns), _enum_short(e.body.get("to"), "GATE_MODE_")) for e in gate_events]
    if gate_events:
        # The mode before the first change held from the start.
        gate_changes.insert(0, (0.0, _enum_short(gate_events[0].body.get("from"), "GATE_MODE_")))

    provenance: list[Band] = []
    interventions: list[Band] = []
    phases: list[Band] = []
    if record is not None:
        for p in record.provenance:
            provenance.append(
                Band(p.provenance.label, s(p.span.start_ns), s(p.span.end_or(end_ns)), p.span.open, p.provenance.kind)
            )
        for i in record.interventions:
            interventions.append(Band(i.claim_id, s(i.span.start_ns), s(i.span.end_or(end_ns)), i.span.open))
            phases.extend(
                Band(ph.phase, s(ph.span.start_ns), s(ph.span.end_or(end_ns)), ph.span.open, ph.phase)
                for ph in i.phases
            )

    series = ActionSeries()
    cache: dict[bytes, Provenance] = {}
    for _, _, chunk in chunks:
        tag = _chunk_provenance(chunk.provenance, cache)
        for action in chunk.actions:
            values = action_values(action)
            t = s(chunk.t_emitted_ns + action.t_offset_ns)
            if values:
                series.t_s.append(t)
                series.values.append(values)
                series.provenance.append(tag)
            else:
                series.gaps_s.append(t)
    if series.t_s and files.mcap_path is not None:
        series.labels = dimension_labels(series.dimensions, read_robot(files.mcap_path))

    outcome = strip_prefix(record.outcome, "TERMINAL_OUTCOME_") if record else "no record"
    title = f"{files.episode_id} \u2014 {outcome.lower().replace('_', ' ')}, {end_s:.3f} s"
    if record and record.task:
        title += f", task {record.task}"
    if record and record.born_claimed:
        title += f"\nretake of {record.retake_parent}" if record.retake_parent else "\nborn claimed"
    flags = [f for f in ("reset_unverified", "post_reset_failed") if record and getattr(record, f)]
    if flags:
        title += ("; " if "\n" in title else "\n") + ", ".join(flags)
    timeline = Timeline(
        episode_id=files.episode_id,
        title=title,
        end_s=end_s,
        states=_successive(state_changes, end_s),
        gate_modes=_successive(gate_changes, end_s),
        provenance=provenance,
        interventions=interventions,
        phases=phases,
        markers=[m for e in events if (m := _marker(e, s(e.t_ns))) is not None],
        actions=series,
        notes=notes,
    )
    wrong = provenance_disagreements(timeline)
    if wrong:
        notes.append(f"{len(wrong)} actions were recorded with a provenance other than the record's span at their time")
    return timeline


def provenance_disagreements(timeline: Timeline) -> list[tuple[float, str, str]]:
    """Actions whose recorded provenance differs from the record's span at
    their time, as (time, recorded, span label). Both are written at gate
    time, so any difference means one of the files is wrong."""
    spans = sorted(timeline.provenance, key=lambda b: b.start_s)
    out = []
    for t, tag in zip(timeline.actions.t_s, timeline.actions.provenance):
        # Half-open spans; the last one also covers the episode's end.
        covering = [b for b in spans if b.start_s <= t < b.end_s or (b is spans[-1] and t == b.end_s)]
        if covering and covering[-1].label != tag.label:
            out.append((t, tag.label, covering[-1].label))
    return out
