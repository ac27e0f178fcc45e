"""ostrel-inspect: what a recording directory holds, and one episode's
timeline as a picture.

    ostrel-inspect DIR [--verify] [--json]
    ostrel-inspect DIR --episode ID [--plot OUT.png]

The summary lists every episode with its outcome, duration and
interventions, gives the success rate with and without retakes counted,
names the episodes flagged reset_unverified or post_reset_failed, and flags
files that are incomplete, unreadable, missing or inconsistent (exit status
1 when any is). `--verify` also reads every MCAP chunk with CRC checks.

MCAP files need the `mcap` and `mcap-protobuf-support` packages and plots
need `matplotlib` (the `inspect` extra); this package imports without them.
"""

from ostrel.inspect.cli import main
from ostrel.inspect.summary import Summary, format_text, summarize
from ostrel.inspect.timeline import Timeline, build_timeline
from ostrel.recording import Problem, Recording, load

__all__ = [
    "Problem",
    "Recording",
    "Summary",
    "Timeline",
    "build_timeline",
    "format_text",
    "load",
    "main",
    "summarize",
]
