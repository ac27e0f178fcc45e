"""Camera frames in the episode files: the record_camera call, and the frames as the independent
`mcap` reader, an image decoder and the inspector see them."""

import io
import json

import numpy as np
import pytest
from mcap.reader import make_reader
from mcap_protobuf.decoder import DecoderFactory
from PIL import Image

from camera_episodes import CAMERA, RECORD_FPS, level
from ostrel.inspect import build_timeline, load, summarize
from ostrel.inspect.plot import plot_timeline
from robots import robot_json

WRIST = "/ostrel/cameras/wrist"


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(camera="side"), RuntimeError, r'^unknown camera "side" \(not declared'),
        (dict(camera="wrist", fps=-1), ValueError,
         r'^record_camera\("wrist"\): fps must be 0 \(stop\) or a rate above 0 and at most 1e9; got -1$'),
        (dict(camera="wrist", fps=float("nan")), ValueError, r"got nan$"),
        (dict(camera="wrist", quality=0), ValueError, r'^record_camera\("wrist"\): quality must be 1 to 100; got 0$'),
        (dict(camera="wrist", quality=80.0), TypeError, r"argument 'quality' must be int"),
        (dict(camera="wrist", fps="10"), TypeError, r"argument 'fps' must be float"),
    ],
)
def test_record_camera_refuses_bad_arguments(make_session, tmp_path, kwargs, error, message):
    session = make_session(robot_json(cameras=[CAMERA]), recording_dir=tmp_path)
    with pytest.raises(error, match=message):
        session.record_camera(**kwargs)


def test_record_camera_needs_a_recording_directory(make_session):
    session = make_session(robot_json(cameras=[CAMERA]))
    with pytest.raises(RuntimeError, match=r'^camera "wrist" cannot be recorded: this session has no recording_dir'):
        session.record_camera("wrist")


def _read(path):
    with open(path, "rb") as f:
        reader = make_reader(f, decoder_factories=[DecoderFactory()])
        summary = reader.get_summary()
        decoded = [(channel.topic, schema, message, proto)
                   for schema, channel, message, proto in reader.iter_decoded_messages()]
        metadata = {m.name: dict(m.metadata) for m in reader.iter_metadata()}
    return summary, decoded, metadata


def test_frames_read_back_with_the_independent_reader(camera_recording):
    for e, (episode_id, published) in enumerate(zip(camera_recording.episode_ids, camera_recording.published)):
        summary, decoded, metadata = _read(camera_recording.directory / f"{episode_id}.mcap")
        images = [(schema, message, proto) for topic, schema, message, proto in decoded if topic == WRIST]
        # 20 Hz published, 10 recorded: about every other frame. A loop slowed down by a busy
        # machine publishes less often, so more of its frames are due; the check on the log times
        # below bounds the rate.
        assert published * RECORD_FPS // 20 - 1 <= len(images) <= published
        schema = images[0][0]
        assert (schema.name, schema.encoding) == ("foxglove.CompressedImage", "protobuf")
        channel = next(c for c in summary.channels.values() if c.topic == WRIST)
        assert channel.message_encoding == "protobuf"
        levels = []
        for _, message, image in images:
            assert image.format == "jpeg"
            assert image.frame_id == "wrist"
            assert image.timestamp.seconds * 10**9 + image.timestamp.nanos == message.log_time
            pixels = np.asarray(Image.open(io.BytesIO(image.data)).convert("RGB"))
            assert pixels.shape == (CAMERA["height"], CAMERA["width"], 3)
            levels.append(int(round(pixels.mean())))
        # Frames of this episode only, in the order published.
        ours = [level(e, k) for k in range(published)]
        matched = [min(ours, key=lambda lv: abs(lv - got)) for got in levels]
        assert max(abs(m - got) for m, got in zip(matched, levels)) <= 1
        assert matched == sorted(set(matched))
        # No faster than the rate: one frame per 1/fps grid point (a late frame may share its
        # interval with the next one's early arrival, never more).
        times = [message.log_time for _, message, _ in images]
        assert len(times) - 1 <= (times[-1] - times[0]) / 1e9 * RECORD_FPS + 1
        counts = json.loads(metadata["ostrel/camera_frames"]["wrist"])
        assert counts == {"recorded": len(images), "dropped": 0, "fps": RECORD_FPS}
        assert summary.statistics.channel_message_counts[channel.id] == len(images)


def test_inspector_counts_frames_and_draws_thumbnails(camera_recording, tmp_path):
    recording = load(camera_recording.directory)
    summary = summarize(recording)
    recorded = sum(e.mcap.counts[WRIST] for e in recording.episodes)
    assert summary.frames == {"wrist": (recorded, 0)}
    assert not recording.problems

    files = recording.find(camera_recording.episode_ids[0])
    timeline = build_timeline(files)
    thumbnails = timeline.thumbnails["wrist"]
    assert len(thumbnails) == files.mcap.counts[WRIST]  # every frame, as few as they are
    assert all(0 <= t.t_s <= timeline.end_s for t in thumbnails)
    assert [t.t_s for t in thumbnails] == sorted(t.t_s for t in thumbnails)
    out = plot_timeline(timeline, tmp_path / "timeline.png")
    picture = Image.open(out)
    # The strip adds a row below the two panels.
    assert picture.height > 8 * 110 and picture.width == 13 * 110


def test_frames_stay_out_of_a_ticking_loop_when_the_recorder_falls_behind(make_session, tmp_path):
    """A camera published far faster than it can be encoded: frames are dropped and counted, never
    waited for, and every frame is either in the file or counted."""
    big = {"name": "wrist", "width": 640, "height": 480, "fps": 30}
    session = make_session(robot_json(cameras=[big]), recording_dir=tmp_path)
    session.record_camera("wrist", fps=1e6, quality=100)
    frame = np.random.default_rng(1).integers(0, 255, (480, 640, 3), np.uint8)
    with session.start_episode("flood") as episode:
        for _ in range(200):
            session.publish_frame("wrist", frame)
        episode.terminate("success")
    session.shutdown()
    _, decoded, metadata = _read(tmp_path / f"{episode.id}.mcap")
    counts = json.loads(metadata["ostrel/camera_frames"]["wrist"])
    written = sum(topic == WRIST for topic, *_ in decoded)
    assert counts["recorded"] == written
    assert counts["dropped"] > 0
    assert counts["recorded"] + counts["dropped"] == 200


@pytest.mark.parametrize("count, end_s", [(200, 2.0), (3, 60.0), (40, 0.05)])
def test_thumbnails_sit_side_by_side_within_the_episode(count, end_s):
    from ostrel.inspect.plot import _spaced
    from ostrel.inspect.timeline import Thumbnail

    width_px = 107.0
    frames = [Thumbnail("wrist", end_s * k / count, b"") for k in range(count)]
    shown = _spaced(frames, end_s, width_px)
    assert shown and shown[0] is frames[0]
    starts = [t.t_s for t in shown]
    s_per_px = end_s * 1.02 / (13 * 110 * 0.8)
    assert all(b - a >= width_px * s_per_px for a, b in zip(starts, starts[1:])), "no two overlap"
    assert starts[-1] + width_px * s_per_px <= end_s * 1.02, "none runs past the end"
