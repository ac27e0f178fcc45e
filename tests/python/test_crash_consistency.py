"""Recordings survive the recording process being killed at any moment.

The C++ program ``ostrel-crash-recorder`` records short episodes into one
directory until it is killed. The test kills it with SIGKILL at seeded random
moments, 50 times over the same directory (each run appends to the manifest
the previous runs left), and after every kill checks what is on disk:

- every ``*.sidecar.json`` parses completely;
- every manifest line, except possibly a last unterminated one, parses and
  names a sidecar file that exists, for the same episode, and an MCAP file
  that is complete: a manifest line is written only once all three files are
  whole;
- every ``.mcap`` file is either complete (a summary is present and the
  ``mcap`` reader validates every CRC and decodes every message) or reads
  cleanly, CRCs validated and messages decoded, up to its last complete
  record: a kill may cut only the record being written.

SIGKILL cannot tear a single write, but a power cut can cut the manifest's
last line short; every fifth kill leaves such a fragment behind for the next
run, whose session must keep its bytes and must not glue its first line onto
it: the fragment stays a line of its own.

Random kills rarely land inside an episode's close, so a second test kills
``ostrel-reducer-fixture`` at every point of one close in turn.

A third kills a loop ticking at 100 Hz and at 1 kHz mid-episode: its torn
MCAP file, read as a stream, holds every tick older than about a second.
"""

from __future__ import annotations

import collections
import io
import json
import pathlib
import random
import signal
import subprocess
import time

import pytest
from mcap.exceptions import EndOfFile
from mcap.records import Channel, Chunk, Message, Metadata, Schema
from mcap.stream_reader import StreamReader, breakup_chunk
from mcap_protobuf.decoder import DecoderFactory

from mcap_support import ACTIONS, fixture_program, read_recording
from ostrel.recording import read_messages

RECORDER, needs_recorder = fixture_program("tests/fixtures/ostrel-crash-recorder")
REDUCER_FIXTURE, needs_reducer_fixture = fixture_program("tests/fixtures/ostrel-reducer-fixture")

KILLS = 50
SEED = 20_240_611
MAGIC = b"\x89MCAP0\r\n"
SIDECAR_SUFFIX = ".sidecar.json"
# The cut-short manifest line a power cut could leave.
TORN = b'{"cellId":"","episodeId":"ep-torn","outc'


def check_sidecars(directory: pathlib.Path) -> set[str]:
    """The episode ids of the sidecars, each of which parses completely."""
    ids = set()
    for path in directory.glob(f"*{SIDECAR_SUFFIX}"):
        record = json.loads(path.read_text(encoding="utf-8"))
        episode_id = path.name[: -len(SIDECAR_SUFFIX)]
        assert record["episodeId"] == episode_id, path
        ids.add(episode_id)
    return ids


def check_manifest(directory: pathlib.Path, sidecars: set[str], whole: set[str] | None = None) -> int:
    """The number of complete manifest lines, each checked; `whole` caches the episodes whose MCAP file read
    back complete."""
    whole = set() if whole is None else whole
    path = directory / "manifest.jsonl"
    if not path.exists():
        return 0
    *lines, tail = path.read_bytes().split(b"\n")
    for line in lines:
        if line and not line.replace(TORN, b""):
            continue  # fragments this test left (two glue together only if no run opened the manifest between)
        entry = json.loads(line)
        named = pathlib.Path(entry["path"])
        assert named.exists(), f"manifest names a missing sidecar: {line!r}"
        assert named.parent == directory and named.name == entry["episodeId"] + SIDECAR_SUFFIX, line
        assert entry["episodeId"] in sidecars
        if entry["episodeId"] not in whole:
            mcap = directory / (entry["episodeId"] + ".mcap")
            assert check_mcap(mcap) == "complete", f"manifest names an unfinished MCAP file: {line!r}"
            whole.add(entry["episodeId"])
    # Only the last line may be cut short, and a kill between write calls is
    # the only way to get one.
    assert tail == b"" or b"\n" not in tail
    return len(lines)


def complete_prefix(data: bytes) -> int:
    """Length of the magic and the whole top-level records that follow it."""
    assert data[: len(MAGIC)] == MAGIC[: len(data)], "not an MCAP file"
    pos = len(MAGIC)
    while pos + 9 <= len(data):
        length = int.from_bytes(data[pos + 1 : pos + 9], "little")
        if pos + 9 + length > len(data):
            break
        pos += 9 + length
    return min(pos, len(data))


def stream_cut_file(data: bytes):
    """Every whole record of a file cut short, read as a stream by the mcap package, chunks' CRCs validated; a chunk is
    yielded itself, then its records."""
    reader = StreamReader(io.BytesIO(data[: complete_prefix(data)]), emit_chunks=True, validate_crcs=True)
    try:
        for record in reader.records:
            if isinstance(record, Chunk):
                yield record
                yield from breakup_chunk(record, validate_crc=True)
            else:
                yield record
    except EndOfFile:
        pass


def read_cut_file(data: bytes) -> int:
    """Reads a file cut short up to its last whole record; returns its chunks.

    Every whole record must read back, chunks with their CRCs validated and
    every message in them decoded with its channel's schema.
    """
    prefix = complete_prefix(data)
    if prefix < len(MAGIC):
        return 0
    schemas: dict[int, Schema] = {}
    decoders: dict[int, object] = {}
    factory = DecoderFactory()
    chunks = 0

    def take(record) -> None:
        if isinstance(record, Schema):
            schemas[record.id] = record
        elif isinstance(record, Channel):
            decoders[record.id] = factory.decoder_for(record.message_encoding, schemas[record.schema_id])
        elif isinstance(record, Message):
            decoders[record.channel_id](record.data)

    for record in stream_cut_file(data):
        chunks += isinstance(record, Chunk)
        take(record)
    return chunks


def check_mcap(path: pathlib.Path) -> str:
    data = path.read_bytes()
    if len(data) >= 2 * len(MAGIC) and data.endswith(MAGIC):
        recording = read_recording(path)  # summary present, CRCs, every message
        assert recording.messages, path
        return "complete"
    return f"cut after {read_cut_file(data)} chunks"


@needs_recorder
def test_recordings_survive_sigkill(tmp_path):
    rng = random.Random(SEED)
    directory = tmp_path / "recordings"
    checked: dict[pathlib.Path, tuple[int, int]] = {}
    verdicts: dict[pathlib.Path, str] = {}
    whole: set[str] = set()
    ended = 0
    torn = 0
    for kill in range(KILLS):
        proc = subprocess.Popen(
            [str(RECORDER), str(directory), str(rng.randrange(1 << 32))],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        time.sleep(rng.uniform(0.02, 2.0))
        proc.send_signal(signal.SIGKILL)
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == -signal.SIGKILL, f"recorder exited by itself: {err}"
        ended += out.count("ended ")

        sidecars = check_sidecars(directory)
        check_manifest(directory, sidecars, whole)
        manifest = directory / "manifest.jsonl"
        if kill % 5 == 4 and manifest.exists():
            with open(manifest, "ab") as f:
                f.write(TORN)
            torn += 1
        # A file no process writes any more is checked once.
        for path in directory.glob("*.mcap"):
            stat = path.stat()
            if checked.get(path) != (stat.st_size, stat.st_mtime_ns):
                verdicts[path] = check_mcap(path)
                checked[path] = (stat.st_size, stat.st_mtime_ns)

    # The kills landed both between and inside episodes.
    outcomes = list(verdicts.values())
    print(f"{ended} episodes ended; MCAP files: {collections.Counter(outcomes)}")
    assert ended > 0
    assert (directory / "manifest.jsonl").read_bytes().count(TORN) == torn, "a session deleted a fragment's bytes"
    assert "complete" in outcomes
    assert any(v.startswith("cut") for v in outcomes)


@needs_reducer_fixture
def test_a_kill_anywhere_in_the_close_leaves_no_listed_episode_without_its_whole_mcap_file(tmp_path):
    listed = []
    for point in range(16):
        directory = tmp_path / str(point)
        proc = subprocess.run([str(REDUCER_FIXTURE), str(directory), "kill-close", str(point)], capture_output=True,
                              text=True, timeout=60)
        lines = check_manifest(directory, check_sidecars(directory))
        listed.append(lines)
        if proc.returncode == 0:
            break
        assert proc.returncode == -signal.SIGKILL, proc.stderr
        for path in directory.glob("*.mcap"):
            check_mcap(path)  # complete, or whole up to where the kill cut it
    else:
        pytest.fail("the close never ran to its end")
    # The kills landed before the episode was listed and after.
    assert listed[0] == 0 and listed[-1] == 1 and len(listed) > 2, listed


# The chunk age rule's second, plus a reducer turn to drain the ticks and one
# to look at the chunk's age (20 ms each), the chunk's compression and write,
# and what a loaded machine adds to all of that.
LOSS_S = 1.3


def streamed_gate_ticks(data: bytes) -> tuple[int, list[tuple[int, int]]]:
    """The clock anchor's offset (unix - monotonic) and (seq, log time) of every gate tick in a torn file, read as a
    stream by the mcap package up to its last whole record, CRCs validated."""
    offset = None
    schemas: dict[int, Schema] = {}
    decoders: dict[int, object] = {}
    factory = DecoderFactory()
    ticks = []

    def take(record) -> None:
        nonlocal offset
        if isinstance(record, Metadata) and record.name == "ostrel/clock_anchor":
            offset = int(record.metadata["unix_ns"]) - int(record.metadata["monotonic_ns"])
        elif isinstance(record, Schema):
            schemas[record.id] = record
        elif isinstance(record, Channel):
            decoders[record.id] = (record.topic, factory.decoder_for(record.message_encoding, schemas[record.schema_id]))
        elif isinstance(record, Message):
            topic, decode = decoders[record.channel_id]
            chunk = decode(record.data)
            if topic == ACTIONS and chunk.source_id == "ostrel.gate":
                ticks.append((chunk.seq, record.log_time))

    for record in stream_cut_file(data):
        take(record)
    assert offset is not None, "no clock anchor"
    return offset, ticks


@needs_recorder
@pytest.mark.parametrize("hz", [100, 1000])
def test_a_loop_killed_mid_episode_loses_about_a_second_at_most(tmp_path, hz):
    rng = random.Random(SEED + hz)
    for run in range(2):
        directory = tmp_path / str(run)
        printed = tmp_path / f"{run}.out"
        with open(printed, "w") as out:
            proc = subprocess.Popen([str(RECORDER), str(directory), "loop", str(hz)], stdout=out,
                                    stderr=subprocess.PIPE, text=True)
            time.sleep(rng.uniform(2.5, 4.0))
            proc.send_signal(signal.SIGKILL)
            _, err = proc.communicate(timeout=60)
        assert proc.returncode == -signal.SIGKILL, err
        first, *lines = printed.read_text().splitlines()
        tick_unix = [int(line) for line in lines if line.isdigit()]  # a kill may cut the last line
        path = directory / (first.split()[1] + ".mcap")

        offset, streamed = streamed_gate_ticks(path.read_bytes())
        ours, _ = read_messages(path, [ACTIONS])  # our own reader stops at the cut
        assert [(m.seq, t) for _, t, m in ours if m.source_id == "ostrel.gate"] == streamed
        seqs = [seq for seq, _ in streamed]
        assert seqs == list(range(1, len(seqs) + 1)), "a tick is missing from the middle"
        # Every tick that returned more than LOSS_S before the loop's last one is in the file.
        old = sum(1 for t in tick_unix if t < tick_unix[-1] - LOSS_S * 1e9)
        assert old > 0
        lost_s = (tick_unix[-1] - (streamed[-1][1] + offset)) / 1e9
        print(f"{hz} Hz: {len(tick_unix)} ticks, {len(seqs)} in the file, the last {lost_s:.3f} s lost")
        assert len(seqs) >= old, f"{old} ticks older than {LOSS_S} s, {len(seqs)} in the file"
