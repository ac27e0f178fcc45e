"""A remote supervisor at the local control plane: commands, waits and a live display.

`Supervisor` is the plane with a person (or a script) at it. It shows what the
robot sends, one line each, and carries out supervisor commands: claims,
intervention streams, episode directives, reset windows and agent invites.
Commands come from an interactive console or a script file, one per line;
HELP below lists them. Everything runs on the plane's event loop thread.
"""

from __future__ import annotations

import asyncio
import shlex
import sys
import threading
import time
from dataclasses import dataclass, field
from collections.abc import Awaitable, Callable, Sequence
from typing import Any, TextIO

from .plane import ControlPlane

HELP = """\
Commands (one per line; `#` starts a comment; options are key=value):

  grant [claim=ID] [source=teleop] [actor=teleoperator] [id=operator]
        [handoff=immediate|chunk-boundary|hold-first] [blend=S] [max_wait=S]
                          grant a claim and engage it (the robot hands over: by default
                          as it declares, else with that handoff; blend= is the immediate
                          handoff's cross-fade, max_wait= the chunk boundary's cap)
  release [claim=ID]      hand the robot back (default: the claim last granted)
  retake [claim=ID]       end the episode as a retake; a successor opens under the claim
  joints V1 V2 ... [part=NAME]
                          one joint-position step as an intervention chunk
  trajectory FROM TO [steps=50] [period=0.01] [chunk=N] [part=NAME]
                          a straight joint trajectory FROM -> TO (comma-separated values),
                          one step per period
  twist VX VY VZ WX WY WZ [duration=1] [period=0.01] [chunk=N] [base=no] [part=NAME]
                          a constant end-effector (or base=yes: base) twist
                          Both go out as one intervention chunk, or with chunk=N as chunks of
                          N steps sent in real time (a newer chunk discards the steps still
                          queued, unless the robot declares chunk-boundary replanning)
  terminate [outcome=abort] [reason=TEXT]
                          end the episode (outcome: success, failure, abort)
  done [outcome=success] [reason=TEXT]
                          mark the episode done
  reset-engage [claim=ID] [source=reset] [actor=EXPECTED] [id=operator]
                          take the open reset window (actor defaults to the one it expects)
  reset-complete [ok=yes] [verified=yes|no|none]
                          complete the engaged reset window
  reset-cancel            withdraw from the reset window
  estop                   request the robot's e-stop verb (VERB_ESTOP); the robot answers
                          with a verb result if it runs verbs a plane requests
  queue-invite | deny-invite [detail=TEXT] | complete-invite [ref=TEXT]
                          answer the agent invite of the current episode; an invite
                          nobody engages times out on the robot's side
  wait event TAG [timeout=30]
                          the next (not yet waited-for) event with that tag: e.g.
                          episode_started, episode_ended, claim.granted, intervention.settle,
                          gate.passthrough, state.terminal, reset_window.opened, agent_invite
  wait ack | register | stream | proprio | still [timeout=30]
                          the next directive answer (a rejection fails the step),
                          registration, opened gate stream, proprioception sample or still
  sleep SECONDS
  state                   what the plane serves and has received
  help
  quit

Every directive carries an id, so the robot answers it with an ack (shown as
`ack`). The Nth `wait` for a tag returns at the Nth such item, however long
ago it arrived, so a script never misses one that came early.
"""

_DEFAULT_TIMEOUT = 30.0
_STREAMS_SHOWN = ("GateActions", "StreamObservations")


class CommandError(Exception):
    """A command that cannot be carried out; the console shows it, a script stops at it."""


def _upper_snake(name: str) -> str:
    return "".join("_" + c if c.isupper() and i else c for i, c in enumerate(name)).upper() + "_"


def enum_name(message: Any, field_name: str) -> str:
    """An enum field's value name without its type prefix, lower case: EPISODE_STATE_RUNNING -> running."""
    enum = message.DESCRIPTOR.fields_by_name[field_name].enum_type
    value = enum.values_by_number.get(getattr(message, field_name))
    if value is None:
        return str(getattr(message, field_name))
    name: str = value.name
    return name.removeprefix(_upper_snake(enum.name)).lower()


# The field of each event arm whose value names the event in a tag (state.running, claim.granted).
_EVENT_KIND_FIELD = {"state": "to", "claim": "kind", "lease": "kind", "intervention": "phase", "gate": "to",
                     "reset_window": "kind", "safety": "kind", "mark": "kind", "fault": "kind"}


def _options(args: list[str]) -> tuple[list[str], dict[str, str]]:
    positional, options = [], {}
    for arg in args:
        key, eq, value = arg.partition("=")
        if eq and key.isidentifier():
            options[key] = value
        else:
            positional.append(arg)
    return positional, options


def _flag(text: str) -> bool | None:
    lowered = text.lower()
    if lowered in ("yes", "true", "1", "on"):
        return True
    if lowered in ("no", "false", "0", "off"):
        return False
    if lowered in ("none", ""):
        return None
    raise CommandError(f"expected yes, no or none, not {text!r}")


def _number(text: str, what: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise CommandError(f"{what}: not a number: {text!r}") from None


def _vector(text: str, what: str) -> list[float]:
    return [_number(v, what) for v in text.split(",") if v.strip()]


def _short(values: Sequence[float], limit: int = 8) -> str:
    shown = ", ".join(f"{v:.3f}" for v in list(values)[:limit])
    return f"[{shown}{', ...' if len(values) > limit else ''}]"


@dataclass
class _Seen:
    """What a wait can count: how many items of each tag arrived, and the acks themselves."""

    counts: dict[str, int] = field(default_factory=dict)
    acks: list[Any] = field(default_factory=list)
    waited: dict[str, int] = field(default_factory=dict)  # how many of each tag a wait already took

    def add(self, tags: set[str]) -> None:
        for tag in tags:
            self.counts[tag] = self.counts.get(tag, 0) + 1


class Supervisor(ControlPlane):
    """The local control plane with a supervisor at it.

    Output goes to `out`, one line per item received (heartbeats only with
    show_heartbeats; observations at most one line per obs_interval seconds
    per camera or part, with the number left out). Observation and heartbeat
    messages are shown but not kept as records (nor written to the record
    file): at robot rates they would fill the memory of a long session. Not
    thread-safe: every method runs on the plane's event loop.
    """

    def __init__(self, *args: Any, out: TextIO | None = None, show_heartbeats: bool = False,
                 obs_interval: float = 0.5, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.out = out if out is not None else sys.stdout
        self.show_heartbeats = show_heartbeats
        self.obs_interval = obs_interval
        self.t0 = time.monotonic()
        self.seen = _Seen()
        self.episode_id = ""
        self.claim_id = ""
        self.reset_claim_id = ""
        self.window: Any = None  # the last reset window event that opened one
        self._directives = 0
        self._claims = 0
        self._chunk_seq = 0
        self._obs_shown: dict[str, float] = {}
        self._obs_skipped: dict[str, int] = {}
        self._arrived = asyncio.Event()
        # Other views of the plane (the web console): each line shown, and each item received
        # as (rpc, kind, message, extra), observations and heartbeats included.
        self.line_watchers: list[Callable[[str], None]] = []
        self.item_watchers: list[Callable[[str, str, Any, dict[str, Any]], None]] = []
        self.sent_watchers: list[Callable[[Any], None]] = []  # each GateServerMessage sent

    # ------------------------------------------------------------ display

    def show(self, text: str) -> None:
        print(f"[{time.monotonic() - self.t0:8.3f}] {text}", file=self.out, flush=True)
        for watch in self.line_watchers:
            watch(text)

    def record(self, rpc: str, kind: str, peer: str, message: Any = None, **extra: Any) -> None:
        if not (kind == "message" and rpc in ("Heartbeat", "StreamObservations")):
            super().record(rpc, kind, peer, message, **extra)
        try:
            self._notice(rpc, kind, message, extra)
            for watch in self.item_watchers:
                watch(rpc, kind, message, extra)
        except Exception as e:  # a message the display cannot read must not end the call carrying it
            self.show(f"{rpc} {kind}: cannot show it: {type(e).__name__}: {e}")
        finally:
            self._arrived.set()

    def _notice(self, rpc: str, kind: str, message: Any, extra: dict[str, Any]) -> None:
        if kind in ("rejected", "failed", "stalled"):
            self.show(f"{rpc} call {kind}")
        elif kind in ("open", "close"):
            if rpc in _STREAMS_SHOWN:
                ended = f" (ended by the {extra['ended']})" if kind == "close" else ""
                self.show(f"{rpc} stream {extra.get('stream')} {kind}{ended}")
            if kind == "open" and rpc == "GateActions":
                self.seen.add({"stream"})
        elif rpc == "Register":
            self.seen.add({"register"})
            self.show(f"register  project {message.project!r}, robot {message.robot.name!r}, "
                      f"client {message.client.implementation} {message.client.version}")
        elif rpc == "Negotiate":
            self.show(f"negotiate  handoff {message.handoff.WhichOneof('policy') or '-'}, "
                      f"lease {enum_name(message, 'lease_enforcement')}")
        elif rpc == "GateActions":
            self._gate_message(message)
        elif rpc == "StreamObservations":
            self._observation(message)
        elif rpc == "Heartbeat":
            if self.show_heartbeats:
                self.show(f"heartbeat  rtt {message.signals.control_rtt_ns / 1e6:.2f} ms")
        elif rpc in ("ClaimEpisode", "HandoffLease", "RequestReset"):
            self.show(f"{rpc} request")

    def _gate_message(self, message: Any) -> None:
        arm = message.WhichOneof("msg")
        if arm == "event":
            self._event(message.event)
        elif arm == "ack":
            ack = message.ack
            self.seen.add({"ack"})
            self.seen.acks.append(ack)
            verdict = "accepted" if ack.accepted else f"rejected: {ack.reason}"
            self.show(f"ack  {ack.directive_id} {verdict}")
        elif arm == "status":
            self.show(f"status  gate {enum_name(message.status, 'mode')}, claim {message.status.active_claim_id or '-'}")
        elif arm == "verb_result":
            self.show(f"verb result  {message.verb_result}".replace("\n", " "))

    def _event(self, event: Any) -> None:
        arm = event.WhichOneof("event")
        body = getattr(event, arm) if arm else None
        tags = {arm or "event"}
        if arm in _EVENT_KIND_FIELD:
            tags.add(f"{arm}.{enum_name(body, _EVENT_KIND_FIELD[arm])}")
        if event.episode_id and event.episode_id != self.episode_id:
            self.episode_id = event.episode_id
            tags.add("episode_opened")
        if arm == "state":
            to, source = enum_name(body, "to"), enum_name(body, "from")
            if to == "running" and source != "intervention":
                tags.add("episode_started")
            if to == "terminal":
                tags.add("episode_ended")
        elif arm == "reset_window" and "reset_window.opened" in tags:
            self.window = body
        self.seen.add(tags)
        self.show(f"event  {event.episode_id or '-'}  {self._describe(arm, body)}")

    def _describe(self, arm: str | None, body: Any) -> str:
        if arm == "state":
            outcome = f" ({enum_name(body, 'outcome')})" if body.outcome else ""
            return f"state {enum_name(body, 'from')} -> {enum_name(body, 'to')}{outcome} {body.reason!r}"
        if arm == "gate":
            return f"gate {enum_name(body, 'from')} -> {enum_name(body, 'to')} {body.reason!r}"
        if arm == "claim":
            actor = enum_name(body.claim.actor, "kind")
            return (f"claim {enum_name(body, 'kind')} {body.claim.claim_id} "
                    f"({body.claim.source_name}, {actor}) {body.detail!r}")
        if arm == "lease":
            return (f"lease {enum_name(body, 'kind')} holder {body.lease.holder_client_id or '-'} "
                    f"{body.detail!r}")
        if arm == "intervention":
            return f"intervention {enum_name(body, 'phase')} {body.claim_id}"
        if arm == "reset_window":
            result = f" ok={body.result.ok}" if body.HasField("result") else ""
            return (f"reset window {enum_name(body, 'kind')} {enum_name(body, 'reset')} "
                    f"expects {enum_name(body, 'expected_actor')} {body.prompt!r}{result}")
        if arm == "fault":
            return f"fault {enum_name(body, 'kind')} from {body.source!r}: {body.detail!r}"
        if arm == "reset_verification":
            verdict = "verified" if body.verified else "not verified"
            late = ", invalidated later" if body.invalidated_async else ""
            return f"reset verification {enum_name(body, 'mode')}: {verdict}{late}"
        if arm == "post_reset":
            return f"post-reset result ok={body.result.ok}, pinned outcome {enum_name(body, 'pinned_outcome')}"
        if arm == "agent_invite":
            return f"agent invite {body.prompt!r}, times out after {body.timeout_ns / 1e9:g} s"
        if body is None:
            return "(empty event)"
        text = " ".join(str(body).split())
        return f"{arm} {text}"

    def _observation(self, update: Any) -> None:
        arm = update.WhichOneof("payload")
        body: Any = getattr(update, arm) if arm else None
        if arm == "proprio":
            self.seen.add({"proprio"})
            key = f"proprio {body.part}".rstrip()
            gripper = f" gripper {body.gripper:.3f}" if body.HasField("gripper") else ""
            text = f"{key}  joint_pos {_short(body.joint_pos)}{gripper}"
        elif arm == "still":
            self.seen.add({"still"})
            key = f"still {body.camera}"
            text = (f"{key}  #{body.frame_seq} {body.width}x{body.height} {enum_name(body, 'encoding')}, "
                    f"{len(body.data) / 1024:.1f} KiB")
        elif arm == "series":
            key = f"series {body.name}"
            text = f"{key}  {_short(body.values)}"
        elif arm == "frame":
            key = f"frame {body.camera}"
            text = f"{key}  #{body.frame_seq}"
        else:
            return
        now = time.monotonic()
        if now - self._obs_shown.get(key, -1e9) < self.obs_interval:
            self._obs_skipped[key] = self._obs_skipped.get(key, 0) + 1
            return
        skipped = self._obs_skipped.pop(key, 0)
        self._obs_shown[key] = now
        self.show(text + (f"  (+{skipped} since the last shown)" if skipped else ""))

    # ---------------------------------------------------------- commands

    async def command(self, line: str) -> bool:
        """Carries out one command line; False once it asks to quit. Raises CommandError."""
        try:
            words = shlex.split(line, comments=True)
        except ValueError as e:
            raise CommandError(str(e)) from None
        if not words:
            return True
        name, args = words[0].lower(), words[1:]
        if name in ("quit", "exit"):
            return False
        handler: Callable[[list[str], dict[str, str]], Awaitable[None]] | None = getattr(self, "_cmd_" + name.replace("-", "_"), None)
        if handler is None:
            raise CommandError(f"unknown command {name!r} (try help)")
        positional, options = _options(args)
        await handler(positional, options)
        return True

    async def _cmd_help(self, positional: list[str], options: dict[str, str]) -> None:
        print(HELP, file=self.out, end="", flush=True)

    async def _cmd_state(self, positional: list[str], options: dict[str, str]) -> None:
        state = await self.control({"op": "state"})
        self.show(f"state  port {state['port']}, serving {state['serving']}, open streams {state['open']}, "
                  f"{state['records']} records, episode {self.episode_id or '-'}, claim {self.claim_id or '-'}")

    async def _cmd_sleep(self, positional: list[str], options: dict[str, str]) -> None:
        if len(positional) != 1:
            raise CommandError("usage: sleep SECONDS")
        await asyncio.sleep(max(0.0, _number(positional[0], "sleep")))

    async def _cmd_wait(self, positional: list[str], options: dict[str, str]) -> None:
        if not positional or (positional[0] == "event") != (len(positional) == 2) or len(positional) > 2:
            raise CommandError("usage: wait event TAG | wait ack|register|stream|proprio|still [timeout=S]")
        tag = positional[-1]
        if positional[0] != "event" and tag not in ("ack", "register", "stream", "proprio", "still"):
            raise CommandError(f"cannot wait for {tag!r}")
        timeout = _number(options.get("timeout", str(_DEFAULT_TIMEOUT)), "timeout")
        deadline = time.monotonic() + timeout
        while True:
            taken = self.seen.waited.get(tag, 0)
            if self.seen.counts.get(tag, 0) > taken:
                self.seen.waited[tag] = taken + 1
                ack = self.seen.acks[taken] if tag == "ack" else None
                if ack is not None and not ack.accepted:
                    raise CommandError(f"directive {ack.directive_id} rejected: {ack.reason}")
                return
            left = deadline - time.monotonic()
            if left <= 0:
                raise CommandError(f"timed out after {timeout:g} s waiting for {' '.join(positional)}")
            self._arrived.clear()
            try:
                await asyncio.wait_for(self._arrived.wait(), timeout=left)
            except asyncio.TimeoutError:
                pass

    # Directives. Each carries a fresh directive id so the robot acknowledges it.

    def _directive_id(self) -> str:
        self._directives += 1
        return f"d-{self._directives}"

    def _send(self, **arms: Any) -> None:
        try:
            stream = self._newest("GateActions")
        except ValueError:
            raise CommandError("no robot is connected (no open GateActions stream)") from None
        message = self.schema["GateServerMessage"](**arms)
        stream.outbox.put_nowait(message)
        for watch in self.sent_watchers:
            watch(message)

    def _claim(self, options: dict[str, str], default_source: str, default_actor: str) -> Any:
        self._claims += 1
        actor = options.get("actor", default_actor).upper()
        claim = self.schema["Claim"](claim_id=options.get("claim", f"c-{self._claims}"),
                                     episode_id=self.episode_id, source_name=options.get("source", default_source))
        try:
            claim.actor.kind = f"ACTOR_KIND_{actor}"
        except ValueError:
            raise CommandError(f"unknown actor kind {actor.lower()!r}") from None
        claim.actor.id = options.get("id", "operator")
        return claim

    def _handoff(self, claim: Any, options: dict[str, str]) -> None:
        kind = options.get("handoff")
        if kind is None:
            for option in ("blend", "max_wait"):
                if option in options:
                    raise CommandError(f"{option}= needs a handoff kind (handoff=...)")
            return
        if kind == "immediate":
            claim.handoff.immediate.blend_ns = int(_number(options.get("blend", "0"), "blend") * 1e9)
        elif kind == "chunk-boundary":
            claim.handoff.chunk_boundary.max_wait_ns = int(_number(options.get("max_wait", "0"), "max_wait") * 1e9)
        elif kind == "hold-first":
            claim.handoff.hold_first.SetInParent()
        else:
            raise CommandError(f"unknown handoff kind {kind!r} (immediate, chunk-boundary or hold-first)")
        for option, needs in (("blend", "immediate"), ("max_wait", "chunk-boundary")):
            if option in options and kind != needs:
                raise CommandError(f"{option}= goes with handoff={needs}")

    def _claim_directive(self, kind: str, claim: Any) -> str:
        directive_id = self._directive_id()
        directive = self.schema["ClaimDirective"](kind=f"CLAIM_DIRECTIVE_KIND_{kind}", directive_id=directive_id)
        directive.claim.CopyFrom(claim)
        self._send(claim=directive)
        return directive_id

    async def _cmd_grant(self, positional: list[str], options: dict[str, str]) -> None:
        claim = self._claim(options, "teleop", "teleoperator")
        self._handoff(claim, options)
        directive_id = self._claim_directive("GRANT", claim)
        self.claim_id = claim.claim_id
        handoff = claim.handoff.WhichOneof("policy")
        self.show(f"> grant {claim.claim_id} to {claim.source_name}"
                  + (f", handoff {handoff.replace('_', '-')}" if handoff else "") + f" ({directive_id})")

    def _held_claim_directive(self, kind: str, options: dict[str, str]) -> None:
        claim_id = options.get("claim", self.claim_id)
        if not claim_id:
            raise CommandError("no claim granted yet; name one with claim=ID")
        directive_id = self._claim_directive(kind, self.schema["Claim"](claim_id=claim_id, episode_id=self.episode_id))
        self.show(f"> {kind.lower()} {claim_id} ({directive_id})")

    async def _cmd_release(self, positional: list[str], options: dict[str, str]) -> None:
        self._held_claim_directive("RELEASE", options)

    async def _cmd_retake(self, positional: list[str], options: dict[str, str]) -> None:
        self._held_claim_directive("RETAKE", options)

    async def _episode_directive(self, kind: str, outcome: str, options: dict[str, str]) -> None:
        directive_id = self._directive_id()
        outcome = options.get("outcome", outcome).upper()
        directive = self.schema["EpisodeDirective"](kind=f"EPISODE_DIRECTIVE_KIND_{kind}", episode_id=self.episode_id,
                                                   reason=options.get("reason", ""), directive_id=directive_id)
        try:
            directive.outcome = f"TERMINAL_OUTCOME_{outcome}"
        except ValueError:
            raise CommandError(f"unknown outcome {outcome.lower()!r}") from None
        self._send(episode=directive)
        self.show(f"> {kind.lower().replace('_', ' ')} {self.episode_id or '-'} {outcome.lower()} ({directive_id})")

    async def _cmd_terminate(self, positional: list[str], options: dict[str, str]) -> None:
        await self._episode_directive("TERMINATE", "abort", options)

    async def _cmd_done(self, positional: list[str], options: dict[str, str]) -> None:
        await self._episode_directive("MARK_DONE", "success", options)

    async def _cmd_estop(self, positional: list[str], options: dict[str, str]) -> None:
        self._directives += 1
        request_id = f"estop-{self._directives}"
        self._send(verb=self.schema["VerbRequest"](verb="VERB_ESTOP", request_id=request_id, t_ns=time.monotonic_ns()))
        self.show(f"> estop ({request_id})")

    # Intervention streams.

    def intervene(self, actions: list[Any]) -> Any:
        """Sends the actions as one intervention chunk; the chunk sent."""
        chunk = self._chunk(actions)
        self._send(intervention_chunk=chunk)
        return chunk

    def _chunk(self, actions: list[Any]) -> Any:
        self._chunk_seq += 1
        chunk = self.schema["ActionChunk"](seq=self._chunk_seq, source_id="devplane", t_emitted_ns=time.monotonic_ns())
        chunk.actions.extend(actions)
        return chunk

    async def _stream(self, steps: list[Any], period: float, per_chunk: int) -> None:
        """Sends the steps in chunks of per_chunk (all: 0), each step due `period` after the one before."""
        per_chunk = per_chunk if per_chunk > 0 else len(steps)
        start = time.monotonic()
        for first in range(0, len(steps), per_chunk):
            await asyncio.sleep(max(0.0, start + first * period - time.monotonic()))
            batch = steps[first:first + per_chunk]
            for i, step in enumerate(batch):
                step.t_offset_ns = int(i * period * 1e9)
            self._send(intervention_chunk=self._chunk(batch))
        # Returns once the last step is due, so the next command follows the motion.
        await asyncio.sleep(max(0.0, start + len(steps) * period - time.monotonic()))

    def _joint_step(self, values: list[float], part: str) -> Any:
        action = self.schema["Action"](part=part)
        action.joint_position.values.extend(values)
        return action

    async def _cmd_joints(self, positional: list[str], options: dict[str, str]) -> None:
        values = [_number(v, "joints") for v in positional]
        if not values:
            raise CommandError("usage: joints V1 V2 ... [part=NAME]")
        self._send(intervention_chunk=self._chunk([self._joint_step(values, options.get("part", ""))]))

    async def _cmd_trajectory(self, positional: list[str], options: dict[str, str]) -> None:
        if len(positional) != 2:
            raise CommandError("usage: trajectory FROM TO [steps=50] [period=0.01] [chunk=N] [part=NAME]")
        start, end = _vector(positional[0], "trajectory"), _vector(positional[1], "trajectory")
        if len(start) != len(end) or not start:
            raise CommandError("trajectory: FROM and TO need the same number of values")
        count = max(1, int(_number(options.get("steps", "50"), "steps")))
        period = _number(options.get("period", "0.01"), "period")
        part = options.get("part", "")
        steps = [self._joint_step([a + (b - a) * (i + 1) / count for a, b in zip(start, end)], part)
                 for i in range(count)]
        self.show(f"> trajectory {count} steps over {count * period:g} s")
        await self._stream(steps, period, int(_number(options.get("chunk", "0"), "chunk")))

    async def _cmd_twist(self, positional: list[str], options: dict[str, str]) -> None:
        if len(positional) != 6:
            raise CommandError("usage: twist VX VY VZ WX WY WZ [duration=1] [period=0.01] [chunk=N] [base=no]")
        v = [_number(x, "twist") for x in positional]
        period = _number(options.get("period", "0.01"), "period")
        count = max(1, round(_number(options.get("duration", "1"), "duration") / period))
        base = _flag(options.get("base", "no"))
        steps = []
        for _ in range(count):
            action = self.schema["Action"](part=options.get("part", ""))
            twist = action.base_twist if base else action.ee_delta
            twist.linear.x, twist.linear.y, twist.linear.z = v[:3]
            twist.angular.x, twist.angular.y, twist.angular.z = v[3:]
            steps.append(action)
        self.show(f"> twist for {count * period:g} s")
        await self._stream(steps, period, int(_number(options.get("chunk", "0"), "chunk")))

    # Reset windows.

    def _window_directive(self, kind: str, claim: Any, result: Any = None) -> str:
        directive_id = self._directive_id()
        directive = self.schema["ResetWindowDirective"](kind=f"RESET_WINDOW_DIRECTIVE_KIND_{kind}",
                                                       directive_id=directive_id)
        directive.reset = self.window.reset if self.window is not None else 1
        directive.claim.CopyFrom(claim)
        if result is not None:
            directive.result.CopyFrom(result)
        self._send(reset_window=directive)
        return directive_id

    async def _cmd_reset_engage(self, positional: list[str], options: dict[str, str]) -> None:
        expected = enum_name(self.window, "expected_actor") if self.window is not None else "teleoperator"
        claim = self._claim(options, "reset", expected if expected != "unspecified" else "teleoperator")
        directive_id = self._window_directive("ENGAGE", claim)
        self.reset_claim_id = claim.claim_id
        self.show(f"> reset engage {claim.claim_id} ({directive_id})")

    def _reset_claim(self) -> Any:
        if not self.reset_claim_id:
            raise CommandError("no reset window engaged yet (reset-engage first)")
        return self.schema["Claim"](claim_id=self.reset_claim_id, episode_id=self.episode_id)

    async def _cmd_reset_complete(self, positional: list[str], options: dict[str, str]) -> None:
        result = self.schema["ResetResult"](ok=bool(_flag(options.get("ok", "yes"))), strategy="devplane")
        verified = _flag(options.get("verified", "yes"))
        if verified is not None:
            result.verification.verified = verified
        directive_id = self._window_directive("COMPLETE", self._reset_claim(), result)
        self.show(f"> reset complete ok={result.ok} ({directive_id})")

    async def _cmd_reset_cancel(self, positional: list[str], options: dict[str, str]) -> None:
        directive_id = self._window_directive("CANCEL", self._reset_claim())
        self.show(f"> reset cancel ({directive_id})")

    # Agent invites.

    def _agent_update(self, kind: str, **fields: str) -> None:
        update = self.schema["AgentTaskUpdate"](episode_id=self.episode_id, kind=f"AGENT_TASK_UPDATE_KIND_{kind}",
                                               directive_id=self._directive_id(), **fields)
        self._send(agent_update=update)
        self.show(f"> agent task {kind.lower()} {self.episode_id or '-'} ({update.directive_id})")

    async def _cmd_queue_invite(self, positional: list[str], options: dict[str, str]) -> None:
        self._agent_update("QUEUED")

    async def _cmd_deny_invite(self, positional: list[str], options: dict[str, str]) -> None:
        self._agent_update("DENIED", detail=options.get("detail", "denied at the devplane"))

    async def _cmd_complete_invite(self, positional: list[str], options: dict[str, str]) -> None:
        self._agent_update("COMPLETED", recording_ref=options.get("ref", "devplane-recording"))


async def close_streams(plane: ControlPlane, timeout: float = 2.0) -> None:
    """Ends every open stream cleanly and waits (briefly) for them to close, so stopping cancels no call."""
    await plane.control({"op": "end_streams"})
    deadline = time.monotonic() + timeout
    while plane.streams and time.monotonic() < deadline:
        await asyncio.sleep(0.01)


async def run_script(supervisor: Supervisor, lines: list[str], name: str = "script") -> bool:
    """Runs the lines in order; True when every one succeeded. Stops at the first that fails."""
    for number, line in enumerate(lines, 1):
        if not line.split("#", 1)[0].strip():
            continue
        try:
            if not await supervisor.command(line):
                return True
        except CommandError as e:
            supervisor.show(f"{name}:{number}: {line.strip()}: {e}")
            return False
    return True


def _read_lines(stdin: TextIO, loop: asyncio.AbstractEventLoop, lines: asyncio.Queue[str]) -> None:
    for line in iter(stdin.readline, ""):
        loop.call_soon_threadsafe(lines.put_nowait, line)
    loop.call_soon_threadsafe(lines.put_nowait, "")


async def run_console(supervisor: Supervisor, stdin: TextIO, prompt: bool) -> None:
    """Reads commands from stdin until it closes or `quit`."""
    lines: asyncio.Queue[str] = asyncio.Queue()
    # A daemon thread, not the loop's executor: a read still blocked at exit must not hold the process.
    threading.Thread(target=_read_lines, args=(stdin, asyncio.get_running_loop(), lines), name="devplane-stdin",
                     daemon=True).start()
    while True:
        if prompt:
            print("devplane> ", end="", file=supervisor.out, flush=True)
        line = await lines.get()
        if not line:
            return
        try:
            if not await supervisor.command(line):
                return
        except CommandError as e:
            supervisor.show(f"error: {e}")
