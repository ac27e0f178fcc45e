"""What a recording directory adds up to: outcomes, durations, retakes,
interventions and the episodes carrying permanent flags.

Success rates come in two forms, because a retake is neither a success nor
a failure of the policy: counting retakes, successes over every episode that
reached an outcome; excluding them, successes over those episodes less the
ones ended ABORTED_RETAKE. Episodes without an outcome (finalised by force,
or never finalised) are in neither denominator.
"""

from __future__ import annotations

import dataclasses
from collections import Counter
from typing import Any

from ostrel.recording.directory import EpisodeFiles, Recording
from ostrel.recording.sidecar import ABORTED_RETAKE, SUCCESS, UNSPECIFIED, strip_prefix

NS_PER_S = 1e9


@dataclasses.dataclass
class EpisodeSummary:
    episode_id: str
    outcome: str  # short name ("SUCCESS", "ABORTED_RETAKE", ...); "?" without a record or manifest line
    duration_s: float | None  # None while the record's bounds are open
    interventions: int
    intervention_s: float
    born_claimed: bool
    retake_parent: str
    reset_unverified: bool
    post_reset_failed: bool
    has_record: bool  # a readable sidecar
    mcap_complete: bool | None  # None without an MCAP file
    frames: dict[str, tuple[int, int]] = dataclasses.field(default_factory=dict)  # camera -> (recorded, dropped)

    @property
    def flags(self) -> list[str]:
        flags = []
        if self.born_claimed:
            flags.append(f"retake of {self.retake_parent}" if self.retake_parent else "born claimed")
        if self.reset_unverified:
            flags.append("reset_unverified")
        if self.post_reset_failed:
            flags.append("post_reset_failed")
        if not self.has_record:
            flags.append("no readable record")
        flags.extend(f"{dropped} {camera} frames dropped" for camera, (_, dropped) in sorted(self.frames.items())
                     if dropped)
        if self.mcap_complete is False:
            flags.append("MCAP incomplete")
        elif self.mcap_complete is None:
            flags.append("no MCAP")
        return flags


def _rate(numerator: int, denominator: int) -> float | None:
    return numerator / denominator if denominator else None


@dataclasses.dataclass
class Summary:
    directory: str
    episodes: list[EpisodeSummary]
    outcomes: dict[str, int]  # short outcome name -> episodes
    successes: int
    finished: int  # episodes with an outcome, retakes included
    retakes: int  # episodes ended ABORTED_RETAKE
    unfinished: int  # episodes without an outcome
    interventions: int
    intervened_episodes: int
    intervention_s: float
    frames: dict[str, tuple[int, int]]  # camera -> (recorded, dropped), over every episode
    reset_unverified: list[str]
    post_reset_failed: list[str]
    problems: list[str]
    notes: list[str]

    @property
    def success_rate_with_retakes(self) -> float | None:
        return _rate(self.successes, self.finished)

    @property
    def success_rate_without_retakes(self) -> float | None:
        return _rate(self.successes, self.finished - self.retakes)

    def to_json(self) -> dict[str, Any]:
        doc = dataclasses.asdict(self)
        doc["success_rate_with_retakes"] = self.success_rate_with_retakes
        doc["success_rate_without_retakes"] = self.success_rate_without_retakes
        for episode, summary in zip(doc["episodes"], self.episodes):
            episode["flags"] = summary.flags
        return doc


def _episode_summary(files: EpisodeFiles) -> EpisodeSummary:
    record = files.sidecar
    outcome = record.outcome if record else files.manifest_outcome
    duration_s = interventions = intervention_s = None
    if record is not None:
        start, end = record.bounds.start_ns, record.bounds.end_ns
        duration_s = (end - start) / NS_PER_S if end else None
        # A span still open at close lasted, as far as the record knows,
        # until the episode's end.
        intervention_ns = sum(i.span.end_or(end or i.span.start_ns) - i.span.start_ns for i in record.interventions)
        interventions, intervention_s = len(record.interventions), intervention_ns / NS_PER_S
    return EpisodeSummary(
        episode_id=files.episode_id,
        outcome=strip_prefix(outcome, "TERMINAL_OUTCOME_") if outcome else "?",
        duration_s=duration_s,
        interventions=interventions or 0,
        intervention_s=intervention_s or 0.0,
        born_claimed=bool(record and record.born_claimed),
        retake_parent=record.retake_parent if record else "",
        reset_unverified=bool(record and record.reset_unverified),
        post_reset_failed=bool(record and record.post_reset_failed),
        has_record=record is not None,
        mcap_complete=files.mcap.complete if files.mcap else None,
        frames=dict(files.mcap.frames) if files.mcap else {},
    )


def summarize(recording: Recording) -> Summary:
    episodes = [_episode_summary(e) for e in recording.episodes]
    frames: dict[str, tuple[int, int]] = {}
    for e in episodes:
        for camera, (recorded, dropped) in e.frames.items():
            total = frames.get(camera, (0, 0))
            frames[camera] = (total[0] + recorded, total[1] + dropped)
    known = [e for e in episodes if e.outcome != "?"]
    outcomes = Counter(e.outcome for e in known)
    unspecified = strip_prefix(UNSPECIFIED, "TERMINAL_OUTCOME_")
    finished = sum(n for o, n in outcomes.items() if o != unspecified)
    return Summary(
        directory=str(recording.directory),
        episodes=episodes,
        outcomes=dict(outcomes),
        successes=outcomes.get(strip_prefix(SUCCESS, "TERMINAL_OUTCOME_"), 0),
        finished=finished,
        retakes=outcomes.get(strip_prefix(ABORTED_RETAKE, "TERMINAL_OUTCOME_"), 0),
        unfinished=len(episodes) - finished,
        interventions=sum(e.interventions for e in episodes),
        intervened_episodes=sum(e.interventions > 0 for e in episodes),
        intervention_s=sum(e.intervention_s for e in episodes),
        frames=dict(sorted(frames.items())),
        reset_unverified=[e.episode_id for e in episodes if e.reset_unverified],
        post_reset_failed=[e.episode_id for e in episodes if e.post_reset_failed],
        problems=[str(p) for p in recording.problems],
        notes=list(recording.notes),
    )


def _percent(rate: float | None, numerator: int, denominator: int) -> str:
    return "n/a (0/0)" if rate is None else f"{100 * rate:.1f}% ({numerator}/{denominator})"


def _seconds(value: float | None) -> str:
    return "open" if value is None else f"{value:.3f}"


def format_text(summary: Summary) -> str:
    rows = [("episode", "outcome", "duration s", "interventions", "intervened s", "flags")]
    for e in summary.episodes:
        rows.append(
            (
                e.episode_id,
                e.outcome,
                _seconds(e.duration_s) if e.has_record else "?",
                str(e.interventions),
                f"{e.intervention_s:.3f}",
                ", ".join(e.flags),
            )
        )
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]) - 1)]
    count = len(summary.episodes)
    lines = [f"Recording {summary.directory}: {count} episode{'' if count == 1 else 's'}", ""]
    for row in rows:
        lines.append(("  ".join(cell.ljust(w) for cell, w in zip(row, widths)) + "  " + row[-1]).rstrip())
    lines.append("")
    outcome_text = ", ".join(f"{name} {n}" for name, n in sorted(summary.outcomes.items())) or "none"
    lines.append(f"Outcomes: {outcome_text}")
    without = summary.finished - summary.retakes
    lines.append(
        "Success rate: "
        f"{_percent(summary.success_rate_without_retakes, summary.successes, without)} excluding retakes, "
        f"{_percent(summary.success_rate_with_retakes, summary.successes, summary.finished)} counting retakes"
    )
    durations = [e.duration_s for e in summary.episodes if e.duration_s is not None]
    if durations:
        lines.append(
            f"Duration: {sum(durations):.3f} s in all, {sum(durations) / len(durations):.3f} s on average "
            f"over {len(durations)} closed records"
        )
    lines.append(f"Retakes: {summary.retakes}; episodes without an outcome: {summary.unfinished}")
    lines.append(
        f"Interventions: {summary.interventions} in {summary.intervened_episodes} episodes, "
        f"{summary.intervention_s:.3f} s in all"
    )
    if summary.frames:
        lines.append("Camera frames: " + "; ".join(
            f"{camera} {recorded} recorded, {dropped} dropped" for camera, (recorded, dropped) in summary.frames.items()))
    lines.append(f"reset_unverified: {', '.join(summary.reset_unverified) or 'none'}")
    lines.append(f"post_reset_failed: {', '.join(summary.post_reset_failed) or 'none'}")
    lines.append("")
    if summary.problems:
        lines.append(f"Problems ({len(summary.problems)}):")
        lines.extend(f"  {p}" for p in summary.problems)
    else:
        lines.append("Problems: none")
    lines.extend(f"Note: {n}" for n in summary.notes)
    return "\n".join(lines) + "\n"
