"""Reads what the recording library writes with independent tooling.

The C++ fixture ``ostrel-mcap-fixture`` records a described episode through
``McapEpisodeWriter`` (and, when asked, the sidecar record, its JSON file and
the manifest line). These tests read the results with the ``mcap`` package
(CRC validation on), decode every message with ``mcap-protobuf-support`` from
the schema stored in the file, re-check every CRC with zlib, and compare the
sidecar JSON with protobuf's own canonical JSON mapping.
"""

from __future__ import annotations

import dataclasses
import json
import pathlib
import resource
import subprocess
import zlib

import pytest
import zstandard
from google.protobuf import descriptor_pb2, json_format
from mcap.reader import NonSeekingReader, make_reader
from mcap.records import Chunk, DataEnd, Footer
from mcap.stream_reader import StreamReader
from mcap_protobuf.decoder import DecoderFactory

from mcap_support import ACTIONS, EVENTS, OBSERVATIONS, SCHEMA_OF, fixture_program, message_class

FIXTURE, pytestmark = fixture_program("libs/ostrel-sidecar/ostrel-mcap-fixture")

ANCHOR_MONO = 0
ANCHOR_UNIX = 1_700_000_000_123_456_789
CHUNK_SIZE = 1 << 20


@dataclasses.dataclass
class Written:
    topic: str
    t: int
    fields: dict


class Episode:
    """A fixture script and the messages it will make the writer record."""

    def __init__(self, episode_id: str = "ep-1") -> None:
        self.episode_id = episode_id
        self.lines = [f"anchor {ANCHOR_MONO} {ANCHOR_UNIX}", f"episode {episode_id}"]
        self.written: list[Written] = []

    def state(self, t: int, frm: int, to: int) -> None:
        self.lines.append(f"event {t} state {frm} {to}")
        self.written.append(Written(EVENTS, t, {"state": (frm, to)}))

    def gate(self, t: int, frm: int, to: int) -> None:
        self.lines.append(f"event {t} gate {frm} {to}")
        self.written.append(Written(EVENTS, t, {"gate": (frm, to)}))

    def raw_event(self, t: int, text: str) -> None:
        self.lines.append(f"event {t} {text}")
        self.written.append(Written(EVENTS, t, {}))

    def tick(self, i: int, t: int) -> None:
        # Values vary per tick so that chunks do not compress to nothing.
        obs = [round(((i * 7919 + j * 104729) % 20011) / 997.0, 6) for j in range(7)]
        act = [round(((i * 6007 + j * 7103) % 30011) / 1009.0, 6) for j in range(7)]
        self.lines.append(f"obs {t} " + " ".join(repr(v) for v in obs))
        self.written.append(Written(OBSERVATIONS, t, {"joint_pos": obs}))
        self.lines.append(f"action {t + 1} {i} " + " ".join(repr(v) for v in act))
        self.written.append(Written(ACTIONS, t + 1, {"seq": i, "values": act}))

    def run(self, directory: pathlib.Path, extra: tuple[str, ...] = (), limit: int | None = None):
        script = directory / "script.txt"
        script.write_text("\n".join([*self.lines, *extra]) + "\n")
        out = directory / f"{self.episode_id}.mcap"

        def limit_file_size() -> None:
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        proc = subprocess.run(
            [str(FIXTURE), str(out), str(script)],
            capture_output=True,
            text=True,
            preexec_fn=limit_file_size,
            timeout=300,
        )
        return out, proc


def long_episode() -> Episode:
    ep = Episode()
    ep.state(-5, 2, 3)  # before the timeline: logged at 0
    t = 1_000
    for i in range(25_000):
        ep.tick(i, t)
        if i % 4_000 == 0:
            ep.gate(t + 2, 1, 2)
        t += 1_000_000
    ep.state(t, 3, 5)
    return ep


@pytest.fixture(scope="module")
def long_recording(tmp_path_factory):
    ep = long_episode()
    out, proc = ep.run(tmp_path_factory.mktemp("long"))
    assert proc.returncode == 0, proc.stderr
    return ep, out


def check_decoded(written: Written, schema, channel, message, decoded) -> None:
    assert channel.topic == written.topic
    assert schema.name == SCHEMA_OF[written.topic]
    expected_time = max(written.t, 0)
    assert message.log_time == expected_time
    assert message.publish_time == expected_time
    if written.topic == EVENTS:
        assert decoded.t_ns == written.t
        assert decoded.episode_id == "ep-1"
        for arm, (frm, to) in written.fields.items():
            assert decoded.WhichOneof("event") == arm
            assert getattr(getattr(decoded, arm), "from") == frm
            assert getattr(decoded, arm).to == to
    elif written.topic == OBSERVATIONS:
        assert decoded.t_ns == written.t
        assert list(decoded.proprio.joint_pos) == written.fields["joint_pos"]
    else:
        assert decoded.t_emitted_ns == written.t
        assert decoded.seq == written.fields["seq"]
        assert decoded.source_id == "ostrel.gate"
        assert len(decoded.actions) == 1
        assert list(decoded.actions[0].joint_position.values) == written.fields["values"]


def test_reader_recovers_every_message_schema_channel_and_the_clock_anchor(long_recording):
    ep, out = long_recording
    with open(out, "rb") as f:
        reader = make_reader(f, validate_crcs=True, decoder_factories=[DecoderFactory()])
        assert reader.get_header().library == "ostrel-sidecar"
        assert reader.get_header().profile == ""
        summary = reader.get_summary()
        assert summary is not None

        by_name = {s.name: s for s in summary.schemas.values()}
        assert sorted(by_name) == sorted(SCHEMA_OF.values())
        datas = {bytes(s.data) for s in summary.schemas.values()}
        assert len(datas) == 1, "every schema carries the same descriptor set"
        files = descriptor_pb2.FileDescriptorSet.FromString(datas.pop()).file
        assert [f.name for f in files] == [
            f"ostrel/v0/{n}.proto"
            for n in ("descriptors", "control", "episode", "sidecar", "services", "media")
        ]
        assert all(f.source_code_info.location for f in files), "comments are kept"
        for schema in summary.schemas.values():
            assert schema.encoding == "protobuf"

        topics = {c.topic: c for c in summary.channels.values()}
        assert sorted(topics) == sorted(SCHEMA_OF)
        for topic, channel in topics.items():
            assert channel.message_encoding == "protobuf"
            assert channel.metadata == {}
            assert summary.schemas[channel.schema_id].name == SCHEMA_OF[topic]

        stats = summary.statistics
        assert stats.message_count == len(ep.written)
        assert stats.chunk_count == len(summary.chunk_indexes) >= 5
        assert stats.metadata_count == 1
        assert stats.message_start_time == 0
        assert stats.message_end_time == ep.written[-1].t
        counts = {summary.channels[c].topic: n for c, n in stats.channel_message_counts.items()}
        assert counts == {t: sum(w.topic == t for w in ep.written) for t in SCHEMA_OF}

        metadata = list(reader.iter_metadata())
        assert [(m.name, m.metadata) for m in metadata] == [
            ("ostrel/clock_anchor", {"monotonic_ns": str(ANCHOR_MONO), "unix_ns": str(ANCHOR_UNIX)})
        ]

        decoded = list(reader.iter_decoded_messages(log_time_order=False))
        assert len(decoded) == len(ep.written)
        next_sequence = {t: 0 for t in SCHEMA_OF}
        for written, (schema, channel, message, proto) in zip(ep.written, decoded):
            check_decoded(written, schema, channel, message, proto)
            assert message.sequence == next_sequence[written.topic]
            next_sequence[written.topic] += 1

        times = [m.log_time for _, _, m, _ in reader.iter_decoded_messages()]
        assert times == sorted(times)


def test_every_crc_checks_out_independently(long_recording):
    _, out = long_recording
    data = out.read_bytes()
    with open(out, "rb") as f:
        records = list(StreamReader(f, emit_chunks=True, validate_crcs=True).records)
    offsets, pos = [], 8
    # Record offsets follow from the layout: opcode, u64 length, content.
    while pos < len(data) - 8:
        offsets.append(pos)
        pos += 9 + int.from_bytes(data[pos + 1 : pos + 9], "little")
    assert pos == len(data) - 8
    assert len(offsets) == len(records)

    chunks = [r for r in records if isinstance(r, Chunk)]
    for chunk in chunks:
        raw = zstandard.ZstdDecompressor().decompress(
            chunk.data, max_output_size=chunk.uncompressed_size
        )
        assert len(raw) == chunk.uncompressed_size
        assert zlib.crc32(raw) == chunk.uncompressed_crc
        assert chunk.compression == "zstd"
    assert all(c.uncompressed_size >= CHUNK_SIZE for c in chunks[:-1])

    (data_end_at,) = [o for o, r in zip(offsets, records) if isinstance(r, DataEnd)]
    (data_end,) = [r for r in records if isinstance(r, DataEnd)]
    assert data_end.data_section_crc == zlib.crc32(data[:data_end_at])

    footer = records[-1]
    assert isinstance(footer, Footer)
    footer_at = offsets[-1]
    assert footer.summary_start == data_end_at + 13
    assert footer.summary_crc == zlib.crc32(data[footer.summary_start : footer_at + 1 + 8 + 16])


def test_events_only_episode_has_exactly_one_channel_and_one_schema(tmp_path):
    ep = Episode()
    ep.state(10, 2, 3)
    ep.gate(20, 1, 3)
    ep.state(30, 3, 5)
    out, proc = ep.run(tmp_path)
    assert proc.returncode == 0, proc.stderr
    with open(out, "rb") as f:
        reader = make_reader(f, validate_crcs=True, decoder_factories=[DecoderFactory()])
        summary = reader.get_summary()
        assert [c.topic for c in summary.channels.values()] == [EVENTS]
        assert [s.name for s in summary.schemas.values()] == ["ostrel.v0.EpisodeEvent"]
        got = [(m.sequence, m.log_time) for _, _, m, _ in reader.iter_decoded_messages()]
        assert got == [(0, 10), (1, 20), (2, 30)]


def test_episode_without_messages_still_carries_the_clock_anchor(tmp_path):
    out, proc = Episode().run(tmp_path)
    assert proc.returncode == 0, proc.stderr
    with open(out, "rb") as f:
        reader = make_reader(f, validate_crcs=True)
        assert reader.get_summary().statistics.message_count == 0
        assert [m.name for m in reader.iter_metadata()] == ["ostrel/clock_anchor"]


def chunk_bounds(path: pathlib.Path):
    """(chunk start, chunk end, end of its message indexes, its messages' end time)."""
    with open(path, "rb") as f:
        summary = make_reader(f).get_summary()
    return [
        (
            c.chunk_start_offset,
            c.chunk_start_offset + c.chunk_length,
            c.chunk_start_offset + c.chunk_length + c.message_index_length,
            c.message_end_time,
        )
        for c in summary.chunk_indexes
    ]


def read_linearly(path: pathlib.Path) -> list:
    """Every message the non-summary path yields before the file ends or breaks."""
    messages = []
    with open(path, "rb") as f:
        try:
            for _, channel, message in NonSeekingReader(f, validate_crcs=True).iter_messages(
                log_time_order=False
            ):
                messages.append((channel.topic, message.sequence, message.log_time))
        except Exception:  # the cut: whatever the reader raises there
            pass
    return messages


def expected_prefix(ep: Episode, complete_until: int, bounds) -> list:
    # Log times grow strictly after the first event, so a chunk's end time
    # marks its last message.
    done = [end_time for _, end, _, end_time in bounds if end <= complete_until]
    last = done[-1] if done else -1
    seq, out = {t: 0 for t in SCHEMA_OF}, []
    for w in ep.written:
        if max(w.t, 0) > last:
            break
        out.append((w.topic, seq[w.topic], max(w.t, 0)))
        seq[w.topic] += 1
    return out


@pytest.mark.parametrize(
    "where", ["after_header", "mid_chunk", "mid_message_index", "chunk_boundary", "mid_summary"]
)
def test_file_cut_off_mid_write_yields_its_complete_chunks(long_recording, tmp_path, where):
    ep, out = long_recording
    data = out.read_bytes()
    bounds = chunk_bounds(out)
    start, end, indexes_end, _ = bounds[2]
    cut = {
        "after_header": bounds[0][0],
        "mid_chunk": (start + end) // 2,
        "mid_message_index": (end + indexes_end) // 2,
        "chunk_boundary": indexes_end,
        "mid_summary": len(data) - 100,
    }[where]
    cut_file = tmp_path / "cut.mcap"
    cut_file.write_bytes(data[:cut])

    got = read_linearly(cut_file)
    assert got == expected_prefix(ep, cut, bounds)
    if where == "mid_summary":
        assert len(got) == len(ep.written)
    else:
        assert len(got) < len(ep.written)
    with open(cut_file, "rb") as f, pytest.raises(Exception):
        make_reader(f, validate_crcs=True).get_summary()


def test_crashed_writer_leaves_a_prefix_that_ends_at_a_chunk(long_recording, tmp_path):
    ep, finished = long_recording
    # Stop after about 3.5 chunks' worth of messages, without finishing.
    crash_at = 2 + int(len(ep.written) * 0.6)
    partial = Episode()
    partial.lines = ep.lines[:crash_at]
    partial.written = ep.written[: crash_at - 2]
    out, proc = partial.run(tmp_path, extra=("crash",))
    assert proc.returncode == 0, proc.stderr

    crashed, full = out.read_bytes(), finished.read_bytes()
    assert full.startswith(crashed)
    bounds = chunk_bounds(finished)
    assert len(crashed) in {b[2] for b in bounds}, "ends exactly after a chunk and its indexes"
    got = read_linearly(out)
    assert len(got) > 0
    assert got == expected_prefix(ep, len(crashed), bounds)


def test_full_disk_never_yields_a_file_that_reads_as_complete(long_recording, tmp_path):
    ep, finished = long_recording
    out, proc = ep.run(tmp_path, limit=600_000)
    assert proc.returncode != 0
    assert "mcap: write failed: File too large" in proc.stderr
    cut = out.read_bytes()
    assert len(cut) == 600_000
    assert finished.read_bytes().startswith(cut)
    with open(out, "rb") as f, pytest.raises(Exception):
        make_reader(f, validate_crcs=True).get_summary()
    got = read_linearly(out)
    assert len(got) > 0
    assert got == expected_prefix(ep, len(cut), chunk_bounds(finished))


def ordered(text: str):
    return json.loads(text, object_pairs_hook=lambda pairs: pairs)


def same_members(ours, reference, where="$") -> None:
    """Member-by-member equality, member order included."""
    if isinstance(reference, dict):
        assert isinstance(ours, list), f"{where}: not an object"
        assert [k for k, _ in ours] == list(reference), f"{where}: members differ"
        for (key, value), ref in zip(ours, reference.values()):
            same_members(value, ref, f"{where}.{key}")
    elif isinstance(reference, list):
        assert isinstance(ours, list) and len(ours) == len(reference), f"{where}: array differs"
        for i, (value, ref) in enumerate(zip(ours, reference)):
            same_members(value, ref, f"{where}[{i}]")
    else:
        assert type(ours) is type(reference) and ours == reference, f"{where}: {ours!r} != {reference!r}"


@pytest.mark.parametrize("outcome", [0, 1])
def test_sidecar_json_and_manifest_follow_the_canonical_mapping(tmp_path, outcome):
    ep = Episode("ep-side")
    ep.lines += [
        "record proj sess-1 robot-7 cell-3 pick_cube",
        f"bounds 100 {ANCHOR_UNIX + 100}",
    ]
    ep.state(110, 2, 3)
    ep.raw_event(120, "claim 2 c1 1 teleop")  # granted to a teleoperator
    ep.raw_event(130, "lease 1 l1")
    ep.gate(140, 1, 2)
    ep.raw_event(150, "intervention 1 c1")
    ep.raw_event(160, "intervention 2 c1")
    ep.tick(0, 170)
    ep.state(180, 4, 3)
    ep.raw_event(190, "claim 4 c1 1 teleop")
    ep.gate(200, 2, 1)
    ep.state(210, 3, 5)
    ep.lines += [f"outcome {outcome}", f"close 220 {ANCHOR_UNIX + 220}"]
    out, proc = ep.run(tmp_path)
    assert proc.returncode == 0, proc.stderr

    sidecar_path = tmp_path / "ep-side.sidecar.json"
    text = sidecar_path.read_text(encoding="utf-8")
    assert text.endswith("}\n") and text.count("\n") == 1
    document = json.loads(text)
    assert text[:-1] == json.dumps(document, separators=(",", ":"), ensure_ascii=False)

    message = message_class(out, "ostrel.v0.Sidecar").FromString((tmp_path / "ep-side.mcap.sidecar.pb").read_bytes())
    reference = json_format.MessageToDict(message)  # camelCase, enum names, 64-bit as strings
    same_members(ordered(text[:-1]), reference)

    assert document["tStartUnixNs"] == str(ANCHOR_UNIX + 100)
    assert document["bounds"] == {"tStartNs": "100", "tEndNs": "220"}
    assert document["metricsClass"] == "METRICS_CLASS_STANDARD"
    assert [p["tag"]["kind"] for p in document["provenance"]] == [
        "PROVENANCE_KIND_POLICY", "PROVENANCE_KIND_TELEOP", "PROVENANCE_KIND_POLICY"
    ]
    assert document["interventions"][0]["span"] == {"tStartNs": "150", "tEndNs": "180"}
    if outcome == 0:
        assert "outcome" not in document
    else:
        assert document["outcome"] == "TERMINAL_OUTCOME_SUCCESS"

    (line,) = (tmp_path / "manifest.jsonl").read_text(encoding="utf-8").splitlines()
    members = ordered(line)
    assert [k for k, _ in members] == [
        "cellId", "episodeId", "outcome", "path", "robotId", "tStartUnixNs", "task"
    ]
    assert all(isinstance(v, str) for _, v in members)
    assert dict(members) == {
        "cellId": "cell-3",
        "episodeId": "ep-side",
        "outcome": "TERMINAL_OUTCOME_SUCCESS" if outcome else "TERMINAL_OUTCOME_UNSPECIFIED",
        "path": str(sidecar_path),
        "robotId": "robot-7",
        "tStartUnixNs": str(ANCHOR_UNIX + 100),
        "task": "pick_cube",
    }
    assert line == json.dumps(dict(members), separators=(",", ":"), ensure_ascii=False)
