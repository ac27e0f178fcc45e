"""The `ostrel-export` command line."""

from __future__ import annotations

import argparse
import sys

from ostrel.export.dataset import ExportReport, NothingExported, export
from ostrel.export.episodes import ExportError
from ostrel.export.progress import ProgressBar
from ostrel.recording.mcapfile import MissingDependency

# 0: every chosen episode was written; 3: the dataset was written without the episodes named on stderr;
# 2: nothing was written.
EXIT_OK, EXIT_USAGE, EXIT_LEFT_OUT = 0, 2, 3


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="ostrel-export",
        description="Export recorded episodes as a LeRobot dataset (Parquet tables and MP4 videos).",
        epilog="Aborted and retaken episodes are exported unless skipped; their outcome is in the episodes "
        "table. An episode that cannot be exported is left out and named on stderr with the reason. Exit "
        "status: 0 when the dataset was written with every chosen episode, 3 when it was written without "
        "some (named on stderr), 2 when nothing was written (a usage error, nothing to export, a missing "
        "extra, a failed write); OUT is then left as it was.",
    )
    p.add_argument("directory", metavar="RECORDING_DIR", help="the recording directory (manifest.jsonl, *.mcap, ...)")
    p.add_argument("out", metavar="OUT", help="the dataset's directory; must not exist or be empty")
    p.add_argument("--episodes", metavar="ID", nargs="+", help="only these episodes (unique id prefixes suffice)")
    p.add_argument("--fps", type=int, help="rows a second (default: the cameras' recorded rate, else the action rate)")
    p.add_argument("--skip-aborted", action="store_true", help="leave out episodes that ended abort or without an outcome")
    p.add_argument("--skip-retaken", action="store_true", help="leave out episodes that ended aborted_retake")
    p.add_argument("--quiet", action="store_true", help="no progress bar (shown on stderr when it is a terminal)")
    return p


def _export(args: argparse.Namespace) -> ExportReport:
    """The export the arguments ask for, with a progress bar on stderr when it is a terminal and
    --quiet was not given; the bar is cleared before anything else is written there."""
    bar = ProgressBar(sys.stderr) if sys.stderr.isatty() and not args.quiet else None
    try:
        return export(
            args.directory,
            args.out,
            episodes=args.episodes,
            fps=args.fps,
            skip_aborted=args.skip_aborted,
            skip_retaken=args.skip_retaken,
            progress=bar,
        )
    finally:
        if bar is not None:
            bar.close()


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    try:
        report = _export(args)
    except NothingExported as e:
        _name(e.left_out)
        print(f"ostrel-export: {e}", file=sys.stderr)
        return EXIT_USAGE
    except (ExportError, MissingDependency, OSError) as e:
        print(f"ostrel-export: {e}", file=sys.stderr)
        return EXIT_USAGE
    cameras = ", ".join(report.cameras) or "none"
    print(f"wrote {report.out}: {len(report.episodes)} episodes, {report.frames} frames at {report.fps} fps; "
          f"cameras: {cameras}")
    for episode_id, rows in report.episodes:
        print(f"  {episode_id}  {rows} frames")
    for episode_id, why in report.skipped:
        print(f"  skipped {episode_id}: {why}")
    _name(report.left_out)
    return EXIT_LEFT_OUT if report.left_out else EXIT_OK


def _name(left_out: list[tuple[str, str]]) -> None:
    for episode_id, why in left_out:
        print(f"ostrel-export: left out {episode_id}: {why}", file=sys.stderr)
