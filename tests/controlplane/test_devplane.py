"""The local control plane, driven by a plain Python gRPC client."""

from __future__ import annotations

import json
import queue
import threading

import grpc
import pytest

SERVICE = "/ostrel.v0.ControlPlane/"


def stub(channel, schema, method, request, response, kind):
    make = {"unary": channel.unary_unary, "stream": channel.stream_stream, "server_stream": channel.unary_stream}
    return make[kind](SERVICE + method, request_serializer=lambda m: m.SerializeToString(),
                      response_deserializer=schema[response].FromString)


def test_register_accepts_declared_flags_and_records_the_request(plane_process, schema):
    plane = plane_process("--token", "t0k")
    plane("accept_flags", flags=["ostrel.v0.core", "ostrel.v0.parts"])
    with grpc.insecure_channel(f"127.0.0.1:{plane.grpc_port}") as channel:
        register = stub(channel, schema, "Register", "RegisterRequest", "RegisterResponse", "unary")
        request = schema["RegisterRequest"](project="p", session_nonce="n-1",
                                            feature_flags=["ostrel.v0.core", "ostrel.v0.agent", "ostrel.v0.parts"])
        response = register(request, metadata=[("authorization", "Bearer t0k")], timeout=10)
        assert list(response.accepted_feature_flags) == ["ostrel.v0.core", "ostrel.v0.parts"]
        assert response.session_id == "devplane-session-1"
        with pytest.raises(grpc.RpcError) as refused:
            register(request, metadata=[("authorization", "Bearer wrong")], timeout=10)
        assert refused.value.code() == grpc.StatusCode.UNAUTHENTICATED
    records = plane("records")["records"]
    assert [(r["rpc"], r["kind"], r.get("authorization")) for r in records] == [
        ("Register", "message", "Bearer t0k"), ("Register", "rejected", "Bearer wrong")]
    assert records[0]["json"]["sessionNonce"] == "n-1"


class StreamCall:
    """A bidirectional call fed from a queue, read on a thread of its own."""

    def __init__(self, method):
        self.outgoing: queue.Queue = queue.Queue()
        self.received: list = []
        self.errors: list = []
        self.call = method(iter(self.outgoing.get, None))
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        try:
            for message in self.call:
                self.received.append(message)
        except grpc.RpcError as error:
            self.errors.append(error.code())

    def finish(self):
        self.reader.join(timeout=10)
        self.outgoing.put(None)
        assert not self.reader.is_alive()


def test_gate_actions_records_in_order_and_sends_scripted_messages(plane_process, schema):
    plane = plane_process()
    with grpc.insecure_channel(f"127.0.0.1:{plane.grpc_port}") as channel:
        gate = StreamCall(stub(channel, schema, "GateActions", "GateClientMessage", "GateServerMessage", "stream"))
        for i in range(50):
            message = schema["GateClientMessage"]()
            message.event.t_ns = i
            gate.outgoing.put(message)
        got = plane("wait", rpc="GateActions", kind="message", count=50, timeout=10)
        assert got["complete"]
        assert [int(r["json"]["event"].get("tNs", 0)) for r in got["records"]] == list(range(50))

        plane("send", message={"claim": {"kind": "CLAIM_DIRECTIVE_KIND_GRANT", "directiveId": "d-1",
                                         "claim": {"claimId": "c-1"}}})
        plane("send", b64="//8=")  # does not parse as a GateServerMessage
        gate.finish()
    # The directive arrives; the client's deserializer gives up on the garbage.
    assert [r.claim.directive_id for r in gate.received] == ["d-1"]
    assert gate.errors == [grpc.StatusCode.INTERNAL]


def test_heartbeat_echoes_pings_and_streams_end_on_request(plane_process, schema):
    plane = plane_process()
    with grpc.insecure_channel(f"127.0.0.1:{plane.grpc_port}") as channel:
        heartbeat = StreamCall(stub(channel, schema, "Heartbeat", "HeartbeatPing", "HeartbeatAck", "stream"))
        heartbeat.outgoing.put(schema["HeartbeatPing"](t_ns=42))
        assert plane("wait", rpc="Heartbeat", kind="message", count=1, timeout=10)["complete"]
        assert plane("end_streams")["ended"] == 1
        heartbeat.finish()
    assert [a.echo_t_ns for a in heartbeat.received] == [42]
    assert heartbeat.errors == []
    closes = plane("wait", rpc="Heartbeat", kind="close", count=1, timeout=10)["records"]
    assert closes[0]["ended"] == "server"


def test_refuse_and_serve_again_on_the_same_port(plane_process, schema):
    plane = plane_process()
    port = plane.grpc_port
    plane("refuse")
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        with pytest.raises(grpc.RpcError) as refused:
            stub(channel, schema, "Negotiate", "NegotiateRequest", "NegotiateResponse", "unary")(
                schema["NegotiateRequest"](), timeout=5)
        assert refused.value.code() == grpc.StatusCode.UNAVAILABLE
    assert plane("serve")["port"] == port
    # A new channel to the same address shares the refused connection's
    # reconnect backoff (gRPC's process-wide subchannel pool): wait it out.
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        response = stub(channel, schema, "Negotiate", "NegotiateRequest", "NegotiateResponse", "unary")(
            schema["NegotiateRequest"](feature_flags=["ostrel.v0.core"]), timeout=10, wait_for_ready=True)
    assert list(response.accepted_feature_flags) == ["ostrel.v0.core"]


def test_injected_failure_and_reset_progress(plane_process, schema):
    plane = plane_process()
    plane("fail", rpc="ClaimEpisode", code="INTERNAL", details="boom")
    with grpc.insecure_channel(f"127.0.0.1:{plane.grpc_port}") as channel:
        with pytest.raises(grpc.RpcError) as failed:
            stub(channel, schema, "ClaimEpisode", "ClaimEpisodeRequest", "ClaimEpisodeResponse", "unary")(
                schema["ClaimEpisodeRequest"](), timeout=10)
        assert (failed.value.code(), failed.value.details()) == (grpc.StatusCode.INTERNAL, "boom")
        progress = list(stub(channel, schema, "RequestReset", "ResetRequest", "ResetProgress", "server_stream")(
            schema["ResetRequest"](), timeout=10))
    assert [p.phase for p in progress] == [1, 2, 3, 4]
    assert progress[-1].HasField("result") and progress[-1].result.ok


def test_control_errors_are_answers(plane_process):
    plane = plane_process()
    for request in ({"op": "nope"}, {"op": "send", "rpc": "GateActions", "message": {}},
                    {"op": "fail", "rpc": "Register", "code": "NOT_A_CODE"}):
        plane.control.sendall((json.dumps(request) + "\n").encode())
        reply = json.loads(plane.reader.readline())
        assert reply["ok"] is False and reply["error"]
    assert plane("ping")["ok"]


def test_record_file_keeps_what_a_killed_plane_received(plane_process, schema, tmp_path):
    record_file = tmp_path / "records.jsonl"
    plane = plane_process("--record-file", str(record_file))
    with grpc.insecure_channel(f"127.0.0.1:{plane.grpc_port}") as channel:
        register = stub(channel, schema, "Register", "RegisterRequest", "RegisterResponse", "unary")
        for nonce in ("n-1", "n-2"):
            register(schema["RegisterRequest"](session_nonce=nonce), timeout=10)
    plane.proc.kill()
    plane.proc.wait()
    lines = [json.loads(line) for line in record_file.read_text().splitlines()]
    assert [(r["seq"], r["rpc"], r["json"]["sessionNonce"]) for r in lines] == [
        (0, "Register", "n-1"), (1, "Register", "n-2")]
