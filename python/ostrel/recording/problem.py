"""A finding about one file of a recording directory."""

from __future__ import annotations

import dataclasses


@dataclasses.dataclass(frozen=True)
class Problem:
    """One finding about one file. `kind` is one of "incomplete" (a write
    that did not finish), "unreadable" (content that does not parse),
    "missing" (a file another file names) or "inconsistent" (files that
    disagree)."""

    file: str  # name relative to the recording directory
    kind: str
    detail: str

    def __str__(self) -> str:
        return f"{self.file}: {self.kind}: {self.detail}"
