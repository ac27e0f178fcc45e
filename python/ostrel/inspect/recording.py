"""Loading a recording directory: the manifest, the sidecar records and the
MCAP files, with everything that is incomplete, unreadable or inconsistent
collected as a `Problem` instead of raised.

A recording directory holds "manifest.jsonl" (one JSON line per finalised
episode), and per episode "<id>.sidecar.json" (the record, proto3 JSON) and
"<id>.mcap" (events, actions and observations). Sidecars are plain JSON and
need nothing beyond the standard library; MCAP files are read with the
optional `mcap` and `mcap-protobuf-support` packages, imported only when a
file is opened, so that `import ostrel.inspect` works without them.

Nothing here writes to the directory.
"""

from __future__ import annotations

import dataclasses
import json
import pathlib
from collections.abc import Callable, Iterator
from typing import Any

MANIFEST = "manifest.jsonl"
SIDECAR_SUFFIX = ".sidecar.json"
SIDECAR_TMP_SUFFIX = ".sidecar.json.tmp"
MCAP_SUFFIX = ".mcap"

EVENTS, ACTIONS, OBSERVATIONS = "/ostrel/events", "/ostrel/actions", "/ostrel/observations"
# The metadata record naming the robot declaration the episode ran under.
ROBOT_METADATA, ROBOT_ENTRY = "ostrel/robot", "robot_description"

UNSPECIFIED = "TERMINAL_OUTCOME_UNSPECIFIED"
SUCCESS = "TERMINAL_OUTCOME_SUCCESS"
ABORTED_RETAKE = "TERMINAL_OUTCOME_ABORTED_RETAKE"

MCAP_EXTRA_HINT = "install the inspector's extras: pip install 'ostrel[inspect]'"


class MissingDependency(RuntimeError):
    """An optional package the requested work needs is not installed."""


def _mcap_modules() -> tuple[Any, Any, Any]:
    try:
        from mcap.reader import NonSeekingReader, make_reader
        from mcap_protobuf.decoder import DecoderFactory
    except ImportError as e:
        raise MissingDependency(f"reading MCAP files needs {e.name!r}; {MCAP_EXTRA_HINT}") from e
    return make_reader, NonSeekingReader, DecoderFactory


@dataclasses.dataclass(frozen=True)
class Problem:
    """One finding about one file. `kind` is one of "incomplete" (a write
    that did not finish), "unreadable" (content that does not parse),
    "missing" (a file another file names) or "inconsistent" (files that
    disagree)."""

    file: str  # name relative to the recording directory
    kind: str
    detail: str

    def __str__(self) -> str:
        return f"{self.file}: {self.kind}: {self.detail}"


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


# -- MCAP files --------------------------------------------------------------


@dataclasses.dataclass
class McapInfo:
    """What an MCAP file holds: `complete` when its summary section was
    written (the writer finished); `counts` are messages per topic, from the
    summary, or for an incomplete file what a linear read recovered."""

    path: pathlib.Path
    complete: bool
    counts: dict[str, int] | None  # None when the summary carries no statistics


def _read_linearly(
    path: pathlib.Path, topics: list[str] | None, decode: bool
) -> tuple[list[tuple[str, int, Any]], str | None]:
    """Every message up to the end of the file or the first damage, and the
    error that stopped the read (None at a clean end)."""
    _, NonSeekingReader, DecoderFactory = _mcap_modules()
    out = []
    with open(path, "rb") as f:
        reader = NonSeekingReader(
            f, validate_crcs=True, decoder_factories=[DecoderFactory()] if decode else ()
        )
        try:
            if decode:
                for _, channel, message, proto in reader.iter_decoded_messages(topics, log_time_order=False):
                    out.append((channel.topic, message.log_time, proto))
            else:
                for _, channel, message in reader.iter_messages(topics, log_time_order=False):
                    out.append((channel.topic, message.log_time, None))
        except Exception as e:  # noqa: BLE001 -- whatever the parser raises at the damage
            return out, f"{type(e).__name__}: {e}" if str(e) else type(e).__name__
    return out, None


def _counts(messages: list[tuple[str, int, Any]]) -> dict[str, int]:
    counts: dict[str, int] = {}
    for topic, _, _ in messages:
        counts[topic] = counts.get(topic, 0) + 1
    return counts


def examine_mcap(path: pathlib.Path, verify: bool = False) -> tuple[McapInfo, list[Problem]]:
    """Reads the summary section; without one, recovers what a linear read
    can. With `verify`, also reads every chunk with CRC validation."""
    make_reader, _, _ = _mcap_modules()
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
    info = McapInfo(path, True, counts)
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


def read_robot(path: pathlib.Path) -> dict[str, Any] | None:
    """The robot declaration an MCAP file carries (the proto3 JSON of its "ostrel/robot" metadata
    record), or None: a file written before the files carried it, or one without a summary."""
    make_reader, _, _ = _mcap_modules()
    try:
        with open(path, "rb") as f:
            for record in make_reader(f).iter_metadata():
                if record.name == ROBOT_METADATA:
                    doc = json.loads(record.metadata.get(ROBOT_ENTRY, ""))
                    return doc if isinstance(doc, dict) else None
    except Exception:  # noqa: BLE001 -- a damaged file names nothing; its problems are reported elsewhere
        return None
    return None


def read_messages(path: pathlib.Path, topics: list[str]) -> tuple[list[tuple[str, int, Any]], str | None]:
    """Decoded messages of `topics` in file order as (topic, log time,
    protobuf message), up to the end of the file or the first damage, and
    the error that stopped the read (None at a clean end). Messages are
    decoded with the schema the file carries."""
    return _read_linearly(path, topics, decode=True)


# -- the directory -----------------------------------------------------------


@dataclasses.dataclass
class EpisodeFiles:
    """One episode as the directory shows it; any of its files may be
    absent or unreadable (see the recording's problems)."""

    episode_id: str
    sidecar: Sidecar | None = None
    sidecar_path: pathlib.Path | None = None
    mcap: McapInfo | None = None
    manifest_line: int | None = None  # 1-based line of its last manifest entry
    manifest_outcome: str | None = None

    @property
    def mcap_path(self) -> pathlib.Path | None:
        return self.mcap.path if self.mcap else None

    def sort_key(self) -> tuple[bool, int, int, str]:
        start = self.sidecar.t_start_unix_ns if self.sidecar else 0
        return (self.manifest_line is None, self.manifest_line or 0, start, self.episode_id)


@dataclasses.dataclass
class Recording:
    directory: pathlib.Path
    episodes: list[EpisodeFiles]  # in manifest order, then the rest by start time
    problems: list[Problem]
    notes: list[str]  # what could not be examined, and why

    def find(self, episode_id: str) -> EpisodeFiles:
        """The episode with this id, or the only one whose id starts with it."""
        exact = [e for e in self.episodes if e.episode_id == episode_id]
        matches = exact or [e for e in self.episodes if e.episode_id.startswith(episode_id)]
        if len(matches) == 1:
            return matches[0]
        if not matches:
            raise KeyError(f"no episode {episode_id!r} in {self.directory}")
        raise KeyError(f"{episode_id!r} names {len(matches)} episodes in {self.directory}; give more of the id")


def _read_manifest(directory: pathlib.Path, episodes: dict[str, EpisodeFiles], problems: list[Problem]) -> None:
    path = directory / MANIFEST
    try:
        data = path.read_bytes()
    except FileNotFoundError:
        if any(directory.glob("*" + SIDECAR_SUFFIX)) or any(directory.glob("*" + MCAP_SUFFIX)):
            problems.append(Problem(MANIFEST, "missing", "the directory has episode files but no manifest"))
        return
    lines = data.split(b"\n")
    # Each line is written whole and then synced; a crash can leave the last
    # one without its line feed, and it is skipped.
    if lines[-1]:
        problems.append(
            Problem(MANIFEST, "incomplete", f"line {len(lines)} has no line feed (an interrupted append); skipped")
        )
    for number, raw in enumerate(lines[:-1], start=1):
        try:
            entry = json.loads(raw.decode("utf-8"))
            if not isinstance(entry, dict) or not all(isinstance(v, str) for v in entry.values()):
                raise ValueError("not an object of strings")
            episode_id, named = entry["episodeId"], entry["path"]
            if not episode_id:
                raise ValueError("empty episodeId")
        except (ValueError, KeyError) as e:
            detail = f"missing member {e}" if isinstance(e, KeyError) else str(e)
            problems.append(Problem(MANIFEST, "unreadable", f"line {number}: {detail}"))
            continue
        episode = episodes.setdefault(episode_id, EpisodeFiles(episode_id))
        episode.manifest_line = number
        episode.manifest_outcome = entry.get("outcome")
        # The line names the sidecar by the path it was written to, which is
        # elsewhere once the directory has been moved or copied: what counts
        # is the file of that name here.
        if not (directory / (episode_id + SIDECAR_SUFFIX)).exists():
            problems.append(
                Problem(MANIFEST, "missing", f"line {number} names {named}, which is not in the directory")
            )


def _read_sidecar(path: pathlib.Path) -> Sidecar:
    try:
        text = path.read_text(encoding="utf-8")
    except UnicodeDecodeError as e:
        raise RecordError(f"not UTF-8 text ({e.reason} at byte {e.start})") from e
    if not text.strip():
        raise RecordError("empty file")
    try:
        doc = json.loads(text)
    except json.JSONDecodeError as e:
        raise RecordError(f"not valid JSON ({e.msg} at line {e.lineno} column {e.colno})") from e
    return Sidecar.from_json(doc)


def load(
    directory: str | pathlib.Path,
    *,
    verify: bool = False,
    read_mcap: bool = True,
    progress: Callable[[int, int], None] | None = None,
) -> Recording:
    """Everything the directory holds about its episodes. Raises
    `NotADirectoryError` when `directory` is not one; every other finding is
    a problem of the result. `verify` reads each MCAP file whole with CRC
    validation; `read_mcap` False leaves MCAP files unopened (their presence
    is still checked). `progress` is told (files examined, files in all) as
    the MCAP files are examined, which is most of a verification's time."""
    directory = pathlib.Path(directory)
    if not directory.is_dir():
        raise NotADirectoryError(f"{directory} is not a directory")
    episodes: dict[str, EpisodeFiles] = {}
    problems: list[Problem] = []
    notes: list[str] = []
    _read_manifest(directory, episodes, problems)
    has_manifest = (directory / MANIFEST).exists()

    for path in sorted(directory.glob("*" + SIDECAR_SUFFIX)):
        episode_id = path.name[: -len(SIDECAR_SUFFIX)]
        episode = episodes.setdefault(episode_id, EpisodeFiles(episode_id))
        episode.sidecar_path = path
        try:
            episode.sidecar = _read_sidecar(path)
        except (RecordError, OSError) as e:
            problems.append(Problem(path.name, "unreadable", str(e)))
            continue
        if episode.sidecar.episode_id != episode_id:
            problems.append(
                Problem(path.name, "inconsistent", f"the record names episode {episode.sidecar.episode_id!r}")
            )
        if has_manifest and episode.manifest_line is None:
            problems.append(Problem(path.name, "incomplete", "no manifest line names it (an interrupted finalisation)"))
        elif episode.manifest_outcome not in (None, episode.sidecar.outcome):
            problems.append(
                Problem(
                    path.name,
                    "inconsistent",
                    f"outcome {episode.sidecar.outcome} but the manifest says {episode.manifest_outcome}",
                )
            )

    for path in sorted(directory.glob("*" + SIDECAR_TMP_SUFFIX)):
        problems.append(Problem(path.name, "incomplete", "an interrupted sidecar write; ignored"))

    mcap_paths = sorted(directory.glob("*" + MCAP_SUFFIX))
    if mcap_paths and read_mcap:
        try:
            _mcap_modules()
        except MissingDependency as e:
            notes.append(f"MCAP files not examined: {e}")
            read_mcap = False
    # A verification reads each file twice: its chunks, then its actions against the record.
    steps = len(mcap_paths) * (2 if verify else 1) if read_mcap else 0
    done = 0

    def advance() -> None:
        nonlocal done
        if progress is not None and steps:
            progress(done, steps)
        done += 1

    for path in mcap_paths:
        advance()
        episode_id = path.name[: -len(MCAP_SUFFIX)]
        episode = episodes.setdefault(episode_id, EpisodeFiles(episode_id))
        if not read_mcap:
            episode.mcap = McapInfo(path, True, None)
            continue
        try:
            episode.mcap, found = examine_mcap(path, verify)
        except OSError as e:  # a directory of that name, no permission
            episode.mcap = McapInfo(path, False, None)
            found = [Problem(path.name, "unreadable", str(e))]
        problems.extend(found)
        sidecar = episode.sidecar
        counts = episode.mcap.counts
        events = counts.get(EVENTS, 0) if counts is not None else None
        if sidecar is not None and episode.mcap.complete and events not in (None, len(sidecar.events)):
            problems.append(
                Problem(path.name, "inconsistent", f"{events} events, but its sidecar record has {len(sidecar.events)}")
            )

    for episode in episodes.values():
        # A manifest line without its sidecar is reported with the line.
        if episode.sidecar_path is None and episode.manifest_line is None:
            problems.append(
                Problem(episode.episode_id + SIDECAR_SUFFIX, "missing", "no sidecar record (the episode was not finalised)")
            )
        if episode.mcap is None and (episode.sidecar is not None or episode.manifest_line is not None):
            problems.append(Problem(episode.episode_id + MCAP_SUFFIX, "missing", "no MCAP file for this episode"))

    if verify and read_mcap:
        from ostrel.inspect.timeline import build_timeline, provenance_disagreements

        for episode in episodes.values():
            if episode.mcap is not None:
                advance()
            if episode.sidecar is None or episode.mcap is None or not episode.mcap.complete:
                continue
            wrong = provenance_disagreements(build_timeline(episode))
            if wrong:
                t, recorded, spanned = wrong[0]
                problems.append(
                    Problem(
                        episode.mcap.path.name,
                        "inconsistent",
                        f"{len(wrong)} actions carry a provenance other than the record's span at their time "
                        f"(first at {t:.3f} s: {recorded}, the record says {spanned})",
                    )
                )

    if done:
        advance()  # all of them
    ordered = sorted(episodes.values(), key=EpisodeFiles.sort_key)
    return Recording(directory, ordered, problems, notes)
