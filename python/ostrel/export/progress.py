"""How far an export is, and its display on a terminal."""

from __future__ import annotations

import dataclasses
import time
from collections.abc import Callable
from typing import TextIO

REDRAW_S = 0.1


@dataclasses.dataclass
class Progress:
    """Where an export is: reading the chosen episodes (`episode` of `episodes` read), then writing
    them (`episode` of `episodes` written, `done` of `frames` rows)."""

    phase: str  # "reading" or "writing"
    episodes: int
    episode: int = 0
    frames: int = 0
    done: int = 0


class ProgressBar:
    """One line on `stream` (a terminal), rewritten in place at most every REDRAW_S and at each
    episode, and cleared by `close`."""

    def __init__(self, stream: TextIO, clock: Callable[[], float] = time.monotonic) -> None:
        self.stream, self.clock = stream, clock
        self.width = 0
        self.shown_at = -REDRAW_S
        self.shown_episode = -1
        self.writing_since: float | None = None

    def __call__(self, p: Progress) -> None:
        now = self.clock()
        if p.episode == self.shown_episode and now - self.shown_at < REDRAW_S:
            return
        self.shown_at, self.shown_episode = now, p.episode
        self._show(self._text(p, now))

    def _text(self, p: Progress, now: float) -> str:
        if p.phase == "reading":
            return f"ostrel-export: reading episode {min(p.episode + 1, p.episodes)}/{p.episodes}"
        if self.writing_since is None:
            self.writing_since = now
        elapsed = now - self.writing_since
        rate = p.done / elapsed if elapsed > 0 else 0.0
        text = (f"ostrel-export: episode {min(p.episode + 1, p.episodes)}/{p.episodes}, "
                f"frames {p.done}/{p.frames} ({100 * p.done // max(p.frames, 1)}%), {rate:.0f} frames/s")
        if rate > 0:
            left = round((p.frames - p.done) / rate)
            text += f", ETA {left // 60}:{left % 60:02d}"
        return text

    def _show(self, text: str) -> None:
        self.stream.write("\r" + text.ljust(self.width))
        self.stream.flush()
        self.width = len(text)

    def close(self) -> None:
        if self.width:
            self.stream.write("\r" + " " * self.width + "\r")
            self.stream.flush()
            self.width = 0
