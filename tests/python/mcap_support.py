"""What the tests that read recordings with independent tooling share.

Locating the C++ fixtures in the build tree, the recording's topics and their
schemas, reading a whole file back with the ``mcap`` package (CRC validation
on) and ``mcap-protobuf-support``, and building message classes from the
descriptor set a recording carries.
"""

from __future__ import annotations

import dataclasses
import os
import pathlib

import pytest
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
from mcap.reader import make_reader
from mcap_protobuf.decoder import DecoderFactory

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("OSTREL_BUILD_DIR", REPO / "build"))

EVENTS, ACTIONS, OBSERVATIONS = "/ostrel/events", "/ostrel/actions", "/ostrel/observations"
SCHEMA_OF = {
    EVENTS: "ostrel.v0.EpisodeEvent",
    ACTIONS: "ostrel.v0.ActionChunk",
    OBSERVATIONS: "ostrel.v0.ObservationUpdate",
}
CLOCK_ANCHOR = "ostrel/clock_anchor"


def fixture_program(relative: str) -> tuple[pathlib.Path, pytest.MarkDecorator]:
    """A fixture under the build tree, and the mark that skips without it."""
    path = BUILD / relative
    return path, pytest.mark.skipif(
        not path.exists(),
        reason=f"{path} is not built (build the C++ tree, or set OSTREL_BUILD_DIR)",
    )


@dataclasses.dataclass
class Recording:
    summary: object
    metadata: dict  # name -> key/value map
    messages: list  # (topic, mcap Message, decoded protobuf), in file order


def read_recording(path: pathlib.Path) -> Recording:
    """Every message of a finished file, CRCs validated and decoded."""
    with open(path, "rb") as f:
        reader = make_reader(f, validate_crcs=True, decoder_factories=[DecoderFactory()])
        summary = reader.get_summary()
        assert summary is not None, f"{path} has no summary"
        for channel in summary.channels.values():
            assert channel.message_encoding == "protobuf"
            assert summary.schemas[channel.schema_id].name == SCHEMA_OF[channel.topic]
        metadata = {m.name: m.metadata for m in reader.iter_metadata()}
        messages = [
            (channel.topic, message, proto)
            for _, channel, message, proto in reader.iter_decoded_messages(log_time_order=False)
        ]
    return Recording(summary, metadata, messages)


def message_class(mcap_path: pathlib.Path, full_name: str):
    """The class of `full_name`, built from the descriptor set in the file."""
    with open(mcap_path, "rb") as f:
        schema = next(iter(make_reader(f).get_summary().schemas.values()))
    pool = descriptor_pool.DescriptorPool()
    for file in descriptor_pb2.FileDescriptorSet.FromString(schema.data).file:
        pool.Add(file)
    return message_factory.GetMessageClass(pool.FindMessageTypeByName(full_name))
