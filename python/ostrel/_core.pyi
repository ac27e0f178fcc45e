# Type stub of the native extension ostrel._core; kept in step with the module
# (tests/python/test_module.py checks names and signatures against it).
from typing import final

__version__: str
FEATURES: frozenset[str]

@final
class Session:
    pass

@final
class AgentResult:
    """The outcome of one agent-driven episode, as Session.agent() returns it."""

@final
class Episode:
    pass

@final
class GateInfo:
    """What the last Episode.gate() call decided, as the core computed it."""

@final
class Chunk:
    """One dispatched chunk, as the send callable receives it."""

def create_session(
    project: str,
    robot_json: str,
    send: object | None = None,
    hold: object | None = None,
    resume: object | None = None,
    home: object | None = None,
    estop: object | None = None,
    estop_hardware: bool = False,
    estop_latency_bound_ns: int | None = None,
    recording_dir: str | None = None,
    handoff_kind: str = "hold_first",
    handoff_ns: int = 0,
    lease_enforcement: str = "advisory",
    testing_loopback: bool = False,
    pre_reset_kind: str = "none",
    pre_reset_hook: object | None = None,
    pre_reset_prompt: str | None = None,
    pre_reset_timeout_ns: int = ...,
    post_reset_kind: str = "none",
    post_reset_hook: object | None = None,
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
