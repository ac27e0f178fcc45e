"""Play a remote supervisor against a session, in process: for tests, demos and trying things out.

A session created with ``testing_loopback=True`` carries an in-process test
plane. The helpers here use it to do what a teleoperator, an agent or the
control plane would do through a real plane: take the robot over and stream
intervention steps (`Operator`), take and complete a remote reset window
(`ResetWindow`), end the live episode (`mark_done`), and read back the frames
a camera published (`frames`). Each goes through the same paths in the core
as its real counterpart, so the session reacts exactly as it would to a real
supervisor. No network is involved.

    with ostrel.create_session("demo", robot, hold=arm.hold, testing_loopback=True) as session:
        operator = ostrel.testing.Operator(session)
        with session.start_episode("stack the cups") as episode:
            ...                            # tick the loop: episode.gate(...)
            operator.engage()              # the loop now sees "hold" ticks
            operator.push([0.2] * 7)       # then this step as a "substitute" tick
            operator.release()             # and the policy again

A session without the test plane refuses these helpers with `RuntimeError`.
"""

from __future__ import annotations

import itertools
import threading
import time
from collections.abc import Callable, Iterable, Sequence
from typing import TYPE_CHECKING, Literal, Protocol, SupportsFloat, TypeVar, cast

if TYPE_CHECKING:
    from ostrel._core import Session, _FloatVector

__all__ = ["Operator", "ResetWindow", "frames", "mark_done"]

_T = TypeVar("_T")


class _TestPlane(Protocol):
    """The session's test hooks, which these helpers wrap (the stub leaves them out)."""

    def _testing_frames(self, camera: str) -> list[bytes]: ...
    def _testing_engage(self, claim_id: str, source: str) -> None: ...
    def _testing_release(self, claim_id: str) -> None: ...
    def _testing_push_teleop(self, values: _FloatVector, gripper: SupportsFloat | None = None) -> None: ...
    def _testing_push_chunk(
        self, values: _FloatVector, part: str | None = None, gripper: SupportsFloat | None = None, offset_ns: int = 0
    ) -> None: ...
    def _testing_reset_window_engage(self, claim_id: str, actor: str) -> None: ...
    def _testing_mark_done(self, outcome: str = "success", reason: str = "") -> None: ...
    def _testing_reset_window_complete(self, claim_id: str, ok: bool, verified: bool | None = None) -> None: ...


def _plane(session: Session) -> _TestPlane:
    """The session's test plane; RuntimeError when it was created without one."""
    plane = cast(_TestPlane, session)
    try:
        plane._testing_frames("")
    except RuntimeError as e:
        raise RuntimeError("ostrel.testing needs a session created with testing_loopback=True") from e
    return plane


def frames(session: Session, camera: str) -> list[bytes]:
    """Every frame `camera` has published so far, encoded as the camera's uplink sends it, oldest first."""
    return _plane(session)._testing_frames(camera)


def mark_done(session: Session, outcome: Literal["success", "failure", "abort"] = "success", reason: str = "") -> None:
    """End the live episode as the control plane does when its operator marks it done; returns once
    the episode has ended (its post-reset included). Also ends an agent-driven episode, for which the
    caller holds no `Episode`. RuntimeError when no episode is live."""
    _plane(session)._testing_mark_done(outcome, reason)


class Operator:
    """A remote operator who takes the robot over, streams intervention steps and hands it back.

    `engage` grants the operator a claim and engages it; what the loop then sees depends on the
    session's handoff (under the default "hold_first": "hold" ticks, then each step the operator
    pushes as a "substitute" tick). `push` sends one step as an intervention chunk, `stream` a series
    of them in real time, `push_twist` one packet of a teleoperator's twist stream. `release` hands
    the robot back to the policy; `engage` again takes it over again, under a new claim.

    `source` names who the operator is: "teleop" (a teleoperator, the default), "agent", or anything
    else for a custom source, which the provenance then shows as "custom:<source>". Steps are
    accepted only while the operator holds the robot; the session drops the others. The methods
    return at once: the session applies what they send on its own threads.
    """

    def __init__(self, session: Session, source: str = "teleop", claim_prefix: str = "operator") -> None:
        self._plane = _plane(session)
        self.source = source
        self._claims = (f"{claim_prefix}-{n}" for n in itertools.count(1))
        self.claim_id: str | None = None  # the claim the operator holds

    def engage(self) -> str:
        """Take the robot over under a new claim; returns the claim's id."""
        if self.claim_id is not None:
            raise RuntimeError(f"the operator already holds claim {self.claim_id!r}; release it first")
        self.claim_id = next(self._claims)
        self._plane._testing_engage(self.claim_id, self.source)
        return self.claim_id

    def push(
        self, values: _FloatVector, *, part: str | None = None, gripper: float | None = None, offset_ns: int = 0
    ) -> None:
        """Send one intervention step: `values` in the declared action space (or, with `part`, in that
        part's), played `offset_ns` after the chunk's arrival and the session's playout delay. Empty
        `values` with a `gripper` move the gripper alone. ValueError when the values do not fit the
        declaration."""
        self._plane._testing_push_chunk(values, part, gripper, offset_ns)

    def stream(
        self, steps: Iterable[_FloatVector], *, period_s: float = 0.01, part: str | None = None
    ) -> threading.Thread:
        """Push `steps` one every `period_s` seconds from a thread of its own, as an operator's
        console streams them; returns that thread (join it to wait for the last push)."""

        def run() -> None:
            for values in steps:
                self.push(values, part=part)
                time.sleep(period_s)

        thread = threading.Thread(target=run, name="ostrel-testing-operator", daemon=True)
        thread.start()
        return thread

    def push_twist(self, twist: Sequence[float], gripper: float | None = None) -> None:
        """Send one packet of a teleoperator's twist stream: linear xyz then angular xyz (missing
        values are 0). ValueError for more than six values."""
        self._plane._testing_push_teleop(twist, gripper)

    def release(self) -> None:
        """Hand the robot back to the policy."""
        if self.claim_id is None:
            raise RuntimeError("the operator holds no claim")
        claim, self.claim_id = self.claim_id, None
        self._plane._testing_release(claim)


class ResetWindow:
    """A remote operator or agent who takes the reset windows a session opens and completes them.

    A session (or an episode) declared with ``pre_reset_kind`` or ``post_reset_kind`` "teleop" or
    "agent" opens a remote reset window before the episode runs or after its outcome is fixed;
    `start_episode` or `terminate` waits until the window completes. `complete_while` runs such a call
    and, from a thread of its own, takes the window it opens as `actor` and completes it with `ok`
    and `verified`, as the control plane does for its remote operator:

        window = ostrel.testing.ResetWindow(session, "teleop")
        episode = window.complete_while(lambda: session.start_episode("stack the cups"))

    `actor` must be the kind the window expects ("teleop" or "agent"); a window refuses any other.
    """

    def __init__(
        self, session: Session, actor: str = "teleop", *, ok: bool = True, verified: bool | None = True
    ) -> None:
        self._plane = _plane(session)
        self.actor = actor
        self.ok = ok
        self.verified = verified
        self._claims = (f"reset-{actor}-{n}" for n in itertools.count(1))

    def complete_while(self, call: Callable[[], _T], *, retry_s: float = 0.05) -> _T:
        """Returns what `call` returns (or raises what it raises), once it has returned. Until then the
        window is taken and completed every `retry_s` seconds: a window opens only once the session
        has taken the call's request, and refuses both steps before. Once the window has completed,
        `call` returns within a few milliseconds; `retry_s` must stay well above that, or a last
        round's claim would be granted to the episode the call opened."""
        claim = next(self._claims)
        returned = threading.Event()

        def take() -> None:
            while not returned.is_set():
                self._plane._testing_reset_window_engage(claim, self.actor)
                self._plane._testing_reset_window_complete(claim, self.ok, self.verified)
                returned.wait(retry_s)

        helper = threading.Thread(target=take, name="ostrel-testing-reset", daemon=True)
        helper.start()
        try:
            return call()
        finally:
            returned.set()
            helper.join()
