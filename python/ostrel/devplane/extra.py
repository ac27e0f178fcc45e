"""The devplane extra: what the local control plane needs beyond the SDK, and the error that names it."""

from __future__ import annotations

# The packages of the extra; the plane needs all of them.
EXTRA_MODULES = ("grpc", "grpc_tools", "google", "aiohttp")
EXTRA_HINT = "install the devplane extra: pip install 'ostrel[devplane]'"


class MissingExtra(ModuleNotFoundError):
    """A package of the devplane extra is not installed."""


def missing_extra(error: ModuleNotFoundError) -> MissingExtra | None:
    """The error to raise instead of `error` when it names a package of the extra."""
    if (error.name or "").split(".")[0] not in EXTRA_MODULES:
        return None
    return MissingExtra(f"the local control plane needs {error.name!r}; {EXTRA_HINT}", name=error.name)
