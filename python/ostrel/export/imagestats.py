"""Image statistics for normalisation, from a sample of each episode's frames.

Each episode samples rows evenly from first to last: all of them up to 100,
then n^0.75 of its n rows, at most 10,000. Frames larger than 300 pixels
on their longer side are thinned to every k-th pixel both ways, k =
longer side // 150. The sampled pixels are counted per channel and value,
so memory does not grow with the episode; each episode's counts are
weighted by its rows over its samples, so that it weighs in with its
length. min, max, mean, std and the quantiles come from the counts,
scaled to [0, 1] and shaped (3, 1, 1) as images are fed; a quantile is
the least value at which the weighted count reaches it.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

MIN_SAMPLES, MAX_SAMPLES, SAMPLES_POWER = 100, 10_000, 0.75
THIN_ABOVE, THIN_TO = 300, 150
LEVELS = 256
QUANTILES = (0.01, 0.10, 0.50, 0.90, 0.99)


def sample_rows(n: int) -> NDArray[np.int64]:
    """The rows of an n-row episode whose frames are sampled, evenly spread."""
    k = min(n, max(MIN_SAMPLES, min(int(n**SAMPLES_POWER), MAX_SAMPLES)))
    rows: NDArray[np.int64] = np.round(np.linspace(0, n - 1, k)).astype(np.int64)
    return rows


def thinning(width: int, height: int) -> int:
    """Every how many pixels, both ways, a sampled frame is read."""
    longer = max(width, height)
    return 1 if longer < THIN_ABOVE else longer // THIN_TO


class EpisodeSample:
    """One camera's sampled frames of one episode; `close` adds them to the dataset's counts."""

    def __init__(self, stats: ImageStats, n: int) -> None:
        self.stats, self.n = stats, n
        self.rows = sample_rows(n)
        self.counts = np.zeros((3, LEVELS), np.int64)

    def sampled(self, start: int, end: int) -> int:
        """How many of rows [start, end) are sampled."""
        return int(np.searchsorted(self.rows, end) - np.searchsorted(self.rows, start))

    def add(self, rgb: NDArray[np.uint8], times: int) -> None:
        """One frame (height, width, 3) as `times` sampled rows show it."""
        step = thinning(rgb.shape[1], rgb.shape[0])
        thinned = rgb[::step, ::step]
        for c in range(3):
            self.counts[c] += np.bincount(thinned[..., c].ravel(), minlength=LEVELS) * times

    def close(self) -> None:
        if len(self.rows):
            self.stats.counts += self.counts * (self.n / len(self.rows))
        self.stats.rows += self.n


class ImageStats:
    """One camera's weighted pixel counts over every episode written."""

    def __init__(self) -> None:
        self.counts = np.zeros((3, LEVELS), np.float64)
        self.rows = 0

    def episode(self, n: int) -> EpisodeSample:
        return EpisodeSample(self, n)

    def to_json(self) -> dict[str, Any]:
        values = np.arange(LEVELS) / (LEVELS - 1)
        out: dict[str, list[float]] = {k: [] for k in ("min", "max", "mean", "std")}
        quantiles = {q: f"q{round(q * 100):02d}" for q in QUANTILES}
        out.update({name: [] for name in quantiles.values()})
        for weights in self.counts:
            total = weights.sum()
            present = np.nonzero(weights)[0]
            mean = float((weights * values).sum() / total)
            out["min"].append(float(values[present[0]]))
            out["max"].append(float(values[present[-1]]))
            out["mean"].append(mean)
            out["std"].append(float(np.sqrt((weights * (values - mean) ** 2).sum() / total)))
            cumulative = np.cumsum(weights)
            for q, name in quantiles.items():
                out[name].append(float(values[min(int(np.searchsorted(cumulative, q * total)), LEVELS - 1)]))
        shaped: dict[str, Any] = {k: [[[x]] for x in v] for k, v in out.items()}
        shaped["count"] = [self.rows]
        return shaped

