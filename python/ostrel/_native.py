"""The public names of the native extension ostrel._core.

Error messages cite ``ostrel._native.FEATURES``; every name here is the very
object of ``ostrel._core``, not a copy, and the package re-exports this list.
"""

from ostrel._core import (
    FEATURES,
    AgentResult,
    Chunk,
    Episode,
    GateInfo,
    Session,
    __version__,
    create_session,
    robot_json_roundtrip,
    validate_robot_json,
)

__all__ = [
    "FEATURES",
    "AgentResult",
    "Chunk",
    "Episode",
    "GateInfo",
    "Session",
    "__version__",
    "create_session",
    "robot_json_roundtrip",
    "validate_robot_json",
]
