"""ostrel: the robot side of the ostrel supervision protocol."""

from ostrel._core import __version__

__all__ = ["__version__"]
