"""ostrel: the robot side of the ostrel supervision protocol.

Declare the robot once (validate_robot_json and robot_json_roundtrip check a
declaration before any session exists), then create_session.
"""

from ostrel._native import *  # noqa: F403  (the public names, listed once in _native)
from ostrel._native import __all__ as __all__
