"""The web console: the supervisor at the plane, in a browser.

An aiohttp server in the plane's process serves the page (static files of
this package, page/) and one WebSocket, /ws. Over it the server pushes what
the plane receives, as JSON objects with a "type", and the page sends:

  {"op": "command", "id": N, "line": "grant handoff=immediate blend=0.3"}
        one supervisor command, carried out by the same code as the console's;
        answered {"type": "reply", "id": N, "ok": true} or "ok": false with the
        console's own "error" text
  {"op": "jog", "axes": [..], "speed": S}
        the operator's jog: one value in [-1, 1] per joint (a joint space) or per
        twist axis (an end-effector or base space), speed in rad/s or m/s; the
        server streams it as intervention chunks at the robot's declared rate
        while a claim is held. Sent again at least every JOG_DEADMAN seconds
        while it lasts, or the stream stops.
  {"op": "jog_stop"}

With a token, /ws takes it as ?token=; a wrong or missing one closes the
socket with code 4001 and the page asks for it.
"""

from __future__ import annotations

import asyncio
import base64
import collections
import json
import math
import time
import weakref
from pathlib import Path
from typing import Any

from aiohttp import WSMsgType, web

from .supervisor import CommandError, Supervisor, enum_name

ASSETS = Path(__file__).resolve().parent / "page"
JOG_DEADMAN = 0.5  # s without a jog message and the stream stops (a page that froze or lost focus)
CLOSE_BAD_TOKEN = 4001
_LOG_KEPT = 500
_PROPRIO_INTERVAL = 0.02  # s; the plot needs no more than 50 samples a second per part

# Twist axes of an end-effector or base space, in the order the page jogs them.
TWIST_AXES = ("x", "y", "z", "roll", "pitch", "yaw")


def _space(robot: Any) -> dict[str, Any]:
    """What the page jogs: the kind of the declared action space, its axes, limits and rate."""
    space = robot.action_space
    kind = space.WhichOneof("space") or ""
    axes: list[str] = []
    limits: list[list[float | None]] = []
    if kind in ("joint_position", "joint_velocity"):
        for joint in getattr(space, kind).joints:
            axes.append(joint.name)
            limits.append([joint.min_position if joint.HasField("min_position") else None,
                           joint.max_position if joint.HasField("max_position") else None])
    elif kind in ("ee_delta", "base_twist"):
        axes = list(TWIST_AXES)
    return {"kind": kind, "axes": axes, "limits": limits, "rate_hz": space.rate_hz or 0.0}


class _Jog:
    """The jog of one page, streamed as intervention chunks at the robot's rate."""

    def __init__(self) -> None:
        self.axes: list[float] = []
        self.speed = 0.0
        self.deadline = 0.0
        self.target: list[float] | None = None  # joint position space: the position commanded last
        self.task: asyncio.Task[None] | None = None


class WebConsole:
    """The page, its WebSocket and the jog streams, on the supervisor's event loop."""

    def __init__(self, supervisor: Supervisor, host: str = "127.0.0.1", port: int = 0, token: str | None = None):
        self.sv = supervisor
        self.host, self.port, self.token = host, port, token
        self.clients: weakref.WeakSet[web.WebSocketResponse] = weakref.WeakSet()
        self.log: collections.deque[dict[str, Any]] = collections.deque(maxlen=_LOG_KEPT)
        self.state: dict[str, Any] = {
            "connected": False, "robot": None, "space": None, "registrations": 0, "flags": [],
            "heartbeat": "", "pings": 0,
            "episode": "", "task": "", "phase": "-", "gate": "-", "claim": "", "claim_held": False,
            "lease": "", "grants": {}, "intervention": "-", "answer": "-", "handoff": "",
        }
        self.stills: dict[str, dict[str, Any]] = {}
        self._proprio_sent: dict[str, float] = {}
        self._jogs: dict[int, _Jog] = {}
        self._last_proprio: dict[str, list[float]] = {}
        self._directives_sent: dict[str, float] = {}  # directive id -> when it went out
        self._runner: web.AppRunner | None = None
        supervisor.line_watchers.append(self._line)
        supervisor.item_watchers.append(self._item)
        supervisor.sent_watchers.append(self._sent)

    # ----------------------------------------------------------- serving

    async def start(self) -> int:
        app = web.Application()
        app.router.add_get("/", self._index)
        app.router.add_get("/ws", self._socket)
        app.router.add_static("/static/", ASSETS)
        self._runner = web.AppRunner(app, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, self.host, self.port)
        await site.start()
        self.port = self._runner.addresses[0][1]
        return self.port

    async def stop(self) -> None:
        for jog in self._jogs.values():
            if jog.task is not None:
                jog.task.cancel()
        for ws in list(self.clients):
            await ws.close()
        if self._runner is not None:
            await self._runner.cleanup()

    async def _index(self, request: web.Request) -> web.StreamResponse:
        return web.FileResponse(ASSETS / "index.html")

    async def _socket(self, request: web.Request) -> web.WebSocketResponse:
        ws = web.WebSocketResponse(heartbeat=10)
        await ws.prepare(request)
        if self.token is not None and request.query.get("token") != self.token:
            await ws.close(code=CLOSE_BAD_TOKEN, message=b"invalid token")
            return ws
        self.clients.add(ws)
        await ws.send_json({"type": "hello", "state": self.state, "log": list(self.log),
                            "stills": list(self.stills.values()), "token": self.token is not None})
        jog = self._jogs[id(ws)] = _Jog()
        try:
            async for msg in ws:
                if msg.type != WSMsgType.TEXT:
                    continue
                try:
                    request_ = json.loads(msg.data)
                    await self._handle(ws, jog, request_)
                except (ValueError, TypeError, KeyError) as e:
                    await ws.send_json({"type": "reply", "id": None, "ok": False, "error": f"bad request: {e}"})
        finally:
            # A page that goes away stops its jog at once.
            self._stop_jog(jog)
            self._jogs.pop(id(ws), None)
        return ws

    async def _handle(self, ws: web.WebSocketResponse, jog: _Jog, request: dict[str, Any]) -> None:
        op = request.get("op")
        if op == "command":
            reply: dict[str, Any] = {"type": "reply", "id": request.get("id"), "ok": True}
            try:
                await self.sv.command(str(request["line"]))
            except CommandError as e:
                reply.update(ok=False, error=str(e))
            await ws.send_json(reply)
        elif op == "jog":
            error = self._jog(jog, [float(a) for a in request["axes"]], float(request.get("speed", 0.2)))
            if error:
                await ws.send_json({"type": "jog", "ok": False, "error": error})
        elif op == "jog_stop":
            self._stop_jog(jog)
        else:
            raise ValueError(f"unknown op {op!r}")

    # -------------------------------------------------------------- jog

    def _jog(self, jog: _Jog, axes: list[float], speed: float) -> str | None:
        space = self.state["space"]
        if space is None:
            return "no robot has registered yet"
        if not self.state["claim_held"]:
            self._stop_jog(jog)
            return "no claim held: grant one first"
        if space["kind"] not in ("joint_position", "joint_velocity", "ee_delta", "base_twist"):
            return f"cannot jog a {space['kind'] or 'undeclared'} space"
        if len(axes) != len(space["axes"]):
            return f"expected {len(space['axes'])} jog axes, not {len(axes)}"
        jog.axes = [max(-1.0, min(1.0, a)) if math.isfinite(a) else 0.0 for a in axes]
        jog.speed = max(0.0, speed)
        jog.deadline = time.monotonic() + JOG_DEADMAN
        if jog.task is None or jog.task.done():
            if space["kind"] == "joint_position":
                position = self._last_position()
                if position is None:
                    return "no proprioception yet to jog from"
                jog.target = position
            jog.task = asyncio.ensure_future(self._stream_jog(jog, space))
        return None

    def _last_position(self) -> list[float] | None:
        sample = self._last_proprio.get("")
        if sample is None and self._last_proprio:
            sample = next(iter(self._last_proprio.values()))
        return list(sample) if sample else None

    def _stop_jog(self, jog: _Jog) -> None:
        jog.axes = []
        if jog.task is not None:
            jog.task.cancel()
            jog.task = None

    async def _stream_jog(self, jog: _Jog, space: dict[str, Any]) -> None:
        period = 1.0 / (space["rate_hz"] or 50.0)
        next_tick = time.monotonic()
        while jog.axes and self.state["claim_held"] and time.monotonic() < jog.deadline:
            action = self.sv.schema["Action"]()
            kind = space["kind"]
            if kind == "joint_position":
                assert jog.target is not None
                for i, (value, axis) in enumerate(zip(jog.target, jog.axes)):
                    low, high = space["limits"][i] if i < len(space["limits"]) else (None, None)
                    value += axis * jog.speed * period
                    value = max(low, value) if low is not None else value
                    jog.target[i] = min(high, value) if high is not None else value
                action.joint_position.values.extend(jog.target)
            elif kind == "joint_velocity":
                action.joint_velocity.values.extend(a * jog.speed for a in jog.axes)
            else:
                twist = action.ee_delta if kind == "ee_delta" else action.base_twist
                v = [a * jog.speed for a in jog.axes]
                twist.linear.x, twist.linear.y, twist.linear.z = v[:3]
                twist.angular.x, twist.angular.y, twist.angular.z = v[3:]
            try:
                self.sv.intervene([action])
            except CommandError as e:
                self._broadcast({"type": "jog", "ok": False, "error": str(e)})
                break
            next_tick += period
            await asyncio.sleep(max(0.0, next_tick - time.monotonic()))
        jog.axes = []
        self._broadcast({"type": "jog", "ok": True, "streaming": False})

    # ------------------------------------------------------ what is pushed

    def _broadcast(self, item: dict[str, Any]) -> None:
        data = json.dumps(item)
        for ws in list(self.clients):
            if not ws.closed:
                asyncio.ensure_future(self._send_str(ws, data))

    @staticmethod
    async def _send_str(ws: web.WebSocketResponse, data: str) -> None:
        try:
            await ws.send_str(data)
        except (ConnectionError, RuntimeError):
            pass  # the page went away; its handler cleans up

    def _set(self, **changes: Any) -> None:
        self.state.update(changes)
        self._broadcast({"type": "state", "state": changes})

    def _line(self, text: str) -> None:
        entry = {"type": "log", "t": round(time.monotonic() - self.sv.t0, 3), "kind": _kind_of(text), "text": text}
        self.log.append(entry)
        self._broadcast(entry)

    def _sent(self, message: Any) -> None:
        arm = message.WhichOneof("msg")
        directive_id = getattr(getattr(message, arm), "directive_id", "") if arm else ""
        if directive_id:
            # The one round trip the plane can time itself: a directive out, its ack back.
            self._directives_sent[directive_id] = time.monotonic()
            while len(self._directives_sent) > _LOG_KEPT:
                self._directives_sent.pop(next(iter(self._directives_sent)))
        if arm != "intervention_chunk":
            return
        chunk = message.intervention_chunk
        values = []
        for action in chunk.actions:
            target = action.WhichOneof("target")
            if target in ("joint_position", "joint_velocity"):
                values.append(list(getattr(action, target).values))
            elif target in ("ee_delta", "base_twist"):
                t = getattr(action, target)
                values.append([t.linear.x, t.linear.y, t.linear.z, t.angular.x, t.angular.y, t.angular.z])
        if values:
            self._broadcast({"type": "action", "seq": chunk.seq, "values": values[-1], "steps": len(values)})

    def _item(self, rpc: str, kind: str, message: Any, extra: dict[str, Any]) -> None:
        if kind in ("open", "close") and rpc == "Heartbeat":
            self._set(heartbeat="open" if any(s.rpc == "Heartbeat" for s in self.sv.streams.values()) else "closed")
        if kind in ("open", "close") and rpc == "GateActions":
            self._set(connected=kind == "open" or any(s.rpc == "GateActions" for s in self.sv.streams.values()))
            if kind == "close":
                self._set(claim_held=False, answer="-")
        if kind != "message" or message is None:
            return
        if rpc == "Register":
            self._set(robot={"name": message.robot.name, "robot_id": message.robot.robot_id,
                             "project": message.project,
                             "client": f"{message.client.implementation} {message.client.version}",
                             "cameras": [c.name for c in message.robot.cameras]},
                      space=_space(message.robot), registrations=self.state["registrations"] + 1,
                      grants={enum_name(g, "verb"): "declared" for g in message.robot.grants},
                      flags=self.sv._accepted(message.feature_flags))
        elif rpc == "GateActions":
            self._gate(message)
        elif rpc == "StreamObservations":
            self._observation(message)
        elif rpc == "Heartbeat":
            # Today's SDK opens the stream but sends no pings; a client that does reports its own RTT.
            self._set(pings=self.state["pings"] + 1, rtt_ms=round(message.signals.control_rtt_ns / 1e6, 2))

    def _gate(self, message: Any) -> None:
        arm = message.WhichOneof("msg")
        if arm == "ack":
            ack = message.ack
            sent = self._directives_sent.pop(ack.directive_id, None)
            if sent is not None:
                self._set(ack_rtt_ms=round((time.monotonic() - sent) * 1e3, 1))
            self._broadcast({"type": "ack", "directive_id": ack.directive_id, "accepted": ack.accepted,
                             "reason": ack.reason})
        elif arm == "status":
            self._set(gate=enum_name(message.status, "mode"), claim=message.status.active_claim_id or "")
        elif arm == "event":
            self._event(message.event)

    def _event(self, event: Any) -> None:
        arm = event.WhichOneof("event")
        body: Any = getattr(event, arm) if arm else None
        changes: dict[str, Any] = {}
        if event.episode_id and event.episode_id != self.state["episode"]:
            changes.update(episode=event.episode_id, task="")
        if arm == "state":
            changes["phase"] = enum_name(body, "to")
            if changes["phase"] == "terminal":
                changes.update(claim_held=False, intervention="-", answer="-")
        elif arm == "gate":
            changes["gate"] = enum_name(body, "to")
            if changes["gate"] == "passthrough":
                changes["answer"] = "pass"
        elif arm == "claim":
            what = enum_name(body, "kind")
            if what == "granted":
                changes.update(claim=body.claim.claim_id, claim_held=True,
                               handoff=body.claim.handoff.WhichOneof("policy") or self.state["handoff"])
            elif body.claim.claim_id == self.state["claim"] or not body.claim.claim_id:
                changes.update(claim_held=False)
        elif arm == "lease":
            changes["lease"] = body.lease.holder_client_id if enum_name(body, "kind") in ("acquired", "handed_off") \
                else ""
        elif arm == "intervention":
            phase = enum_name(body, "phase")
            changes["intervention"] = phase
            changes["answer"] = self._answer(phase)
        elif arm == "agent_invite":
            changes["task"] = body.prompt  # an agent-invited episode's task is its invite's prompt
        elif arm == "grant":
            changes["grants"] = {**self.state["grants"], enum_name(body, "verb"): enum_name(body, "to")}
        if changes:
            self._set(**changes)

    def _answer(self, phase: str) -> str:
        """What the robot's gate answers its loop in this phase of the intervention."""
        if phase == "engage":
            return "blend" if self.state["handoff"] == "immediate" else "hold"
        if phase == "settle":
            return "substitute"
        return "pass"

    def _observation(self, update: Any) -> None:
        arm = update.WhichOneof("payload")
        if arm == "proprio":
            body = update.proprio
            self._last_proprio[body.part] = list(body.joint_pos)
            now = time.monotonic()
            if now - self._proprio_sent.get(body.part, -1.0) < _PROPRIO_INTERVAL:
                return
            self._proprio_sent[body.part] = now
            self._broadcast({"type": "proprio", "part": body.part, "t": update.t_ns / 1e9,
                             "joint_pos": list(body.joint_pos)})
        elif arm == "still":
            body = update.still
            encoding = enum_name(body, "encoding")
            mime = "image/jpeg" if "jpeg" in encoding else "image/png" if "png" in encoding else None
            still = {"type": "still", "camera": body.camera, "frame_seq": body.frame_seq, "width": body.width,
                     "height": body.height, "encoding": encoding,
                     "src": f"data:{mime};base64,{base64.b64encode(body.data).decode('ascii')}" if mime else None}
            self.stills[body.camera] = still
            self._broadcast(still)


def _kind_of(text: str) -> str:
    """The kind a log line is filtered by: its first word (event, ack, proprio, still, >, ...)."""
    word = text.split(maxsplit=1)[0] if text.strip() else ""
    if word == ">":
        return "command"
    if word in ("event", "ack", "proprio", "still", "status", "register", "negotiate", "heartbeat", "series"):
        return word
    if word in ("GateActions", "StreamObservations"):
        return "stream"
    if word.startswith("error") or ":" in word:
        return "error"
    return "other"
