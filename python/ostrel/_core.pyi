# Type stub of the native extension ostrel._core; kept in step with the module
# (tests/python/test_module.py checks names and signatures against it).
from collections.abc import Callable, Sequence
from typing import final

import numpy as np
from numpy.typing import NDArray

__version__: str
FEATURES: frozenset[str]

@final
class Session:
    def start_episode(
        self,
        task: str,
        pre_reset_kind: str | None = None,
        pre_reset_hook: Callable[[str], object] | None = None,
        pre_reset_prompt: str | None = None,
        pre_reset_timeout_ns: int = ...,
        post_reset_kind: str | None = None,
        post_reset_hook: Callable[[str], object] | None = None,
        post_reset_prompt: str | None = None,
        post_reset_timeout_ns: int = ...,
    ) -> Episode: ...
    def agent(
        self,
        prompt: str,
        timeout_ns: int,
        pre_reset_kind: str | None = None,
        pre_reset_hook: Callable[[str], object] | None = None,
        pre_reset_prompt: str | None = None,
        pre_reset_timeout_ns: int = ...,
        post_reset_kind: str | None = None,
        post_reset_hook: Callable[[str], object] | None = None,
        post_reset_prompt: str | None = None,
        post_reset_timeout_ns: int = ...,
    ) -> AgentResult: ...
    def shutdown(self) -> None: ...
    def publish_frame(self, camera: str, frame: NDArray[np.uint8]) -> None: ...
    def report_proprio(
        self,
        joint_vel: Sequence[float] | None = None,
        ee_pose: Sequence[float] | None = None,
        ee_pose_frame: str = "ee",
        gripper: float | None = None,
        part: str = "",
        joint_pos: Sequence[float] | None = None,
    ) -> None: ...

@final
class AgentResult:
    """The outcome of one agent-driven episode, as Session.agent() returns it."""

    @property
    def outcome(self) -> str: ...
    @property
    def episode_id(self) -> str: ...
    @property
    def recording_ref(self) -> str | None: ...
    @property
    def detail(self) -> str: ...

@final
class Episode:
    def gate(
        self, action: Sequence[float], obs: Sequence[float] | None = None, gripper: float | None = None
    ) -> Sequence[float] | NDArray[np.float64] | dict[str, NDArray[np.float64]] | None: ...
    def terminate(self, outcome: str = "abort", reason: str = "") -> None: ...
    @property
    def id(self) -> str: ...
    @property
    def done(self) -> bool: ...
    @property
    def outcome(self) -> str | None: ...
    @property
    def last_gate(self) -> GateInfo | None: ...
    @property
    def records_dropped(self) -> int: ...
    @property
    def post_reset_failed(self) -> bool: ...

@final
class GateInfo:
    """What the last Episode.gate() call decided, as the core computed it."""

    @property
    def kind(self) -> str: ...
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
    def steps(self) -> list[tuple[NDArray[np.float64] | dict[str, NDArray[np.float64]], float | None, int]]: ...
    @property
    def provenance(self) -> str: ...
    @property
    def seq(self) -> int: ...

def create_session(
    project: str,
    robot_json: str,
    send: Callable[[Chunk], object] | None = None,
    hold: Callable[[], object] | None = None,
    resume: Callable[[], object] | None = None,
    home: Callable[[], object] | None = None,
    estop: Callable[[], object] | None = None,
    estop_hardware: bool = False,
    estop_latency_bound_ns: int | None = None,
    recording_dir: str | None = None,
    handoff_kind: str = "hold_first",
    handoff_ns: int = 0,
    lease_enforcement: str = "advisory",
    testing_loopback: bool = False,
    pre_reset_kind: str = "none",
    pre_reset_hook: Callable[[str], object] | None = None,
    pre_reset_prompt: str | None = None,
    pre_reset_timeout_ns: int = ...,
    post_reset_kind: str = "none",
    post_reset_hook: Callable[[str], object] | None = None,
    post_reset_prompt: str | None = None,
    post_reset_timeout_ns: int = ...,
    reset_verification: str = "blocking",
    transport_url: str | None = None,
    transport_token: str | None = None,
    media_url: str | None = None,
    media_token: str | None = None,
) -> Session:
    """Build and connect a robot session."""

def validate_robot_json(json: str) -> None:
    """Check a robot declaration without starting a session; raises ValueError."""

def robot_json_roundtrip(json: str) -> str:
    """Return the canonical proto3 JSON of what was understood of a robot declaration."""
