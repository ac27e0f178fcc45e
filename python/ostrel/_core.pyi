# Type stub of the native extension ostrel._core; kept in step with the module
# (tests/python/test_module.py checks names and signatures against it, and
# tests/python/test_typing.py runs mypy's stubtest on it).
import os
from collections.abc import Callable, Sequence
from types import TracebackType
from typing import Any, Literal, SupportsFloat, TypeAlias, TypeVar, final

import numpy as np
from numpy.typing import NDArray

__version__: str
FEATURES: frozenset[str]

# Values the core reads as a vector of floats: a one-dimensional numeric numpy
# array (a float64 one is read without a copy) or any sequence of numbers.
_FloatVector: TypeAlias = Sequence[SupportsFloat] | NDArray[np.number[Any]] | NDArray[np.bool_]
_Action = TypeVar("_Action", bound=_FloatVector)
# What an intervention or a blend hands the loop: an array, or on a composite
# robot one array per addressed part.
_Values: TypeAlias = NDArray[np.float64] | dict[str, NDArray[np.float64]]
# A robot declaration: its proto3 JSON text, or the same as a dict.
_Declaration: TypeAlias = str | dict[str, Any]
_GateKind: TypeAlias = Literal["pass", "substitute", "blend", "noop", "hold"]
_Outcome: TypeAlias = Literal["success", "failure", "abort", "aborted_retake"]
_TerminateOutcome: TypeAlias = Literal["success", "failure", "abort"]
_ResetKind: TypeAlias = Literal["none", "hook", "teleop", "agent"]
_HandoffKind: TypeAlias = Literal["immediate", "chunk_boundary", "hold_first"]
_LeaseEnforcement: TypeAlias = Literal["advisory", "enforced"]
_ResetVerification: TypeAlias = Literal["blocking", "optimistic"]
# A reset hook returns True/False, or (ok, verified) with verified a bool or None.
_ResetHook: TypeAlias = Callable[[str], bool | np.bool_ | tuple[bool, bool | None]]

@final
class Session:
    def start_episode(
        self,
        task: str,
        pre_reset_kind: _ResetKind | None = None,
        pre_reset_hook: _ResetHook | None = None,
        pre_reset_prompt: str | None = None,
        pre_reset_timeout_ns: int = ...,
        post_reset_kind: _ResetKind | None = None,
        post_reset_hook: _ResetHook | None = None,
        post_reset_prompt: str | None = None,
        post_reset_timeout_ns: int = ...,
    ) -> Episode: ...
    def agent(
        self,
        prompt: str,
        timeout_ns: int,
        pre_reset_kind: _ResetKind | None = None,
        pre_reset_hook: _ResetHook | None = None,
        pre_reset_prompt: str | None = None,
        pre_reset_timeout_ns: int = ...,
        post_reset_kind: _ResetKind | None = None,
        post_reset_hook: _ResetHook | None = None,
        post_reset_prompt: str | None = None,
        post_reset_timeout_ns: int = ...,
    ) -> AgentResult: ...
    def shutdown(self) -> None: ...
    def publish_frame(self, camera: str, frame: NDArray[np.uint8]) -> None: ...
    def report_proprio(
        self,
        joint_vel: _FloatVector | None = None,
        ee_pose: _FloatVector | None = None,
        ee_pose_frame: str = "ee",
        gripper: SupportsFloat | None = None,
        part: str = "",
        joint_pos: _FloatVector | None = None,
    ) -> None: ...
    def __enter__(self) -> Session: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None: ...

@final
class AgentResult:
    """The outcome of one agent-driven episode, as Session.agent() returns it."""

    @property
    def outcome(self) -> _Outcome: ...
    @property
    def episode_id(self) -> str: ...
    @property
    def recording_ref(self) -> str | None: ...
    @property
    def detail(self) -> str: ...

@final
class Episode:
    # A pass returns the very action passed in, so its type comes back too.
    def gate(
        self, action: _Action, obs: _FloatVector | None = None, gripper: SupportsFloat | None = None
    ) -> _Action | _Values | None: ...
    def terminate(self, outcome: _TerminateOutcome = "abort", reason: str = "") -> None: ...
    @property
    def id(self) -> str: ...
    @property
    def done(self) -> bool: ...
    @property
    def outcome(self) -> _Outcome | None: ...
    @property
    def last_gate(self) -> GateInfo | None: ...
    @property
    def records_dropped(self) -> int: ...
    @property
    def post_reset_failed(self) -> bool: ...
    def __enter__(self) -> Episode: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None: ...

@final
class GateInfo:
    """What the last Episode.gate() call decided, as the core computed it."""

    @property
    def kind(self) -> _GateKind: ...
    @property
    def provenance(self) -> str | None: ...
    @property
    def progress(self) -> float | None: ...
    @property
    def gripper(self) -> float | None: ...
    @property
    def part(self) -> str | None: ...

@final
class Chunk:
    """One dispatched chunk, as the send callable receives it."""

    @property
    def steps(self) -> list[tuple[_Values, float | None, int]]: ...
    @property
    def provenance(self) -> str: ...
    @property
    def seq(self) -> int: ...

def create_session(
    project: str,
    robot_json: _Declaration,
    send: Callable[[Chunk], object] | None = None,
    hold: Callable[[], object] | None = None,
    resume: Callable[[], object] | None = None,
    home: Callable[[], object] | None = None,
    estop: Callable[[], object] | None = None,
    estop_hardware: bool = False,
    estop_latency_bound_ns: int | None = None,
    recording_dir: str | os.PathLike[str] | os.PathLike[bytes] | None = None,
    handoff_kind: _HandoffKind = "hold_first",
    handoff_ns: int = 0,
    lease_enforcement: _LeaseEnforcement = "advisory",
    testing_loopback: bool = False,
    pre_reset_kind: _ResetKind = "none",
    pre_reset_hook: _ResetHook | None = None,
    pre_reset_prompt: str | None = None,
    pre_reset_timeout_ns: int = ...,
    post_reset_kind: _ResetKind = "none",
    post_reset_hook: _ResetHook | None = None,
    post_reset_prompt: str | None = None,
    post_reset_timeout_ns: int = ...,
    reset_verification: _ResetVerification = "blocking",
    transport_url: str | None = None,
    transport_token: str | None = None,
    media_url: str | None = None,
    media_token: str | None = None,
) -> Session:
    """Build and connect a robot session."""

def validate_robot_json(json: _Declaration) -> None:
    """Check a robot declaration without starting a session; raises ValueError."""

def robot_json_roundtrip(json: _Declaration) -> str:
    """Return the canonical proto3 JSON of what was understood of a robot declaration."""
