"""The `ostrel-inspect` command line."""

from __future__ import annotations

import argparse
import json
import sys

from ostrel.inspect.recording import MissingDependency, load
from ostrel.inspect.summary import format_text, summarize
from ostrel.inspect.timeline import Timeline, build_timeline

EXIT_OK, EXIT_PROBLEMS, EXIT_USAGE = 0, 1, 2


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="ostrel-inspect",
        description="Summarise an ostrel recording directory, or draw one episode's timeline.",
        epilog="Exit status: 0 when every file reads cleanly, 1 when any is flagged, 2 on a usage error.",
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


def main(argv: list[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.plot and not args.episode:
        parser.error("--plot needs --episode")
    try:
        recording = load(args.directory, verify=args.verify)
    except NotADirectoryError as e:
        print(f"ostrel-inspect: {e}", file=sys.stderr)
        return EXIT_USAGE

    if args.episode:
        try:
            files = recording.find(args.episode)
        except KeyError as e:
            print(f"ostrel-inspect: {e.args[0]}", file=sys.stderr)
            return EXIT_USAGE
        timeline = build_timeline(files, with_actions=bool(args.plot))
        if args.plot:
            from ostrel.inspect.plot import plot_timeline

            try:
                out = plot_timeline(timeline, args.plot)
            except MissingDependency as e:
                print(f"ostrel-inspect: {e}", file=sys.stderr)
                return EXIT_USAGE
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
