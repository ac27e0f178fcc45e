"""A Python session (ostrel.create_session) against the local control plane."""

from __future__ import annotations

import json
import time

import pytest

ostrel = pytest.importorskip("ostrel")

ARM = json.dumps({
    "name": "arm",
    "actionSpace": {"jointPosition": {"joints": [{"name": "j0"}, {"name": "j1"}]}, "rateHz": 100},
})


def gate_until(episode, predicate, action=(0.0, 0.0), timeout=20.0):
    """Ticks the episode about once per millisecond until predicate(returned value) holds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = episode.gate(list(action))
        if predicate(value):
            return value
        time.sleep(0.001)
    raise AssertionError("the episode never got there")


def events(plane):
    """The episode events the plane received so far, in order."""
    got = plane("records")["records"]
    return [r["json"]["event"] for r in got if r["rpc"] == "GateActions" and "event" in r.get("json", {})]


def events_until(plane, state, timeout=20.0):
    """The events, once one of them moved the episode to `state`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = events(plane)
        if state in states(got):
            return got
        time.sleep(0.01)
    raise AssertionError(f"the plane never heard of {state}")


def states(event_list):
    return [e["state"]["to"] for e in event_list if "state" in e]


def test_register_and_an_event_round_trip(plane_process):
    plane = plane_process("--token", "t0k")
    session = ostrel.create_session("plane-proj", ARM, hold=lambda: None,
                                    transport_url=f"http://127.0.0.1:{plane.grpc_port}", transport_token="t0k")
    try:
        register = plane("wait", rpc="Register", kind="message", count=1, timeout=20)["records"]
        assert len(register) == 1
        assert register[0]["authorization"] == "Bearer t0k"
        request = register[0]["json"]
        assert request["project"] == "plane-proj"
        assert request["client"]["implementation"] == "ostrel-core"
        assert request["client"]["version"] == ostrel.__version__
        assert request["featureFlags"][:4] == ["ostrel.v0.core", "ostrel.v0.reset", "ostrel.v0.plane.acks",
                                               "ostrel.v0.agent"]
        assert request["sessionNonce"]

        episode = session.start_episode("pick")
        gate_until(episode, lambda _: "EPISODE_STATE_RUNNING" in states(events(plane)))
        episode.terminate("success", "done")
        got = events_until(plane, "EPISODE_STATE_TERMINAL")
        assert {e["episodeId"] for e in got} == {episode.id}
        assert states(got)[-1] == "EPISODE_STATE_TERMINAL"
        assert states(got).index("EPISODE_STATE_RUNNING") < states(got).index("EPISODE_STATE_TERMINAL")
    finally:
        session.shutdown()


def test_a_plane_chunk_reaches_episode_gate(plane_process):
    plane = plane_process()
    holds = []
    session = ostrel.create_session("plane-proj", ARM, hold=lambda: holds.append(1),
                                    transport_url=f"http://127.0.0.1:{plane.grpc_port}")
    try:
        assert plane("wait", rpc="Register", kind="message", count=1, timeout=20)["complete"]
        episode = session.start_episode("pick")
        gate_until(episode, lambda _: "EPISODE_STATE_RUNNING" in states(events(plane)))
        plane("send", message={"claim": {"kind": "CLAIM_DIRECTIVE_KIND_GRANT", "directiveId": "g-1",
                                         "claim": {"claimId": "c-1", "sourceName": "teleop",
                                                   "actor": {"kind": "ACTOR_KIND_TELEOPERATOR", "id": "op"}}}})
        gate_until(episode, lambda _: "EPISODE_STATE_INTERVENTION" in states(events(plane)))
        acks = [r["json"]["ack"] for r in plane("wait", rpc="GateActions", kind="message", count=1000,
                                                 timeout=1)["records"] if "ack" in r["json"]]
        assert acks == [{"directiveId": "g-1", "accepted": True}]
        assert holds == [1]

        plane("send", message={"interventionChunk": {
            "seq": "1", "sourceId": "agent",
            "actions": [{"tOffsetNs": "0", "jointPosition": {"values": [0.25, -0.25]}}]}})
        value = gate_until(episode, lambda _: episode.last_gate is not None and episode.last_gate.kind == "substitute",
                           action=(9.0, 9.0))
        assert list(value) == [0.25, -0.25]
        assert episode.last_gate.provenance
    finally:
        session.shutdown()
