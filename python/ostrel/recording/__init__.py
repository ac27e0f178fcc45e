"""Reading a recording directory: the manifest, the sidecar records and the
MCAP files, with everything that is incomplete, unreadable or inconsistent
collected as a `Problem` instead of raised. `ostrel-inspect` and
`ostrel-export` both read recordings through this package.

A recording directory holds "manifest.jsonl" (one JSON line per finalised
episode), and per episode "<id>.sidecar.json" (the record, proto3 JSON) and
"<id>.mcap" (events, actions and observations). Sidecars are plain JSON and
need nothing beyond the standard library; MCAP files are read with the
optional `mcap` and `mcap-protobuf-support` packages, imported only when a
file is opened, so that `import ostrel.recording` works without them.

    sidecar.py    the record: proto3 JSON read into typed objects
    mcapfile.py   MCAP files: their summary, messages and metadata
    actions.py    recorded actions: their values, provenance and names
    provenance.py actions against the record's provenance spans
    directory.py  the directory: `load` and its problems

Nothing here writes to the directory.
"""

from ostrel.recording.directory import EpisodeFiles, Recording, load
from ostrel.recording.mcapfile import MissingDependency, read_messages
from ostrel.recording.problem import Problem

__all__ = ["EpisodeFiles", "MissingDependency", "Problem", "Recording", "load", "read_messages"]
