"""Draws a `Timeline` into an image file with matplotlib's Agg backend.

The upper panel has one lane per kind of span (episode state, gate mode,
provenance, intervention with its phases, faults and tripwires); the lower
panel shows the dispatched action values, one line per dimension, named at
its end by the robot's declaration where the recording carries it, each
segment coloured by the provenance of the action that ends it. A line breaks
where the robot was commanded nothing (a hold or a no-op). When camera frames
were recorded, a strip of thumbnails per camera runs below, each picture
placed at the time it was taken. The panels share the time axis, in seconds
from the episode start; the legends sit outside them, the values panel's
below it, clear of the line names.
"""

from __future__ import annotations

import bisect
import pathlib
from typing import Any, Literal

from ostrel.recording.mcapfile import MCAP_EXTRA_HINT, MissingDependency
from ostrel.inspect.timeline import Band, Thumbnail, Timeline

PROVENANCE_COLOURS = {
    "POLICY": "#1f77b4",
    "TELEOP": "#ff7f0e",
    "AGENT": "#2ca02c",
    "CUSTOM": "#9467bd",
}
STATE_COLOURS = {
    "RESETTING": "#c7c7c7",
    "READY": "#aec7e8",
    "RUNNING": "#98df8a",
    "INTERVENTION": "#ffbb78",
    "POST_RESET": "#dbdb8d",
    "TERMINAL": "#7f7f7f",
}
GATE_COLOURS = {
    "PASSTHROUGH": "#c6dbef",
    "INTERVENTION": "#ffbb78",
    "BYPASS": "#ff9896",
    "RESET": "#dbdb8d",
}
PHASE_COLOURS = {
    "ENGAGE": "#fdd0a2",
    "SETTLE": "#fdae6b",
    "RELEASE": "#a1d99b",
    "RETAKE": "#fc9272",
}
MARKER_STYLE = {
    "fault": ("X", "#d62728"),
    "tripwire": ("v", "#8c564b"),
    "dual write": ("D", "#e377c2"),
    "reset check": ("s", "#7f7f7f"),
}
OTHER = "#bdbdbd"
LINE_STYLES: list[Literal["-", "--", ":", "-."]] = ["-", "--", ":", "-."]
MAX_SAMPLES = 4000  # per dimension; longer series are thinned evenly

# Lanes from the top; the intervention lane is split: claim above, phases below.
LANES = ["episode state", "gate mode", "provenance", "intervention", "faults & tripwires"]


def check_output(out: str | pathlib.Path) -> None:
    """Raises ValueError, saying why, when `out` cannot take a picture: its directory is missing, or
    its extension names a format matplotlib cannot write (no extension means PNG)."""
    _pyplot()
    from matplotlib.backend_bases import FigureCanvasBase

    out = pathlib.Path(out)
    if not out.parent.is_dir():
        raise ValueError(f"cannot write {out}: there is no directory {out.parent}")
    formats = FigureCanvasBase.get_supported_filetypes()
    suffix = out.suffix.removeprefix(".").lower()
    if suffix and suffix not in formats:
        raise ValueError(f"cannot write {out}: unknown image format {suffix!r} (use one of {', '.join(sorted(formats))})")


def _pyplot() -> Any:
    try:
        import matplotlib
    except ImportError as e:
        raise MissingDependency(f"plotting needs 'matplotlib'; {MCAP_EXTRA_HINT}") from e
    matplotlib.use("Agg", force=True)
    import matplotlib.pyplot as plt

    return plt


def _draw_bands(
    ax: Any, bands: list[Band], y: float, height: float, colours: dict[str, str], end_s: float, text: bool = True
) -> None:
    min_width = end_s / 200 if end_s > 0 else 0.001
    for band in bands:
        width = max(band.end_s - band.start_s, min_width)
        colour = colours.get(band.key or band.label, OTHER)
        ax.broken_barh(
            [(band.start_s, width)],
            (y - height / 2, height),
            facecolors=colour,
            edgecolors="white" if not band.open else "#444444",
            linewidth=0.8,
            hatch="//" if band.open else None,
        )
        # A label only where it fits; the legend names every colour.
        if text and end_s > 0 and width / end_s > 0.06:
            label = band.label + (" (open)" if band.open else "")
            ax.text(band.start_s + width / 2, y, label, ha="center", va="center", fontsize=7, clip_on=True)


def _legend_handles(colours: dict[str, str], used: set[str], title: str) -> list[Any]:
    from matplotlib.patches import Patch

    return [Patch(facecolor=c, label=f"{title}: {k.lower().replace('_', ' ')}") for k, c in colours.items() if k in used]


def _short_names(dimensions: list[str]) -> tuple[str, list[str]]:
    """A shared target ("joint_position") and each dimension's rest ("[0]"),
    or no shared part and the full names."""
    head = dimensions[0].split("[")[0].split(".")[0] if dimensions else ""
    if head and all(d.startswith(head) and d[len(head) : len(head) + 1] in ("[", ".") for d in dimensions):
        return head, [d[len(head) :].lstrip(".") for d in dimensions]
    return "", dimensions


def _segments(xs: list[float], ys: list[float], gaps_s: list[float]) -> list[tuple[int, list[tuple[float, float]]]]:
    """The segments between successive samples, as (index of the sample ending it, points), leaving
    out any that spans a time the robot was commanded nothing."""
    out = []
    for k in range(1, len(xs)):
        first_gap = bisect.bisect_right(gaps_s, xs[k - 1])
        if first_gap < len(gaps_s) and gaps_s[first_gap] < xs[k]:
            continue
        out.append((k, [(xs[k - 1], ys[k - 1]), (xs[k], ys[k])]))
    return out


def _spread(ends: list[tuple[float, int]], gap: float) -> dict[int, float]:
    """Heights for labels at the given line-end heights, at least `gap` apart, each as near its
    line's end as that allows."""
    placed: dict[int, float] = {}
    last = None
    for y, d in sorted(ends):
        y = y if last is None else max(y, last + gap)
        placed[d] = last = y
    return placed


def _draw_values(values: Any, timeline: Timeline) -> str:
    """The lower panel's lines, their names and legend; returns the shared target name, if any."""
    from matplotlib.collections import LineCollection
    from matplotlib.lines import Line2D

    actions = timeline.actions
    stride = max(1, len(actions.t_s) // MAX_SAMPLES)
    picked = range(0, len(actions.t_s), stride)
    colours = [PROVENANCE_COLOURS.get(actions.provenance[i].kind, OTHER) for i in picked]
    by_label: dict[str, str] = {}
    for i in picked:
        by_label.setdefault(actions.provenance[i].label, PROVENANCE_COLOURS.get(actions.provenance[i].kind, OTHER))
    gaps_s = sorted(actions.gaps_s)
    declared = {d: actions.labels[d] for d in actions.dimensions if d in actions.labels}
    target, short = _short_names(actions.dimensions)
    names = [declared.get(d, name) for d, name in zip(actions.dimensions, short)]
    ends: list[tuple[float, int]] = []
    end_x: dict[int, float] = {}
    for d, dimension in enumerate(actions.dimensions):
        points = [(actions.t_s[i], actions.values[i][dimension], c)
                  for i, c in zip(picked, colours) if dimension in actions.values[i]]
        if not points:
            continue
        xs, ys, cs = (list(column) for column in zip(*points))
        segments = _segments(xs, ys, gaps_s)
        style = LINE_STYLES[d % len(LINE_STYLES)]
        values.add_collection(LineCollection([seg for _, seg in segments], colors=[cs[k] for k, _ in segments],
                                             linestyles=style, linewidths=1.4))
        if len(picked) <= 150:  # few enough ticks to show each; one rule for every line, so none stands out
            values.scatter(xs, ys, c=cs, s=8, zorder=3)
        ends.append((ys[-1], d))
        end_x[d] = xs[-1]
    values.autoscale(axis="y")
    low, high = values.get_ylim()
    for d, y in _spread(ends, (high - low) * 0.045).items():
        values.annotate(names[d], (end_x[d], y), xytext=(4, 0), textcoords="offset points", fontsize=7,
                        va="center", color="#333333", annotation_clip=False)
    handles = [Line2D([], [], color=c, linewidth=2, label=label) for label, c in by_label.items()]
    # Styles repeat past four dimensions; the names at the lines' ends name them all.
    if len(names) <= len(LINE_STYLES):
        handles += [Line2D([], [], color="#555555", linestyle=LINE_STYLES[d], label=name)
                    for d, name in enumerate(names)]
    # Below the panel: the lines' names take the room on its right.
    values.legend(handles=handles, title="provenance" + (" / dimension" if len(names) <= len(LINE_STYLES) else ""),
                  loc="upper left", bbox_to_anchor=(0.0, -0.16), ncol=min(len(handles), 6), fontsize=7,
                  title_fontsize=7, frameon=False)
    return target


THUMBNAIL_PX = 80  # height of a thumbnail as drawn
DPI = 110
FIG_WIDTH_IN = 13
AXES_SHARE = 0.8  # of the figure's width, roughly, once the lanes' labels and legends take theirs


def _spaced(thumbnails: list[Thumbnail], end_s: float, width_px: float) -> list[Thumbnail]:
    """The thumbnails that fit side by side, `width_px` each, from the first on: each placed one
    thumbnail's width (and a little) after the last one placed, none running past the end."""
    span_s = max(end_s * 1.02, 1e-3)
    s_per_px = span_s / (FIG_WIDTH_IN * DPI * AXES_SHARE)
    width_s = width_px * 1.08 * s_per_px
    out: list[Thumbnail] = []
    for thumb in thumbnails:
        if out and thumb.t_s < out[-1].t_s + width_s:
            continue
        if thumb.t_s + width_px * s_per_px > span_s:
            break
        out.append(thumb)
    return out


def _draw_thumbnails(ax: Any, timeline: Timeline, end_s: float) -> None:
    """One row per camera; each thumbnail's left edge at the time it was taken, marked by a tick."""
    import io

    import numpy as np
    from matplotlib.offsetbox import AnnotationBbox, OffsetImage
    from PIL import Image

    cameras = sorted(timeline.thumbnails)
    for row, camera in enumerate(cameras):
        y = len(cameras) - 1 - row
        pictures = []
        for thumb in timeline.thumbnails[camera]:
            try:
                picture = Image.open(io.BytesIO(thumb.jpeg))
                picture.load()
            except Exception:  # noqa: BLE001 -- a frame that does not decode is left out, not fatal
                continue
            pictures.append((thumb, picture))
        if not pictures:
            continue
        first = pictures[0][1]
        # An image's zoom counts in points: 72 of them an inch, DPI pixels.
        zoom = THUMBNAIL_PX / max(first.height, 1) * 72 / DPI
        shown = {id(t) for t in _spaced([t for t, _ in pictures], end_s, THUMBNAIL_PX * first.width / max(first.height, 1))}
        for thumb, picture in pictures:
            if id(thumb) not in shown:
                continue
            box = AnnotationBbox(OffsetImage(np.asarray(picture.convert("RGB")), zoom=zoom), (thumb.t_s, y),
                                 box_alignment=(0.0, 0.5), frameon=True, pad=0.1,
                                 bboxprops={"edgecolor": "#999999", "linewidth": 0.6})
            ax.add_artist(box)
            ax.plot([thumb.t_s, thumb.t_s], [y - 0.5, y - 0.42], color="#333333", linewidth=1.2)
    ax.set_yticks(range(len(cameras)), list(reversed(cameras)))
    ax.set_ylim(-0.55, len(cameras) - 0.45)
    ax.tick_params(axis="y", length=0)
    ax.set_title("recorded camera frames, each starting at the time it was taken (tick)", fontsize=9, loc="left")
    for side in ("top", "right", "left"):
        ax.spines[side].set_visible(False)


def plot_timeline(timeline: Timeline, out: str | pathlib.Path) -> pathlib.Path:
    """Writes the picture (format from the file name, PNG usually) and
    returns its path."""
    plt = _pyplot()
    out = pathlib.Path(out)
    fig = figure(timeline)
    try:
        fig.savefig(out, dpi=DPI)
    finally:
        plt.close(fig)
    return out


def _draw_lanes(lanes: Any, timeline: Timeline, y: dict[str, int], end_s: float) -> None:
    """The spans, then the markers with their labels."""
    _draw_bands(lanes, timeline.states, y["episode state"], 0.7, STATE_COLOURS, end_s)
    _draw_bands(lanes, timeline.gate_modes, y["gate mode"], 0.7, GATE_COLOURS, end_s)
    prov_colours = {b.label: PROVENANCE_COLOURS.get(b.key, OTHER) for b in timeline.provenance}
    _draw_bands(lanes, [Band(b.label, b.start_s, b.end_s, b.open) for b in timeline.provenance],
                y["provenance"], 0.7, prov_colours, end_s)
    iy = y["intervention"]
    _draw_bands(lanes, [Band(f"claim {b.label}", b.start_s, b.end_s, b.open, "claim") for b in timeline.interventions],
                iy + 0.2, 0.32, {"claim": "#fee6ce"}, end_s)
    _draw_bands(lanes, timeline.phases, iy - 0.2, 0.32, PHASE_COLOURS, end_s)
    my = y["faults & tripwires"]
    for i, m in enumerate(timeline.markers):
        shape, colour = MARKER_STYLE[m.kind]
        lanes.plot([m.t_s], [my], marker=shape, color=colour, markersize=9, linestyle="none")
        # Labels near the right edge read leftwards, so they stay inside.
        right = m.t_s > 0.7 * end_s
        lanes.annotate(m.label, (m.t_s, my), xytext=(-4 if right else 4, 7 if i % 2 == 0 else -12),
                       textcoords="offset points", ha="right" if right else "left", fontsize=7, color=colour)


def _frame_lanes(lanes: Any, values: Any, timeline: Timeline, y: dict[str, int], end_s: float) -> None:
    """Lane separators, what an empty lane says, the gate's changes through both panels, and the axes."""
    for name, at in y.items():
        lanes.axhline(at - 0.5, color="#eeeeee", linewidth=0.8)
    for name, empty, text in (
        ("gate mode", not timeline.gate_modes, "no change recorded"),
        ("intervention", not timeline.interventions, "none"),
        ("faults & tripwires", not timeline.markers, "none"),
    ):
        if empty:
            lanes.text(end_s / 2, y[name], text, ha="center", va="center", fontsize=7, color="#999999")
    for band in timeline.gate_modes[1:]:  # each change, through both panels
        for ax in (lanes, values):
            ax.axvline(band.start_s, color="#888888", linewidth=0.6, linestyle=":")
    lanes.set_yticks(list(y.values()), list(y.keys()))
    lanes.set_ylim(-0.6, len(LANES) - 0.4)
    lanes.set_xlim(0, end_s * 1.02)  # room for a marker at the very end
    lanes.tick_params(axis="y", length=0)
    for side in ("top", "right"):
        lanes.spines[side].set_visible(False)


def _lanes_legend(lanes: Any, timeline: Timeline) -> None:
    from matplotlib.lines import Line2D

    handles = _legend_handles(STATE_COLOURS, {b.key for b in timeline.states}, "state")
    handles += _legend_handles(GATE_COLOURS, {b.key for b in timeline.gate_modes}, "gate")
    handles += _legend_handles(PHASE_COLOURS, {b.key for b in timeline.phases}, "phase")
    handles += [
        Line2D([], [], marker=MARKER_STYLE[k][0], color=MARKER_STYLE[k][1], linestyle="none", label=k)
        for k in MARKER_STYLE
        if any(m.kind == k for m in timeline.markers)
    ]
    if handles:
        lanes.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.005, 1.0), fontsize=7, frameon=False)


def _values_panel(values: Any, timeline: Timeline) -> None:
    target = ""
    if timeline.actions.t_s:
        target = _draw_values(values, timeline)
    else:
        values.text(0.5, 0.5, "no recorded actions", transform=values.transAxes, ha="center", color="#777777")
    values.set_ylabel(f"action: {target}" if target else "action value")


def figure(timeline: Timeline) -> Any:
    """The picture as a matplotlib Figure; the caller closes it (pyplot.close)."""
    plt = _pyplot()
    end_s = max(timeline.end_s, 1e-3)
    strips = len(timeline.thumbnails)
    panels = 2 + (1 if strips else 0)
    ratios = [2.2, 3] + ([1.3 * strips] if strips else [])
    fig, axes = plt.subplots(
        panels, 1, figsize=(FIG_WIDTH_IN, 8 + 1.6 * strips), sharex=True, gridspec_kw={"height_ratios": ratios},
        constrained_layout=True,
    )
    lanes, values = axes[0], axes[1]
    if strips:
        _draw_thumbnails(axes[2], timeline, end_s)
    fig.suptitle(timeline.title, fontsize=11)

    y = {name: len(LANES) - 1 - i for i, name in enumerate(LANES)}
    _draw_lanes(lanes, timeline, y, end_s)
    _frame_lanes(lanes, values, timeline, y, end_s)
    _lanes_legend(lanes, timeline)
    _values_panel(values, timeline)
    axes[-1].set_xlabel("time since episode start (s)")
    values.grid(True, color="#eeeeee")
    values.set_title("dispatched actions, coloured by provenance", fontsize=9, loc="left")
    if timeline.notes:
        fig.text(0.01, 0.005, "; ".join(timeline.notes), fontsize=7, color="#a00000", va="bottom")

    return fig
