"""A recording directory as a whole: its episodes, each with whichever of
its files are there, and every problem found with them."""

from __future__ import annotations

import dataclasses
import json
import pathlib
from collections.abc import Callable

from ostrel.recording.mcapfile import EVENTS, McapInfo, MissingDependency, examine_mcap, mcap_modules
from ostrel.recording.problem import Problem
from ostrel.recording.provenance import recorded_disagreements
from ostrel.recording.sidecar import RecordError, Sidecar

MANIFEST = "manifest.jsonl"
SIDECAR_SUFFIX = ".sidecar.json"
SIDECAR_TMP_SUFFIX = ".sidecar.json.tmp"
MCAP_SUFFIX = ".mcap"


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


class _Steps:
    """Tells `progress` (steps done, steps in all) before each step, and once more at the end."""

    def __init__(self, progress: Callable[[int, int], None] | None, total: int) -> None:
        self.progress, self.total, self.done = progress, total, 0

    def advance(self) -> None:
        if self.progress is not None and self.total:
            self.progress(self.done, self.total)
        self.done += 1

    def finish(self) -> None:
        if self.done:
            self.advance()  # all of them


def _check_sidecar(path: pathlib.Path, episode: EpisodeFiles, has_manifest: bool) -> list[Problem]:
    try:
        episode.sidecar = _read_sidecar(path)
    except (RecordError, OSError) as e:
        return [Problem(path.name, "unreadable", str(e))]
    sidecar = episode.sidecar
    problems = []
    if sidecar.episode_id != episode.episode_id:
        problems.append(Problem(path.name, "inconsistent", f"the record names episode {sidecar.episode_id!r}"))
    if has_manifest and episode.manifest_line is None:
        problems.append(Problem(path.name, "incomplete", "no manifest line names it (an interrupted finalisation)"))
    elif episode.manifest_outcome not in (None, sidecar.outcome):
        problems.append(
            Problem(
                path.name,
                "inconsistent",
                f"outcome {sidecar.outcome} but the manifest says {episode.manifest_outcome}",
            )
        )
    return problems


def _read_sidecars(directory: pathlib.Path, episodes: dict[str, EpisodeFiles], problems: list[Problem]) -> None:
    has_manifest = (directory / MANIFEST).exists()
    for path in sorted(directory.glob("*" + SIDECAR_SUFFIX)):
        episode_id = path.name[: -len(SIDECAR_SUFFIX)]
        episode = episodes.setdefault(episode_id, EpisodeFiles(episode_id))
        episode.sidecar_path = path
        problems.extend(_check_sidecar(path, episode, has_manifest))
    for path in sorted(directory.glob("*" + SIDECAR_TMP_SUFFIX)):
        problems.append(Problem(path.name, "incomplete", "an interrupted sidecar write; ignored"))


def _mcap_readable(mcap_paths: list[pathlib.Path], read_mcap: bool, notes: list[str]) -> bool:
    """Whether the MCAP files are to be opened: asked for, and the reader is installed."""
    if not (mcap_paths and read_mcap):
        return read_mcap
    try:
        mcap_modules()
    except MissingDependency as e:
        notes.append(f"MCAP files not examined: {e}")
        return False
    return True


def _examine(path: pathlib.Path, episode: EpisodeFiles, verify: bool) -> list[Problem]:
    try:
        episode.mcap, found = examine_mcap(path, verify)
    except OSError as e:  # a directory of that name, no permission
        episode.mcap = McapInfo(path, False, None)
        found = [Problem(path.name, "unreadable", str(e))]
    sidecar = episode.sidecar
    counts = episode.mcap.counts
    events = counts.get(EVENTS, 0) if counts is not None else None
    if sidecar is not None and episode.mcap.complete and events not in (None, len(sidecar.events)):
        found.append(
            Problem(path.name, "inconsistent", f"{events} events, but its sidecar record has {len(sidecar.events)}")
        )
    return found


def _examine_mcaps(
    mcap_paths: list[pathlib.Path],
    episodes: dict[str, EpisodeFiles],
    problems: list[Problem],
    read_mcap: bool,
    verify: bool,
    steps: _Steps,
) -> None:
    for path in mcap_paths:
        steps.advance()
        episode_id = path.name[: -len(MCAP_SUFFIX)]
        episode = episodes.setdefault(episode_id, EpisodeFiles(episode_id))
        if not read_mcap:
            episode.mcap = McapInfo(path, True, None)
            continue
        problems.extend(_examine(path, episode, verify))


def _missing_files(episodes: dict[str, EpisodeFiles], problems: list[Problem]) -> None:
    for episode in episodes.values():
        # A manifest line without its sidecar is reported with the line.
        if episode.sidecar_path is None and episode.manifest_line is None:
            problems.append(
                Problem(episode.episode_id + SIDECAR_SUFFIX, "missing", "no sidecar record (the episode was not finalised)")
            )
        if episode.mcap is None and (episode.sidecar is not None or episode.manifest_line is not None):
            problems.append(Problem(episode.episode_id + MCAP_SUFFIX, "missing", "no MCAP file for this episode"))


def _verify_provenance(episodes: dict[str, EpisodeFiles], problems: list[Problem], steps: _Steps) -> None:
    for episode in episodes.values():
        if episode.mcap is not None:
            steps.advance()
        if episode.sidecar is None or episode.mcap is None or not episode.mcap.complete:
            continue
        wrong = recorded_disagreements(episode.sidecar, episode.mcap.path)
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
    validation, and its actions against the record's provenance; `read_mcap`
    False leaves MCAP files unopened (their presence is still checked).
    `progress` is told (files examined, files in all) as the MCAP files are
    examined, which is most of a verification's time."""
    directory = pathlib.Path(directory)
    if not directory.is_dir():
        raise NotADirectoryError(f"{directory} is not a directory")
    episodes: dict[str, EpisodeFiles] = {}
    problems: list[Problem] = []
    notes: list[str] = []
    _read_manifest(directory, episodes, problems)
    _read_sidecars(directory, episodes, problems)

    mcap_paths = sorted(directory.glob("*" + MCAP_SUFFIX))
    read_mcap = _mcap_readable(mcap_paths, read_mcap, notes)
    # A verification reads each file twice: its chunks, then its actions against the record.
    steps = _Steps(progress, len(mcap_paths) * (2 if verify else 1) if read_mcap else 0)
    _examine_mcaps(mcap_paths, episodes, problems, read_mcap, verify, steps)
    _missing_files(episodes, problems)
    if verify and read_mcap:
        _verify_provenance(episodes, problems, steps)
    steps.finish()
    ordered = sorted(episodes.values(), key=EpisodeFiles.sort_key)
    return Recording(directory, ordered, problems, notes)
