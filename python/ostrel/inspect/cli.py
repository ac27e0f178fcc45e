"""The `ostrel-inspect` command line."""

from __future__ import annotations

import argparse
import json
import pathlib
import sys
from collections.abc import Callable
from typing import TextIO

from ostrel.recording.directory import MANIFEST, MCAP_SUFFIX, SIDECAR_SUFFIX, Recording, load
from ostrel.recording.mcapfile import MissingDependency
from ostrel.inspect.summary import format_text, summarize
from ostrel.inspect.timeline import Timeline, build_timeline

EXIT_OK, EXIT_PROBLEMS, EXIT_USAGE = 0, 1, 2


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="ostrel-inspect",
        description="Summarise an ostrel recording directory, or draw one episode's timeline.",
        epilog="Exit status: 0 when every file reads cleanly, 1 when any is flagged, 2 on a usage error "
        "(a directory that holds no recordings, an output file that cannot be written, a missing extra).",
    )
    p.add_argument("directory", help="the recording directory (manifest.jsonl, *.sidecar.json, *.mcap)")
    p.add_argument("--episode", metavar="ID", help="one episode (a unique prefix of its id is enough)")
    p.add_argument("--plot", metavar="OUT", help="with --episode: draw its timeline into OUT (e.g. out.png)")
    p.add_argument("--verify", action="store_true", help="read every MCAP chunk with CRC validation")
    p.add_argument("--json", action="store_true", help="print the summary as JSON")
    return p


def _episode_text(timeline: Timeline) -> str:
    rows = [(b.start_s, "state", b.label) for b in timeline.states]
    rows += [(b.start_s, "gate mode", b.label) for b in timeline.gate_modes[1:]]
    rows += [
        (b.start_s, "intervention", f"claim {b.label} until " + ("open" if b.open else f"{b.end_s:.3f} s"))
        for b in timeline.interventions
    ]
    rows += [(b.start_s, "phase", b.label) for b in timeline.phases]
    rows += [(b.start_s, "provenance", b.label) for b in timeline.provenance]
    rows += [(m.t_s, m.kind, m.label) for m in timeline.markers]
    lines = [timeline.title.replace("\n", "; "), ""]
    lines += [f"  {t:9.3f} s  {what:<13} {text}" for t, what, text in sorted(rows, key=lambda r: r[0])]
    lines += [f"note: {n}" for n in timeline.notes]
    return "\n".join(lines) + "\n"


def _holds_recordings(directory: pathlib.Path) -> bool:
    return any(
        any(directory.glob(pattern)) for pattern in (MANIFEST, "*" + SIDECAR_SUFFIX, "*" + MCAP_SUFFIX)
    )


def _nothing_recorded(recording: Recording) -> str:
    """Why a directory without episodes is not what the caller meant, and where they may be."""
    directory = recording.directory
    if (directory / MANIFEST).exists():
        return f"{directory} holds no recordings yet: its {MANIFEST} names no episode"
    inside = sorted(d.name for d in directory.iterdir() if d.is_dir() and _holds_recordings(d))
    where = ""
    if inside:
        shown = ", ".join(inside[:3]) + (f" and {len(inside) - 3} more" if len(inside) > 3 else "")
        where = f"; its subdirector{'y' if len(inside) == 1 else 'ies'} {shown} {'does' if len(inside) == 1 else 'do'}"
    return f"{directory} holds no recordings (no {MANIFEST}, *{SIDECAR_SUFFIX} or *{MCAP_SUFFIX} files){where}"


def _progress(stream: TextIO) -> Callable[[int, int], None] | None:
    """A one-line progress display on `stream` when it is a terminal, rewritten in place and
    cleared at the end; nothing otherwise (a pipe or a file gets no control characters)."""
    if not stream.isatty():
        return None
    shown = [0]

    def show(done: int, total: int) -> None:
        text = f"ostrel-inspect: verifying {done}/{total} ({100 * done // max(total, 1)}%)"
        if done >= total:
            text = ""
        stream.write("\r" + text.ljust(shown[0]) + ("\r" if not text else ""))
        stream.flush()
        shown[0] = len(text)

    return show


def _fail(message: str) -> int:
    print(f"ostrel-inspect: {message}", file=sys.stderr)
    return EXIT_USAGE


def main(argv: list[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.plot and not args.episode:
        parser.error("--plot needs --episode")
    if args.plot:
        try:
            from ostrel.inspect.plot import check_output

            check_output(args.plot)  # before any work: a wrong name costs nothing
        except (MissingDependency, ValueError) as e:
            return _fail(str(e))
    try:
        recording = load(args.directory, verify=args.verify, progress=_progress(sys.stderr) if args.verify else None)
    except NotADirectoryError as e:
        return _fail(str(e))
    if not recording.episodes:
        return _fail(_nothing_recorded(recording))

    if args.episode:
        try:
            files = recording.find(args.episode)
        except KeyError as e:
            return _fail(e.args[0])
        timeline = build_timeline(files, with_actions=bool(args.plot))
        if args.plot:
            from ostrel.inspect.plot import plot_timeline

            try:
                out = plot_timeline(timeline, args.plot)
            except MissingDependency as e:
                return _fail(str(e))
            except OSError as e:  # a read-only directory, a full disk
                return _fail(f"cannot write {args.plot}: {e.strerror or e}")
            print(f"wrote {out}")
        else:
            sys.stdout.write(_episode_text(timeline))
        mine = [p for p in recording.problems if p.file.startswith(files.episode_id + ".")]
        for p in mine:
            print(f"problem: {p}")
        return EXIT_PROBLEMS if mine else EXIT_OK

    summary = summarize(recording)
    if args.json:
        json.dump(summary.to_json(), sys.stdout, indent=2)
        sys.stdout.write("\n")
    else:
        sys.stdout.write(format_text(summary))
    return EXIT_PROBLEMS if recording.problems else EXIT_OK
