"""One episode's record (its sidecar, proto3 JSON) read into typed objects;
a document without the record's shape raises `RecordError`."""

from __future__ import annotations

import dataclasses
from collections.abc import Iterator
from typing import Any

UNSPECIFIED = "TERMINAL_OUTCOME_UNSPECIFIED"
SUCCESS = "TERMINAL_OUTCOME_SUCCESS"
ABORTED_RETAKE = "TERMINAL_OUTCOME_ABORTED_RETAKE"


class RecordError(ValueError):
    """A sidecar whose JSON parses but does not have the record's shape."""


# -- typed reads of proto3 JSON -------------------------------------------


def _int64(value: Any, where: str) -> int:
    # proto3 JSON writes 64-bit integers as decimal strings; numbers are
    # accepted too, as the mapping allows on input.
    if isinstance(value, bool):
        raise RecordError(f"{where} is not an integer")
    if isinstance(value, int):
        return value
    if isinstance(value, str):
        try:
            return int(value, 10)
        except ValueError:
            pass
    raise RecordError(f"{where} is not an integer")


def _field(obj: dict[str, Any], key: str, kind: type, default: Any, where: str) -> Any:
    value = obj.get(key, default)
    if not isinstance(value, kind) or (kind is not bool and isinstance(value, bool)):
        raise RecordError(f"{where}.{key} is not {kind.__name__}")
    return value


def _span(obj: dict[str, Any], key: str, where: str) -> tuple[int, int] | None:
    span = obj.get(key)
    if span is None:
        return None
    if not isinstance(span, dict):
        raise RecordError(f"{where}.{key} is not an object")
    return (
        _int64(span.get("tStartNs", 0), f"{where}.{key}.tStartNs"),
        _int64(span.get("tEndNs", 0), f"{where}.{key}.tEndNs"),
    )


def _objects(obj: dict[str, Any], key: str, where: str) -> Iterator[tuple[str, dict[str, Any]]]:
    items = obj.get(key, [])
    if not isinstance(items, list):
        raise RecordError(f"{where}.{key} is not an array")
    for i, item in enumerate(items):
        if not isinstance(item, dict):
            raise RecordError(f"{where}.{key}[{i}] is not an object")
        yield f"{where}.{key}[{i}]", item


def _enum(obj: dict[str, Any], key: str, default: str, where: str) -> str:
    # A value without a name is written as a number.
    value = obj.get(key, default)
    if isinstance(value, bool) or not isinstance(value, (str, int)):
        raise RecordError(f"{where}.{key} is not an enum value")
    return str(value)


# -- the record --------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Span:
    """[start, end) on the session timeline; end 0 means it was still open
    when the record was written."""

    start_ns: int
    end_ns: int

    @property
    def open(self) -> bool:
        return self.end_ns == 0

    def end_or(self, fallback_ns: int) -> int:
        return fallback_ns if self.open else self.end_ns


@dataclasses.dataclass(frozen=True)
class PhaseSpan:
    phase: str  # "ENGAGE", "SETTLE", "RELEASE", "RETAKE"
    span: Span


@dataclasses.dataclass(frozen=True)
class Intervention:
    claim_id: str
    span: Span
    phases: tuple[PhaseSpan, ...]


@dataclasses.dataclass(frozen=True)
class Provenance:
    """Who was writing: the short kind ("POLICY", "TELEOP", "AGENT",
    "CUSTOM"), the custom source name, the actor id, and the bypass bit."""

    kind: str
    custom_name: str = ""
    actor: str = ""
    bypass_approval: bool = False

    @property
    def label(self) -> str:
        name = self.custom_name if self.kind == "CUSTOM" and self.custom_name else self.kind.lower()
        return f"{name} ({self.actor})" if self.actor else name


@dataclasses.dataclass(frozen=True)
class ProvenanceSpan:
    provenance: Provenance
    span: Span


@dataclasses.dataclass(frozen=True)
class Event:
    """One `EpisodeEvent` as its proto3 JSON object: `arm` names the member
    of the event oneof (JSON name, e.g. "state", "dualWrite") and `body` is
    that member's object."""

    t_ns: int
    arm: str
    body: dict[str, Any]


def strip_prefix(name: str, prefix: str) -> str:
    return name[len(prefix) :] if name.startswith(prefix) else name


def _provenance(tag: dict[str, Any], where: str) -> Provenance:
    actor = _field(tag, "actor", dict, {}, where)
    return Provenance(
        kind=strip_prefix(_enum(tag, "kind", "PROVENANCE_KIND_UNSPECIFIED", where), "PROVENANCE_KIND_"),
        custom_name=_field(tag, "customName", str, "", where),
        actor=_field(actor, "id", str, "", f"{where}.actor"),
        bypass_approval=_field(tag, "bypassApproval", bool, False, where),
    )


@dataclasses.dataclass
class Sidecar:
    """The parts of one episode's record that the inspector reads."""

    episode_id: str
    task: str
    outcome: str  # full enum name, "TERMINAL_OUTCOME_..."
    bounds: Span
    t_start_unix_ns: int
    born_claimed: bool
    retake_parent: str
    reset_unverified: bool
    post_reset_failed: bool
    interventions: list[Intervention]
    provenance: list[ProvenanceSpan]
    events: list[Event]

    @classmethod
    def from_json(cls, doc: Any) -> Sidecar:
        if not isinstance(doc, dict):
            raise RecordError("the document is not a JSON object")
        w = "sidecar"
        episode_id = _field(doc, "episodeId", str, "", w)
        if not episode_id:
            raise RecordError("sidecar has no episodeId")
        bounds = _span(doc, "bounds", w) or (0, 0)
        retake = _field(doc, "retake", dict, {}, w)
        interventions = []
        for iw, item in _objects(doc, "interventions", w):
            phases = tuple(
                PhaseSpan(
                    strip_prefix(_enum(p, "phase", "", pw), "INTERVENTION_PHASE_"),
                    Span(*(_span(p, "span", pw) or (0, 0))),
                )
                for pw, p in _objects(item, "phases", iw)
            )
            interventions.append(
                Intervention(
                    _field(item, "claimId", str, "", iw), Span(*(_span(item, "span", iw) or (0, 0))), phases
                )
            )
        provenance = [
            ProvenanceSpan(
                _provenance(_field(item, "tag", dict, {}, pw), f"{pw}.tag"),
                Span(*(_span(item, "span", pw) or (0, 0))),
            )
            for pw, item in _objects(doc, "provenance", w)
        ]
        events_json = _field(doc, "events", list, [], w)
        return cls(
            episode_id=episode_id,
            task=_field(doc, "task", str, "", w),
            outcome=_enum(doc, "outcome", UNSPECIFIED, w),
            bounds=Span(*bounds),
            t_start_unix_ns=_int64(doc.get("tStartUnixNs", 0), f"{w}.tStartUnixNs"),
            born_claimed=_field(doc, "bornClaimed", bool, False, w),
            retake_parent=_field(retake, "parentEpisodeId", str, "", f"{w}.retake"),
            reset_unverified=_field(doc, "resetUnverified", bool, False, w),
            post_reset_failed=_field(doc, "postResetFailed", bool, False, w),
            interventions=interventions,
            provenance=provenance,
            events=events_from_json(events_json, f"{w}.events"),
        )


def events_from_json(items: list[Any], where: str = "events") -> list[Event]:
    """`EpisodeEvent` objects in proto3 JSON form, as the sidecar keeps them
    and as an MCAP file's events read through the canonical mapping."""
    events = []
    for i, item in enumerate(items):
        ew = f"{where}[{i}]"
        if not isinstance(item, dict):
            raise RecordError(f"{ew} is not an object")
        arms = [k for k in item if k not in ("tNs", "episodeId")]
        if len(arms) > 1:
            raise RecordError(f"{ew} carries {len(arms)} event arms")
        arm = arms[0] if arms else ""
        body = item.get(arm, {}) if arm else {}
        if not isinstance(body, dict):
            raise RecordError(f"{ew}.{arm} is not an object")
        events.append(Event(_int64(item.get("tNs", 0), f"{ew}.tNs"), arm, body))
    return events


