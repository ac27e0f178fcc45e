"""ostrel devplane: a local, scriptable ostrel.v0 control plane.

It serves the ostrel.v0.ControlPlane gRPC service on loopback, for
integrators who want to try a robot against a plane on their own machine and
for tests, and is scripted through a second loopback socket. Run it in its
own process:

    ostrel-devplane (or python -m ostrel.devplane)
                    [--host 127.0.0.1] [--port 0] [--control-port 0]
                    [--token TOKEN] [--tls-cert PEM --tls-key PEM]
                    [--stall-setup] [--record-file PATH] [--exit-with-stdin]
                    [--console] [--script FILE] [--show-heartbeats] [--obs-interval S]
                    [--web [--web-port N]]

On start it prints one JSON line on stdout, {"grpc_port": N,
"control_port": M}, and then serves until told to shut down (or, with
--exit-with-stdin, until its standard input closes, so it never outlives the
test that started it). The message classes come from the .proto files
shipped in the package (or proto/ of the source tree), compiled at start-up
(schema.py); nothing generated is stored.

With --console (the default on a terminal) or --script FILE a supervisor sits
at the plane (supervisor.py): it shows what the robot sends, one line each,
and takes supervisor commands (claims, intervention streams, episode
directives, reset windows, agent invites, waits) from standard input or the
file. A script exits the process when it ends, with status 1 if a step failed.
With --web the same supervisor is also a page in a browser (web.py): it
prints "web console: http://HOST:PORT/" after the ports line; off loopback it
needs --token, which the page then asks for.

The service
-----------
- Register answers with session id "devplane-session-<n>", the server's wall
  clock, and as accepted flags the declared ones (all of them, or those in
  the list set by accept_flags). Negotiate answers alike. ClaimEpisode denies
  ("ostrel devplane grants no claims"); HandoffLease answers an empty
  response; any of these can be scripted with respond.
- RequestReset streams PLANNING, EXECUTING, VERIFYING, then DONE with a
  result ok = true.
- GateActions, Heartbeat and StreamObservations send their response headers
  at once (unless stall_setup) and record every request. Heartbeat answers
  each ping with a HeartbeatAck echoing its t_ns; StreamObservations
  acknowledges each update.
- With --token, every call must carry "authorization: Bearer <token>";
  otherwise it fails with UNAUTHENTICATED "invalid bearer token".

The control socket
------------------
TCP on the same host, one JSON object per line each way. Every request has
an "op"; every answer has "ok" (true, or false with "error") plus the op's
own fields. Messages are given as their proto3 JSON ("message") or as base64
of their binary form ("b64", sent as is even when it does not parse).

  ping                                   -> {}
  state                                  -> port, serving, open {rpc: n}, records, registrations
  accept_flags  flags: [..] | null       which declared flags Register/Negotiate accept (null: all)
  send          rpc: GateActions|Heartbeat, message | b64
                                         -> stream: on the newest open stream of that RPC
  respond       rpc: Register|Negotiate|ClaimEpisode|HandoffLease, message | b64 | null
                                         scripted answer of that unary RPC (null: default)
  end_streams   rpc?, code?, details?    end open streams: cleanly, or with that status code
                                         (a grpc.StatusCode name) -> ended
  fail          rpc, code | null, details?
                                         calls of that RPC fail with the code from now on
  stall_setup   rpc? (GateActions), on   new streams of that RPC never send headers
  stall         on                       open streams stop reading and writing, but stay open
  refuse                                 stop serving: calls end, connections are refused
  serve                                  serve again on the same port -> port
  records       since?                   -> records [..], next
  wait          rpc?, kind?, peer?, stream?, count, since?, timeout (s)
                                         -> records: the matching ones once there are count of
                                            them (or at the time-out), complete
  shutdown                               stop the process

A record is {"seq", "rpc", "kind", "peer", "t"} plus, for a message, its
"json" and "b64"; kind is "message" (a request), "open"/"close" (a stream;
"close" says who "ended" it), "stalled" (a stream held at set-up),
"rejected" (wrong or missing token) or "failed" (an injected failure).
Calls and streams carry their "authorization" metadata; stream records carry
their "stream" id. Records are numbered in the order the plane received
them, across all RPCs and connections; "peer" tells connections apart.
With --record-file every record is also appended to that file as one JSON
line, flushed at once, so what a killed plane had received can still be read.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from .extra import missing_extra

if TYPE_CHECKING:
    from .plane import ControlPlane
    from .schema import Schema

__all__ = ["ControlPlane", "Schema"]

# Imported on first use, so that the package (and its command's help for a
# missing extra) imports without grpc.
def __getattr__(name: str) -> Any:
    try:
        if name == "ControlPlane":
            from .plane import ControlPlane

            return ControlPlane
        if name == "Schema":
            from .schema import Schema

            return Schema
    except ModuleNotFoundError as e:
        extra = missing_extra(e)
        if extra is None:
            raise
        raise extra from e
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
