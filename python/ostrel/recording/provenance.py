"""Recorded actions against the record's provenance spans. Both are written
at gate time, so an action whose provenance differs from the span at its
time means one of the files is wrong."""

from __future__ import annotations

import pathlib
from collections.abc import Iterable
from typing import Any

from ostrel.recording.actions import action_values, chunk_provenance
from ostrel.recording.mcapfile import ACTIONS, read_messages
from ostrel.recording.sidecar import Provenance, Sidecar

NS_PER_S = 1e9


def disagreements(
    spans: Iterable[tuple[float, float, str]], actions: Iterable[tuple[float, str]]
) -> list[tuple[float, str, str]]:
    """Of `actions` as (time, provenance label), those whose label differs from
    the span covering their time, as (time, recorded, span label). `spans`
    are (start, end, label), half-open; the last to start also covers its end."""
    ordered = sorted(spans, key=lambda span: span[0])
    last = len(ordered) - 1
    out = []
    for t, label in actions:
        covering = [span for i, span in enumerate(ordered) if span[0] <= t < span[1] or (i == last and t == span[1])]
        if covering and covering[-1][2] != label:
            out.append((t, label, covering[-1][2]))
    return out


def recorded_disagreements(record: Sidecar, mcap_path: pathlib.Path) -> list[tuple[float, str, str]]:
    """`disagreements` of the actions in `mcap_path` (up to any damage) with
    `record`'s spans, times in seconds from the record's start; a span still
    open ends at the record's end, else at its last event or action."""
    chunks = [chunk for _, _, chunk in read_messages(mcap_path, [ACTIONS])[0]]
    t0_ns = record.bounds.start_ns
    last_ns = max([e.t_ns for e in record.events] + [c.t_emitted_ns for c in chunks], default=t0_ns)
    end_ns = record.bounds.end_ns or last_ns

    def s(t_ns: int) -> float:
        return (t_ns - t0_ns) / NS_PER_S

    spans = [(s(p.span.start_ns), s(p.span.end_or(end_ns)), p.provenance.label) for p in record.provenance]
    return disagreements(spans, _labelled_actions(chunks, s))


def _labelled_actions(chunks: list[Any], s: Any) -> list[tuple[float, str]]:
    """(time, provenance label) of each action that commanded something."""
    cache: dict[bytes, Provenance] = {}
    return [
        (s(chunk.t_emitted_ns + action.t_offset_ns), chunk_provenance(chunk.provenance, cache).label)
        for chunk in chunks
        for action in chunk.actions
        if action_values(action)
    ]
