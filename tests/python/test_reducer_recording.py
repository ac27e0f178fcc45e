"""Reads what the session reducer writes at episode finalisation.

The C++ fixture ``ostrel-reducer-fixture`` runs one scripted episode (policy
ticks, a teleoperator intervention under HoldFirst, release, terminate)
through the reducer into a directory and prints what it did as JSON. These
tests read the episode's MCAP file with the ``mcap`` package (CRC validation
on), decode every message, and check the sidecar JSON and the manifest line
against it.
"""

from __future__ import annotations

import json
import subprocess

import pytest
from google.protobuf import json_format

from mcap_support import (
    ACTIONS,
    CLOCK_ANCHOR,
    EVENTS,
    OBSERVATIONS,
    message_class,
    fixture_program,
    read_recording,
)

FIXTURE, needs_fixture = fixture_program("tests/fixtures/ostrel-reducer-fixture")
pytestmark = needs_fixture

TELEOP_ACTOR = "op-1"


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    directory = tmp_path_factory.mktemp("recording")
    proc = subprocess.run(
        [str(FIXTURE), str(directory)], capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr
    summary = json.loads(proc.stdout)
    mcap_path = directory / f"{summary['episode_id']}.mcap"
    return directory, summary, mcap_path, read_recording(mcap_path)


def on(recording, topic):
    return [(message, proto) for t, message, proto in recording.messages if t == topic]


def enum_name(message, field):
    enum = message.DESCRIPTOR.fields_by_name[field].enum_type
    return enum.values_by_number[getattr(message, field)].name


def event_row(event):
    """An event as the fixture's summary lists it."""
    arm = event.WhichOneof("event")
    to = enum_name(getattr(event, arm), "to") if arm in ("state", "gate") else ""
    return {"kind": arm, "to": to, "t_ns": event.t_ns}


def event_times(summary, kind, to):
    return [e["t_ns"] for e in summary["events"] if (e["kind"], e["to"]) == (kind, to)]


def test_events_arrive_in_emission_order_with_their_times(run):
    _, summary, _, recording = run
    events = on(recording, EVENTS)
    got = [event_row(proto) for _, proto in events]
    assert got == summary["events"]
    assert all(proto.episode_id == summary["episode_id"] for _, proto in events)
    assert [m.log_time for m, _ in events] == [max(p.t_ns, 0) for _, p in events]
    # The scripted episode, as the protocol shapes it.
    states = [e["to"] for e in summary["events"] if e["kind"] == "state"]
    assert states == [
        "EPISODE_STATE_RESETTING",
        "EPISODE_STATE_READY",
        "EPISODE_STATE_RUNNING",
        "EPISODE_STATE_INTERVENTION",
        "EPISODE_STATE_RUNNING",
        "EPISODE_STATE_TERMINAL",
    ]
    assert [e["to"] for e in summary["events"] if e["kind"] == "gate"] == [
        "GATE_MODE_INTERVENTION",
        "GATE_MODE_PASSTHROUGH",
    ]


def test_every_channel_is_in_time_order_with_sequences_from_zero(run):
    _, summary, _, recording = run
    stats = recording.summary.statistics
    assert stats.message_count == len(recording.messages)
    counts = {
        recording.summary.channels[c].topic: n for c, n in stats.channel_message_counts.items()
    }
    assert counts == {
        EVENTS: len(summary["events"]),
        ACTIONS: summary["action_messages"],
        OBSERVATIONS: summary["observation_messages"],
    }
    for topic in (EVENTS, ACTIONS, OBSERVATIONS):
        messages = [m for m, _ in on(recording, topic)]
        times = [m.log_time for m in messages]
        assert times == sorted(times), topic
        assert [m.sequence for m in messages] == list(range(len(messages))), topic
        assert all(m.publish_time == m.log_time for m in messages), topic


def test_gate_ticks_carry_the_claims_provenance_while_it_is_engaged(run):
    _, summary, _, recording = run
    ticks = summary["ticks"]
    (engaged,) = event_times(summary, "gate", "GATE_MODE_INTERVENTION")
    (released,) = event_times(summary, "gate", "GATE_MODE_PASSTHROUGH")
    chunks = on(recording, ACTIONS)
    assert len(chunks) == len(ticks)
    for i, (tick, (message, chunk)) in enumerate(zip(ticks, chunks)):
        assert chunk.source_id == "ostrel.gate", i
        assert chunk.t_emitted_ns == tick["t_ns"] == message.log_time, i
        assert chunk.seq == i + 1, i  # the gate's tick count after the tick
        assert len(chunk.actions) == 1 and chunk.actions[0].WhichOneof("target") == "joint_position"
        provenance = chunk.provenance
        assert enum_name(provenance, "kind") == tick["provenance"], i
        assert provenance.actor.id == tick["actor"], i
        if engaged <= tick["t_ns"] < released:
            assert tick["decision"] == "substitute", i
            assert tick["provenance"] == "PROVENANCE_KIND_TELEOP", i
            assert provenance.actor.id == TELEOP_ACTOR, i
            assert not provenance.bypass_approval, i  # a remote grant approves nothing
        else:
            assert tick["decision"] == "pass", i
            assert tick["provenance"] == "PROVENANCE_KIND_POLICY", i
            assert not provenance.HasField("actor"), i
    assert sum(engaged <= t["t_ns"] < released for t in ticks) == 3


def test_observations_follow_the_ticks(run):
    _, summary, _, recording = run
    observations = on(recording, OBSERVATIONS)
    assert [p.t_ns for _, p in observations] == [t["t_ns"] for t in summary["ticks"]]
    assert all(len(p.proprio.joint_pos) == 2 for _, p in observations)


def test_clock_anchor_metadata(run):
    _, summary, _, recording = run
    assert recording.metadata == {
        CLOCK_ANCHOR: {k: str(v) for k, v in summary["anchor"].items()},
    }


def test_sidecar_and_manifest_name_the_same_episode(run):
    directory, summary, mcap_path, recording = run
    episode_id = summary["episode_id"]
    sidecar_path = directory / f"{episode_id}.sidecar.json"
    document = json.loads(sidecar_path.read_text(encoding="utf-8"))
    sidecar = json_format.ParseDict(document, message_class(mcap_path, "ostrel.v0.Sidecar")())
    assert sidecar.episode_id == episode_id
    assert json_format.MessageToDict(sidecar) == document, "nothing left unparsed"
    # The record's events are the file's, byte for byte.
    assert [e.SerializeToString() for e in sidecar.events] == [
        p.SerializeToString() for _, p in on(recording, EVENTS)
    ]
    assert len(sidecar.interventions) == 1
    assert document["outcome"] == "TERMINAL_OUTCOME_SUCCESS"

    (line,) = (directory / "manifest.jsonl").read_text(encoding="utf-8").splitlines()
    entry = json.loads(line)
    assert entry["episodeId"] == episode_id
    assert entry["path"] == str(sidecar_path)
    assert entry["outcome"] == "TERMINAL_OUTCOME_SUCCESS"
    assert entry["tStartUnixNs"] == document["tStartUnixNs"]
