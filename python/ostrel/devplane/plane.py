"""The ControlPlane gRPC service of the local control plane, and its control socket.

One asyncio event loop runs both servers, so every piece of state here is
touched by one thread only and records get their sequence numbers in the
order the loop saw them.
"""

from __future__ import annotations

import asyncio
import base64
import json
import time
from dataclasses import dataclass, field
from collections.abc import AsyncIterator, Awaitable, Callable
from typing import Any, TextIO

import grpc
from google.protobuf import json_format

from .schema import Schema

SERVICE = "ostrel.v0.ControlPlane"
STREAMS = ("GateActions", "Heartbeat", "StreamObservations")

_END = object()  # ends a stream cleanly

_Context = grpc.aio.ServicerContext[Any, Any]


def _serialize(message: Any) -> bytes:
    # Raw bytes pass through unparsed, so a test can send malformed payloads.
    return message if isinstance(message, bytes) else message.SerializeToString()


def _status_code(name: str) -> grpc.StatusCode:
    try:
        return grpc.StatusCode[name]
    except KeyError:
        raise ValueError(f"unknown status code {name!r}") from None


@dataclass
class _Abort:
    code: grpc.StatusCode
    details: str


@dataclass
class _Stream:
    """One open call of a streaming RPC."""

    id: int
    rpc: str
    peer: str
    outbox: asyncio.Queue[Any] = field(default_factory=asyncio.Queue)


class ControlPlane:
    """A scriptable ostrel.v0.ControlPlane service.

    Every request it receives is recorded in arrival order; the control
    socket (see the package docstring) reads the records and scripts what
    the service does next.
    """

    def __init__(self, schema: Schema, host: str = "127.0.0.1", port: int = 0, token: str | None = None,
                 tls: tuple[bytes, bytes] | None = None, record_file: TextIO | None = None):
        self.schema = schema
        self.host = host
        self.port = port
        self.token = token
        self.tls = tls  # (private key PEM, certificate chain PEM)
        self.accept_flags: list[str] | None = None  # None: every declared flag
        self.fail: dict[str, _Abort] = {}
        self.stall_setup: set[str] = set()
        self.responses: dict[str, Any] = {}
        self.records: list[dict[str, Any]] = []
        self.record_file = record_file  # every record is also appended here, one JSON line each, flushed
        self.streams: dict[int, _Stream] = {}
        self.registrations = 0
        self._next_stream = 1
        self._unstalled = asyncio.Event()
        self._unstalled.set()
        self._changed = asyncio.Event()
        self._server: grpc.aio.Server | None = None
        self._stop = asyncio.Event()

    # ----------------------------------------------------------------- serving

    async def serve(self) -> None:
        """Starts (or restarts) the gRPC server on self.port."""
        if self._server is not None:
            return
        handlers = {
            "Register": self._unary("Register", "RegisterRequest", self._register),
            "Negotiate": self._unary("Negotiate", "NegotiateRequest", self._negotiate),
            "ClaimEpisode": self._unary("ClaimEpisode", "ClaimEpisodeRequest", self._claim_episode),
            "HandoffLease": self._unary("HandoffLease", "HandoffLeaseRequest", self._handoff_lease),
            "RequestReset": grpc.unary_stream_rpc_method_handler(
                self._request_reset, request_deserializer=self.schema["ResetRequest"].FromString,
                response_serializer=_serialize),
            "GateActions": self._bidi("GateActions", "GateClientMessage"),
            "Heartbeat": self._bidi("Heartbeat", "HeartbeatPing"),
            "StreamObservations": self._bidi("StreamObservations", "ObservationUpdate"),
        }
        server = grpc.aio.server()
        server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, handlers),))
        address = f"{self.host}:{self.port}"
        try:
            if self.tls:
                creds = grpc.ssl_server_credentials([self.tls])
                self.port = server.add_secure_port(address, creds)
            else:
                self.port = server.add_insecure_port(address)
        except RuntimeError:  # newer grpcio raises where older ones returned port 0
            self.port = 0
        if self.port == 0:
            raise RuntimeError(f"cannot listen on {address} (is the port in use?)")
        await server.start()
        self._server = server

    async def refuse(self) -> None:
        """Stops serving: open calls end, new connections are refused."""
        server, self._server = self._server, None
        if server is not None:
            await server.stop(grace=0)

    async def run_until_stopped(self) -> None:
        await self._stop.wait()
        await self.refuse()

    def stop(self) -> None:
        self._stop.set()

    # --------------------------------------------------------------- recording

    def record(self, rpc: str, kind: str, peer: str, message: Any = None, **extra: Any) -> None:
        entry = {"seq": len(self.records), "rpc": rpc, "kind": kind, "peer": peer, "t": time.time()}
        if message is not None:
            entry["json"] = json_format.MessageToDict(message)
            entry["b64"] = base64.b64encode(message.SerializeToString()).decode("ascii")
        entry.update(extra)
        self.records.append(entry)
        if self.record_file is not None:
            # Flushed at once, so the file holds everything received even when
            # the process is killed.
            self.record_file.write(json.dumps(entry) + "\n")
            self.record_file.flush()
        self._changed.set()

    async def wait_records(self, match: dict[str, Any], count: int, since: int, timeout: float) -> list[dict[str, Any]]:
        """Records from `since` on whose fields equal `match`, once there are `count` (or at the time-out)."""
        deadline = time.monotonic() + min(max(timeout, 0.0), 120.0)
        while True:
            found = [r for r in self.records[since:] if all(r.get(k) == v for k, v in match.items())]
            remaining = deadline - time.monotonic()
            if len(found) >= count or remaining <= 0:
                return found
            self._changed.clear()
            try:
                await asyncio.wait_for(self._changed.wait(), timeout=remaining)
            except asyncio.TimeoutError:
                pass

    # ---------------------------------------------------------------- handlers

    async def _admit(self, rpc: str, context: _Context) -> dict[str, Any]:
        """Records the call's metadata; aborts on a wrong token or an injected failure."""
        metadata = {k: v for k, v in (context.invocation_metadata() or ()) if isinstance(v, str)}
        authorization = metadata.get("authorization")
        if self.token is not None and authorization != f"Bearer {self.token}":
            self.record(rpc, "rejected", context.peer(), authorization=authorization)
            await context.abort(grpc.StatusCode.UNAUTHENTICATED, "invalid bearer token")
        failure = self.fail.get(rpc)
        if failure is not None:
            self.record(rpc, "failed", context.peer(), authorization=authorization)
            await context.abort(failure.code, failure.details)
        return {"authorization": authorization}

    def _unary(self, rpc: str, request_type: str, respond: Callable[[Any], Any]) -> grpc.RpcMethodHandler[Any, Any]:
        async def handler(request: Any, context: _Context) -> Any:
            extra = await self._admit(rpc, context)
            self.record(rpc, "message", context.peer(), request, **extra)
            return respond(request)

        return grpc.unary_unary_rpc_method_handler(
            handler, request_deserializer=self.schema[request_type].FromString, response_serializer=_serialize)

    def _accepted(self, declared: Any) -> list[str]:
        if self.accept_flags is None:
            return list(declared)
        return [flag for flag in declared if flag in self.accept_flags]

    def _register(self, request: Any) -> Any:
        self.registrations += 1
        if "Register" in self.responses:
            return self.responses["Register"]
        return self.schema["RegisterResponse"](
            session_id=f"devplane-session-{self.registrations}", t_server_unix_ns=time.time_ns(),
            accepted_feature_flags=self._accepted(request.feature_flags), detail="ostrel devplane")

    def _negotiate(self, request: Any) -> Any:
        if "Negotiate" in self.responses:
            return self.responses["Negotiate"]
        return self.schema["NegotiateResponse"](
            accepted_feature_flags=self._accepted(request.feature_flags), codecs_accepted=True,
            detail="ostrel devplane")

    def _claim_episode(self, request: Any) -> Any:
        if "ClaimEpisode" in self.responses:
            return self.responses["ClaimEpisode"]
        return self.schema["ClaimEpisodeResponse"](granted=False, detail="ostrel devplane grants no claims")

    def _handoff_lease(self, request: Any) -> Any:
        return self.responses.get("HandoffLease") or self.schema["HandoffLeaseResponse"]()

    async def _request_reset(self, request: Any, context: _Context) -> AsyncIterator[Any]:
        extra = await self._admit("RequestReset", context)
        self.record("RequestReset", "message", context.peer(), request, **extra)
        progress = self.schema["ResetProgress"]
        for phase in ("RESET_PHASE_PLANNING", "RESET_PHASE_EXECUTING", "RESET_PHASE_VERIFYING"):
            yield progress(phase=phase, strategy="devplane", detail=phase.lower())
        done = progress(phase="RESET_PHASE_DONE", strategy="devplane", detail="done")
        done.result.ok = True
        yield done

    def _bidi(self, rpc: str, request_type: str) -> grpc.RpcMethodHandler[Any, Any]:
        async def handler(request_iterator: Any, context: _Context) -> None:
            await self._run_stream(rpc, context)

        return grpc.stream_stream_rpc_method_handler(
            handler, request_deserializer=self.schema[request_type].FromString, response_serializer=_serialize)

    async def _run_stream(self, rpc: str, context: _Context) -> None:
        extra = await self._admit(rpc, context)
        stream = _Stream(self._next_stream, rpc, context.peer())
        self._next_stream += 1
        if rpc in self.stall_setup:
            # Never send response headers: the client's set-up has to give up.
            self.record(rpc, "stalled", stream.peer, stream=stream.id, **extra)
            await asyncio.Event().wait()
        await context.send_initial_metadata(())
        self.streams[stream.id] = stream
        self.record(rpc, "open", stream.peer, stream=stream.id, **extra)
        reader = asyncio.ensure_future(self._read_stream(stream, context))
        ended = "client"
        try:
            while True:
                item = await stream.outbox.get()
                if item is _END:
                    ended = "server"
                    break
                if isinstance(item, _Abort):
                    ended = "server"
                    await context.abort(item.code, item.details)
                await self._unstalled.wait()
                await context.write(item)
        finally:
            reader.cancel()
            self.streams.pop(stream.id, None)
            self.record(rpc, "close", stream.peer, stream=stream.id, ended=ended)

    async def _read_stream(self, stream: _Stream, context: _Context) -> None:
        while True:
            await self._unstalled.wait()
            message = await context.read()
            if message is grpc.aio.EOF:
                stream.outbox.put_nowait(_END)
                return
            self.record(stream.rpc, "message", stream.peer, message, stream=stream.id)
            if stream.rpc == "Heartbeat":
                stream.outbox.put_nowait(self.schema["HeartbeatAck"](
                    t_server_unix_ns=time.time_ns(), echo_t_ns=message.t_ns))
            elif stream.rpc == "StreamObservations":
                stream.outbox.put_nowait(self.schema["ObservationAck"](t_server_unix_ns=time.time_ns()))

    # ---------------------------------------------------------- control socket

    def _newest(self, rpc: str) -> _Stream:
        open_streams = [s for s in self.streams.values() if s.rpc == rpc]
        if not open_streams:
            raise ValueError(f"no open {rpc} stream")
        return max(open_streams, key=lambda s: s.id)

    def _message(self, type_name: str, request: dict[str, Any]) -> Any:
        if "b64" in request:
            return base64.b64decode(request["b64"])
        return json_format.ParseDict(request.get("message", {}), self.schema[type_name]())

    async def control(self, request: dict[str, Any]) -> dict[str, Any]:
        """Carries out one control request; see the package docstring."""
        op = request.get("op")
        handler = self._CONTROL_OPS.get(op) if isinstance(op, str) else None
        if handler is None:
            raise ValueError(f"unknown op {op!r}")
        return await handler(self, request)

    async def _op_ping(self, request: dict[str, Any]) -> dict[str, Any]:
        return {}

    async def _op_state(self, request: dict[str, Any]) -> dict[str, Any]:
        open_counts = {rpc: sum(1 for s in self.streams.values() if s.rpc == rpc) for rpc in STREAMS}
        return {"port": self.port, "serving": self._server is not None, "open": open_counts,
                "records": len(self.records), "registrations": self.registrations}

    async def _op_accept_flags(self, request: dict[str, Any]) -> dict[str, Any]:
        flags = request.get("flags")
        self.accept_flags = None if flags is None else [str(f) for f in flags]
        return {}

    async def _op_send(self, request: dict[str, Any]) -> dict[str, Any]:
        rpc = request.get("rpc", "GateActions")
        types = {"GateActions": "GateServerMessage", "Heartbeat": "HeartbeatAck"}
        if rpc not in types:
            raise ValueError(f"cannot send on {rpc!r}")
        stream = self._newest(rpc)
        stream.outbox.put_nowait(self._message(types[rpc], request))
        return {"stream": stream.id}

    async def _op_respond(self, request: dict[str, Any]) -> dict[str, Any]:
        rpc = request["rpc"]
        types = {"Register": "RegisterResponse", "Negotiate": "NegotiateResponse",
                 "ClaimEpisode": "ClaimEpisodeResponse", "HandoffLease": "HandoffLeaseResponse"}
        if rpc not in types:
            raise ValueError(f"cannot script responses of {rpc!r}")
        if request.get("message") is None and "b64" not in request:
            self.responses.pop(rpc, None)
        else:
            self.responses[rpc] = self._message(types[rpc], request)
        return {}

    async def _op_end_streams(self, request: dict[str, Any]) -> dict[str, Any]:
        code = request.get("code")
        item = _END if code is None else _Abort(_status_code(code), request.get("details", ""))
        ended = 0
        for stream in list(self.streams.values()):
            if request.get("rpc") in (None, stream.rpc):
                stream.outbox.put_nowait(item)
                ended += 1
        return {"ended": ended}

    async def _op_fail(self, request: dict[str, Any]) -> dict[str, Any]:
        rpc, code = request["rpc"], request.get("code")
        if code is None:
            self.fail.pop(rpc, None)
        else:
            self.fail[rpc] = _Abort(_status_code(code), request.get("details", "injected by devplane"))
        return {}

    async def _op_stall_setup(self, request: dict[str, Any]) -> dict[str, Any]:
        rpc = request.get("rpc", "GateActions")
        (self.stall_setup.add if request.get("on", True) else self.stall_setup.discard)(rpc)
        return {}

    async def _op_stall(self, request: dict[str, Any]) -> dict[str, Any]:
        (self._unstalled.clear if request.get("on", True) else self._unstalled.set)()
        return {}

    async def _op_refuse(self, request: dict[str, Any]) -> dict[str, Any]:
        await self.refuse()
        return {}

    async def _op_serve(self, request: dict[str, Any]) -> dict[str, Any]:
        await self.serve()
        return {"port": self.port}

    async def _op_records(self, request: dict[str, Any]) -> dict[str, Any]:
        since = int(request.get("since", 0))
        return {"records": self.records[since:], "next": len(self.records)}

    async def _op_wait(self, request: dict[str, Any]) -> dict[str, Any]:
        match: dict[str, Any] = {k: request[k] for k in ("rpc", "kind", "peer", "stream") if k in request}
        found = await self.wait_records(match, int(request.get("count", 1)), int(request.get("since", 0)),
                                        float(request.get("timeout", 10.0)))
        return {"records": found, "complete": len(found) >= int(request.get("count", 1))}

    async def _op_shutdown(self, request: dict[str, Any]) -> dict[str, Any]:
        self.stop()
        return {}

    _CONTROL_OPS: dict[str, Callable[[ControlPlane, dict[str, Any]], Awaitable[dict[str, Any]]]] = {
        "ping": _op_ping,
        "state": _op_state,
        "accept_flags": _op_accept_flags,
        "send": _op_send,
        "respond": _op_respond,
        "end_streams": _op_end_streams,
        "fail": _op_fail,
        "stall_setup": _op_stall_setup,
        "stall": _op_stall,
        "refuse": _op_refuse,
        "serve": _op_serve,
        "records": _op_records,
        "wait": _op_wait,
        "shutdown": _op_shutdown,
    }

    async def serve_control(self, host: str, port: int) -> asyncio.Server:
        async def session(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
            try:
                while line := await reader.readline():
                    try:
                        reply = {"ok": True, **await self.control(json.loads(line))}
                    except Exception as error:  # every failure is an answer, never a dead socket
                        reply = {"ok": False, "error": f"{type(error).__name__}: {error}"}
                    writer.write(json.dumps(reply).encode() + b"\n")
                    await writer.drain()
            except (ConnectionError, asyncio.IncompleteReadError):
                pass
            except asyncio.CancelledError:
                pass  # the plane is shutting down with this client still connected
            finally:
                writer.close()

        return await asyncio.start_server(session, host, port, limit=64 * 1024 * 1024)
