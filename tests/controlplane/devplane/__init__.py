"""The local control plane under its test name, for `python -m devplane`.

The code lives in python/ostrel/devplane; this package only points its module
path there, so `devplane.plane` is that very file. Importing it this way skips
the ostrel package itself, and with it the native module: the C++ suites run
the plane before any wheel is built or installed.
"""

from pathlib import Path

__path__ = [str(Path(__file__).resolve().parents[3] / "python" / "ostrel" / "devplane")]

from .plane import ControlPlane  # noqa: E402
from .schema import Schema  # noqa: E402

__all__ = ["ControlPlane", "Schema"]
