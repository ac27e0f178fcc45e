"""The timeline image of a recorded takeover, checked as a reader would read it: each line named by
the declared joint, the names clear of the legends and of each other, and the lines broken where
the robot was commanded nothing."""

from __future__ import annotations

import time

import numpy as np
import pytest

import ostrel
import ostrel.testing
from ostrel.inspect import build_timeline, load
from ostrel.inspect.plot import _segments
from ostrel.inspect.timeline import dimension_labels
from robots import ARM7, TWO_ARMS

matplotlib = pytest.importorskip("matplotlib")  # the inspect extra; requirements-dev installs it


@pytest.fixture(scope="module")
def takeover(tmp_path_factory):
    """A recorded episode: the policy, a hold-first takeover with held ticks, the policy again."""
    directory = tmp_path_factory.mktemp("recording")
    with ostrel.create_session("p", ARM7, hold=lambda: None, testing_loopback=True, recording_dir=directory) as session:
        operator = ostrel.testing.Operator(session)
        with session.start_episode("t") as episode:

            def tick(n: int, until: str | None = None) -> None:
                deadline = time.monotonic() + 10
                for i in range(10_000):
                    episode.gate(np.full(7, 0.01 * i) + np.arange(7))
                    time.sleep(0.002)
                    if i >= n and (until is None or episode.last_gate.kind == until):
                        return
                    assert time.monotonic() < deadline

            tick(20)
            operator.engage()
            tick(10, until="hold")
            for k in range(5):
                operator.push(np.arange(7) + 0.1 * k)
                tick(3, until="substitute")
            operator.release()
            tick(20, until="pass")
    return build_timeline(load(directory).find(episode.id))


def test_dimensions_are_named_by_the_declaration(takeover):
    actions = takeover.actions
    assert [actions.label(d) for d in actions.dimensions] == [f"j{i}" for i in range(1, 8)]
    assert actions.gaps_s, "the held ticks are recorded as gaps"


@pytest.mark.parametrize(
    "robot, dimension, label",
    [
        (ARM7, "joint_position[0]", "j1"),
        (ARM7, "joint_position[6]", "j7"),
        (ARM7, "joint_position[7]", None),  # beyond the declaration
        (ARM7, "gripper", None),
        (TWO_ARMS, "left/joint_position[2]", "left/j3"),
        (TWO_ARMS, "right/joint_position[0]", "right/j1"),
        (TWO_ARMS, "middle/joint_position[0]", None),  # no such part
        (TWO_ARMS, "joint_position[0]", None),  # the whole robot is a composite, not joints
        (None, "joint_position[0]", None),  # a recording without its declaration
    ],
)
def test_dimension_labels(robot, dimension, label):
    assert dimension_labels([dimension], robot).get(dimension) == label


@pytest.mark.parametrize(
    "xs, gaps, kept",
    [
        ([0, 1, 2, 3], [], [1, 2, 3]),
        ([0, 1, 2, 3], [1.5], [1, 3]),  # a hold between the second and the third sample
        ([0, 1, 2, 3], [1.2, 1.7, 2.5], [1]),
        ([0, 1, 2, 3], [1, 3], [1, 2, 3]),  # a gap at a sample's own time breaks nothing
        ([0, 1], [-1, 5], [1]),
    ],
)
def test_lines_break_where_nothing_was_commanded(xs, gaps, kept):
    assert [k for k, _ in _segments([float(x) for x in xs], [0.0] * len(xs), [float(g) for g in gaps])] == kept


def test_the_image_reads_clearly(takeover):
    from ostrel.inspect.plot import figure

    fig = figure(takeover)
    import matplotlib.pyplot as plt

    try:
        fig.canvas.draw()
        renderer = fig.canvas.get_renderer()
        values = fig.axes[1]
        names = [t for t in values.texts if t.get_text().startswith("j")]
        assert sorted(t.get_text() for t in names) == [f"j{i}" for i in range(1, 8)]
        boxes = [t.get_window_extent(renderer) for t in names]
        legends = [ax.get_legend().get_window_extent(renderer) for ax in fig.axes if ax.get_legend() is not None]
        assert len(legends) == 2
        figure_box = fig.bbox
        for box in boxes:
            assert not any(box.overlaps(legend) for legend in legends), "a line's name under a legend"
            assert figure_box.x0 <= box.x0 and box.x1 <= figure_box.x1, "a line's name cut off"
        assert not any(a.overlaps(b) for i, a in enumerate(boxes) for b in boxes[i + 1 :]), "names on each other"
        # No segment of any line spans a held tick.
        gaps = sorted(takeover.actions.gaps_s)
        for collection in values.collections:
            for segment in getattr(collection, "get_segments", lambda: [])():
                (x0, _), (x1, _) = segment
                assert not any(x0 < g < x1 for g in gaps)
    finally:
        plt.close(fig)
