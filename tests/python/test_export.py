"""ostrel-export: recorded episodes exported as a LeRobot dataset, read back with pyarrow and PyAV
and compared with the MCAP files through the independent `mcap` reader."""

from __future__ import annotations

import io
import json
import os
import pathlib
import pty
import re
import shutil
import subprocess
import sys
import time

import av
import numpy as np
import pyarrow.parquet as pq
import pytest
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
from mcap.reader import make_reader
from mcap.writer import Writer
from mcap_protobuf.decoder import DecoderFactory
from PIL import Image

import ostrel
from camera_episodes import CAMERA, RECORD_FPS, ROBOT, TAKEOVER, TASKS
from mcap_support import fixture_program
from ostrel.export import ExportError, export
from robots import robot_json

JOINTS = [f"j{i}" for i in range(1, 8)]


def mcap_contents(path: pathlib.Path):
    """(t_ns, 8 values) of every action that commanded the joints (an action without a gripper
    keeps the last one), (t_ns, joint positions) of every observation, and (t_ns, grey level) of
    every frame."""
    commanded, observations, frames = [], [], []
    with open(path, "rb") as f:
        for _, channel, message, proto in make_reader(f, decoder_factories=[DecoderFactory()]).iter_decoded_messages():
            if channel.topic == "/ostrel/actions":
                for action in proto.actions:
                    if action.WhichOneof("target") == "joint_position":
                        gripper = action.gripper.position if action.HasField("gripper") else None
                        commanded.append((proto.t_emitted_ns + action.t_offset_ns, list(action.joint_position.values),
                                          gripper))
            elif channel.topic == "/ostrel/observations":
                observations.append((proto.t_ns, list(proto.proprio.joint_pos)))
            elif channel.topic == "/ostrel/cameras/wrist":
                pixels = np.asarray(Image.open(io.BytesIO(proto.data)).convert("RGB"), np.float64)
                frames.append((message.log_time, pixels.mean()))
    commanded.sort(key=lambda a: a[0])
    actions, gripper = [], next(g for _, _, g in commanded if g is not None)
    for t, joints, g in commanded:
        gripper = gripper if g is None else g
        actions.append((t, joints + [gripper]))
    return actions, sorted(observations), sorted(frames)


def latest(samples, t):
    """The last sample at or before t, or the first."""
    before = [s for s in samples if s[0] <= t]
    return before[-1] if before else samples[0]


@pytest.fixture(scope="module")
def dataset(camera_recording, tmp_path_factory):
    out = tmp_path_factory.mktemp("export") / "dataset"
    report = export(camera_recording.directory, out)
    return out, report


def test_the_dataset_describes_itself(dataset, camera_recording):
    out, report = dataset
    assert report.fps == RECORD_FPS, "the rate the frames were recorded at"
    info = json.loads((out / "meta" / "info.json").read_text())
    assert info["codebase_version"] == "v3.0"
    assert (info["fps"], info["total_episodes"], info["total_tasks"]) == (RECORD_FPS, 3, 2)
    assert info["total_frames"] == report.frames
    features = info["features"]
    assert features["action"]["names"] == JOINTS + ["gripper"]
    assert features["observation.state"] == {"dtype": "float32", "shape": [7], "names": JOINTS}
    video = features["observation.images.wrist"]
    assert (video["dtype"], video["shape"], video["info"]["video.fps"]) == ("video", [24, 32, 3], RECORD_FPS)
    assert features["provenance"]["dtype"] == "string" and features["intervention"]["dtype"] == "bool"
    stats = json.loads((out / "meta" / "stats.json").read_text())
    assert len(stats["action"]["mean"]) == 8 and len(stats["observation.images.wrist"]["mean"]) == 3

    tasks = pq.read_table(out / "meta" / "tasks.parquet").to_pydict()
    assert dict(zip(tasks["task"], tasks["task_index"])) == {TASKS[0]: 0, TASKS[2]: 1}

    episodes = pq.read_table(out / "meta" / "episodes" / "chunk-000" / "file-000.parquet").to_pylist()
    assert [e["ostrel/episode_id"] for e in episodes] == camera_recording.episode_ids
    assert [e["ostrel/outcome"] for e in episodes] == ["success", "success", "abort"]
    assert [e["ostrel/retake"] for e in episodes] == [False, False, False]
    assert [e["ostrel/interventions"] for e in episodes] == [0, 1, 0]
    assert [e["tasks"] for e in episodes] == [[t] for t in TASKS]
    start = 0
    for e in episodes:
        assert (e["dataset_from_index"], e["dataset_to_index"]) == (start, start + e["length"])
        key = "videos/observation.images.wrist/"
        assert e[key + "from_timestamp"] == pytest.approx(start / RECORD_FPS)
        assert e[key + "to_timestamp"] == pytest.approx((start + e["length"]) / RECORD_FPS)
        start += e["length"]


def test_rows_follow_the_recorded_actions_on_the_time_grid(dataset, camera_recording):
    out, report = dataset
    rows = pq.read_table(out / "data" / "chunk-000" / "file-000.parquet").to_pylist()
    assert len(rows) == report.frames
    assert [r["index"] for r in rows] == list(range(len(rows)))
    step_ns = 10**9 / RECORD_FPS
    for e, episode_id in enumerate(camera_recording.episode_ids):
        ours = [r for r in rows if r["episode_index"] == e]
        assert len(ours) == dict(report.episodes)[episode_id]
        actions, observations, _ = mcap_contents(camera_recording.directory / f"{episode_id}.mcap")
        first = actions[0][0]
        # From the first commanded action to the last, one row every 1/fps.
        assert len(ours) == int((actions[-1][0] - first) // step_ns) + 1
        for k, row in enumerate(ours):
            assert row["frame_index"] == k
            assert row["timestamp"] == pytest.approx(k / RECORD_FPS, abs=1e-6)
            assert row["task_index"] == (0 if TASKS[e] == TASKS[0] else 1)
            t = first + round(k * step_ns)
            assert row["action"] == pytest.approx(latest(actions, t)[1], abs=1e-6)
            assert row["observation.state"] == pytest.approx(latest(observations, t)[1], abs=1e-6)
        teleop = [r for r in ours if r["provenance"] == "teleop"]
        if e == TAKEOVER:
            assert teleop and all(r["intervention"] for r in teleop)
            assert all(max(r["action"][:7]) < 0 for r in teleop), "the operator's steps"
            assert {r["provenance"] for r in ours} == {"policy", "teleop"}
        else:
            assert not teleop and not any(r["intervention"] for r in ours)


def test_videos_hold_one_frame_per_row_showing_the_latest_recorded_frame(dataset, camera_recording):
    out, report = dataset
    with av.open(str(out / "videos" / "observation.images.wrist" / "chunk-000" / "file-000.mp4")) as container:
        stream = container.streams.video[0]
        decoded = [(float(f.pts * stream.time_base), f.to_ndarray(format="rgb24").mean())
                   for f in container.decode(stream)]
    assert len(decoded) == report.frames
    assert [t for t, _ in decoded] == pytest.approx([k / RECORD_FPS for k in range(report.frames)], abs=1e-6)
    step_ns = 10**9 / RECORD_FPS
    at = 0
    for episode_id, length in report.episodes:
        actions, _, frames = mcap_contents(camera_recording.directory / f"{episode_id}.mcap")
        for k in range(length):
            expected = latest(frames, actions[0][0] + round(k * step_ns))[1]
            assert decoded[at + k][1] == pytest.approx(expected, abs=3)
        at += length


@pytest.mark.parametrize(
    "kwargs, kept",
    [
        (dict(skip_aborted=True), [0, 1]),
        (dict(skip_retaken=True), [0, 1, 2]),  # nothing was retaken
        (dict(episodes=["{2}", "{0}"]), [2, 0]),
    ],
)
def test_choosing_episodes(camera_recording, tmp_path, kwargs, kept):
    ids = camera_recording.episode_ids
    if "episodes" in kwargs:
        kwargs["episodes"] = [p.format(*[i[:12] for i in ids]) for p in kwargs["episodes"]]
    report = export(camera_recording.directory, tmp_path / "out", fps=20, **kwargs)
    assert [i for i, _ in report.episodes] == [ids[k] for k in kept]
    assert report.fps == 20
    info = json.loads((tmp_path / "out" / "meta" / "info.json").read_text())
    assert (info["total_episodes"], info["fps"]) == (len(kept), 20)
    if kwargs.get("skip_aborted"):
        assert report.skipped == [(ids[2], "outcome abort (--skip-aborted)")]


REDUCER_FIXTURE, needs_reducer_fixture = fixture_program("tests/fixtures/ostrel-reducer-fixture")


@needs_reducer_fixture
def test_a_retake_is_exported_linked_to_its_successor_or_left_out(tmp_path):
    # The reducer's retake: "ep-retake" ends aborted_retake, its born-claimed successor fails.
    subprocess.run([str(REDUCER_FIXTURE), str(tmp_path / "rec"), "retake"], check=True, capture_output=True,
                   timeout=120)
    report = export(tmp_path / "rec", tmp_path / "all")
    assert [i for i, _ in report.episodes] == ["ep-retake", "ep-retake-successor"]
    episodes = pq.read_table(tmp_path / "all" / "meta" / "episodes" / "chunk-000" / "file-000.parquet").to_pylist()
    assert [(e["ostrel/outcome"], e["ostrel/retake"], e["ostrel/retake_of"]) for e in episodes] == [
        ("aborted_retake", False, ""),
        ("failure", True, "ep-retake"),
    ]

    report = export(tmp_path / "rec", tmp_path / "kept", skip_retaken=True)
    assert [i for i, _ in report.episodes] == ["ep-retake-successor"]
    assert report.skipped == [("ep-retake", "retaken (--skip-retaken)")]


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "ostrel.export", *map(str, args)], capture_output=True, text=True,
                          timeout=300)


def test_console_script_is_installed(camera_recording, tmp_path):
    script = pathlib.Path(sys.executable).with_name("ostrel-export")
    if not script.exists():
        pytest.skip("the package is installed without its scripts (run make install)")
    proc = subprocess.run([str(script), str(camera_recording.directory), str(tmp_path / "ds")], capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith(f"wrote {tmp_path / 'ds'}: 3 episodes, ")


def test_command_line(camera_recording, tmp_path):
    done = run_cli(camera_recording.directory, tmp_path / "ds", "--skip-aborted")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"wrote {tmp_path / 'ds'}: 2 episodes, ")
    assert f"skipped {camera_recording.episode_ids[2]}: outcome abort (--skip-aborted)" in done.stdout
    for args, message in [
        ((camera_recording.directory, tmp_path / "ds"), f"{tmp_path / 'ds'} exists and is not an empty directory"),
        ((camera_recording.directory, tmp_path / "x", "--episodes", "ep-nope"), "no episode 'ep-nope' in "),
        ((camera_recording.directory, tmp_path / "x", "--fps", "0"), "--fps must be a whole number"),
        ((tmp_path / "missing", tmp_path / "x"), "is not a directory"),
    ]:
        failed = run_cli(*args)
        assert failed.returncode == 2
        assert failed.stderr.startswith("ostrel-export: ") and message in failed.stderr, failed.stderr


def run_cli_on_a_terminal(*args):
    """The command with stderr on a pseudo-terminal: (exit status, stdout, what the terminal showed)."""
    controller, terminal = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "ostrel.export", *map(str, args)], stdout=subprocess.PIPE,
                            stderr=terminal)
    os.close(terminal)
    shown = b""
    while True:
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the terminal's other end closed
            break
        if not chunk:
            break
        shown += chunk
    os.close(controller)
    stdout = proc.stdout.read().decode()
    return proc.wait(timeout=300), stdout, shown.decode()


@pytest.mark.parametrize("quiet", [False, True])
def test_progress_on_a_terminal(camera_recording, tmp_path, quiet):
    status, stdout, shown = run_cli_on_a_terminal(camera_recording.directory, tmp_path / "ds",
                                                  *(["--quiet"] if quiet else []))
    assert status == 0 and stdout.startswith(f"wrote {tmp_path / 'ds'}: 3 episodes, ")
    if quiet:
        assert shown == ""
        return
    lines = shown.split("\r")
    frames = json.loads((tmp_path / "ds" / "meta" / "info.json").read_text())["total_frames"]
    assert "ostrel-export: reading episode 3/3" in lines
    assert any(re.fullmatch(rf"ostrel-export: episode 3/3, frames {frames}/{frames} \(100%\), \d+ frames/s, "
                            r"ETA 0:00 *", line) for line in lines), lines
    assert lines[-1] == "" and lines[-2].strip() == "", "the bar is cleared at the end"


def test_nothing_to_export_says_why(tmp_path):
    (tmp_path / "rec").mkdir()
    with pytest.raises(ExportError, match=r"^nothing to export \(.*holds no episodes\)$"):
        export(tmp_path / "rec", tmp_path / "out")


# ---- damaged and mixed recordings


def replace_image(path: pathlib.Path, edit, number: int = 0, and_after: bool = False) -> None:
    """Rewrites the MCAP file with the data of its camera image `number` (in the file's order), and with
    `and_after` of every later one, replaced by edit(data); the file stays valid, CRCs and all."""
    with open(path, "rb") as f:
        reader = make_reader(f)
        summary = reader.get_summary()
        metadata = [(m.name, dict(m.metadata)) for m in reader.iter_metadata()]
        messages = list(reader.iter_messages(log_time_order=False))
    (image_schema,) = [s for s in summary.schemas.values() if s.name == "foxglove.CompressedImage"]
    pool = descriptor_pool.DescriptorPool()
    for file in descriptor_pb2.FileDescriptorSet.FromString(image_schema.data).file:
        pool.Add(file)
    image_class = message_factory.GetMessageClass(pool.FindMessageTypeByName(image_schema.name))
    with open(path, "wb") as f:
        writer = Writer(f)
        writer.start("", "ostrel-sidecar")
        schema_ids = {i: writer.register_schema(s.name, s.encoding, s.data) for i, s in summary.schemas.items()}
        channel_ids = {i: writer.register_channel(c.topic, c.message_encoding, schema_ids[c.schema_id])
                       for i, c in summary.channels.items()}
        for name, entries in metadata:
            writer.add_metadata(name, entries)
        images = 0
        for _, channel, message in messages:
            payload = message.data
            if channel.schema_id == image_schema.id:
                if images == number or (and_after and images > number):
                    image = image_class.FromString(payload)
                    image.data = edit(image.data)
                    payload = image.SerializeToString()
                images += 1
            writer.add_message(channel_ids[channel.id], message.log_time, payload, message.publish_time,
                               message.sequence)
        writer.finish()
    assert images > number


def record_small_camera(directory: pathlib.Path) -> str:
    """One more episode into `directory` from a session that declares the camera at half the size."""
    small = {**CAMERA, "width": CAMERA["width"] // 2, "height": CAMERA["height"] // 2}
    with ostrel.create_session("camera-test", robot_json(ROBOT, cameras=[small]), hold=lambda: None,
                               send=lambda chunk: None, recording_dir=directory) as session:
        session.record_camera("wrist", fps=RECORD_FPS)
        with session.start_episode("pick the cube") as episode:
            for tick in range(30):
                q = np.full(7, tick / 100)
                episode.gate(q, obs=q)
                if tick % 5 == 0:
                    session.publish_frame("wrist", np.full((small["height"], small["width"], 3), 99, np.uint8))
                time.sleep(0.01)
    return episode.id


def cut_short(path: pathlib.Path) -> None:
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])


@pytest.mark.parametrize("damage, reason", [
    (lambda d, ids: replace_image(d / f"{ids[0]}.mcap", lambda _: b"not a jpeg"),
     "a frame of camera 'wrist' does not decode as JPEG"),
    (lambda d, ids: replace_image(d / f"{ids[0]}.mcap", lambda _: b""),
     "a frame of camera 'wrist' does not decode as JPEG"),
    (lambda d, ids: cut_short(d / f"{ids[0]}.mcap"), "cannot be read to its end"),
    (lambda d, ids: ids.__setitem__(0, record_small_camera(d)),
     "camera 'wrist' has frames of 16x12 where most episodes' are 32x24"),
], ids=["not_a_jpeg", "empty_frame", "cut_short", "another_size"])
def test_an_episode_that_cannot_be_exported_is_left_out_and_named(camera_recording, tmp_path, damage, reason):
    directory = tmp_path / "rec"
    shutil.copytree(camera_recording.directory, directory)
    ids = list(camera_recording.episode_ids)
    damage(directory, ids)  # ids[0]: the episode that cannot be exported
    kept = [i for i in camera_recording.episode_ids if i != ids[0]]

    done = run_cli(directory, tmp_path / "ds")
    assert done.returncode == 3, done.stderr
    assert "Traceback" not in done.stderr
    (line,) = done.stderr.splitlines()
    assert line.startswith(f"ostrel-export: left out {ids[0]}: ") and reason in line, line
    info = json.loads((tmp_path / "ds" / "meta" / "info.json").read_text())
    assert info["total_episodes"] == len(kept)
    assert info["features"]["observation.images.wrist"]["shape"] == [CAMERA["height"], CAMERA["width"], 3]
    episodes = pq.read_table(tmp_path / "ds" / "meta" / "episodes" / "chunk-000" / "file-000.parquet").to_pylist()
    assert [e["ostrel/episode_id"] for e in episodes] == kept
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ds", "rec"]  # no temporary directory left beside it


def corrupt_body(jpeg: bytes) -> bytes:
    """The JPEG with its headers (the frame's size reads) and a scan of zeros that does not decode."""
    return jpeg[: jpeg.index(b"\xff\xda")] + bytes(200)


def dataset_content(root: pathlib.Path) -> dict[str, object]:
    """Every file's bytes, except that a video is its packets' timing and its decoded pictures: the
    encoder's bitstream for the very same pictures is not always the same from one run to the next."""
    content: dict[str, object] = {}
    for p in sorted(root.rglob("*")):
        if not p.is_file():
            continue
        if p.suffix != ".mp4":
            content[str(p.relative_to(root))] = p.read_bytes()
            continue
        with av.open(str(p)) as container:
            timing = [(k.pts, k.dts, k.is_keyframe) for k in container.demux(video=0) if k.size]
        with av.open(str(p)) as container:
            pictures = [f.to_ndarray(format="rgb24").tobytes() for f in container.decode(video=0)]
        content[str(p.relative_to(root))] = (timing, pictures)
    return content


@pytest.mark.parametrize("chosen, kept", [
    ([0, 1, 2], [0, 2]),
    # Alone, the other episode's smaller frames make the dataset's: written again from the start.
    ([1, "small"], ["small"]),
    ([1], []),
], ids=["in_the_middle", "changes_the_layout", "the_only_one"])
def test_an_episode_whose_frame_does_not_decode_is_left_out_as_if_never_chosen(camera_recording, tmp_path, chosen,
                                                                               kept):
    ids = list(camera_recording.episode_ids)
    directory = tmp_path / "rec"
    shutil.copytree(camera_recording.directory, directory)
    if "small" in chosen:
        small = record_small_camera(directory)
        chosen, kept = ([small if c == "small" else ids[c] for c in x] for x in (chosen, kept))
    else:
        chosen, kept = ([ids[c] for c in x] for x in (chosen, kept))
    clean = tmp_path / "clean"
    shutil.copytree(directory, clean)
    # Its headers read, so the episode is found wanting only while its frames are written, half way:
    # at whichever frame from the third on the rows show first.
    replace_image(directory / f"{ids[1]}.mcap", corrupt_body, number=2, and_after=True)

    done = run_cli(directory, tmp_path / "ds", "--episodes", *chosen)
    named = f"ostrel-export: left out {ids[1]}: a frame of camera 'wrist' does not decode as JPEG"
    if not kept:
        assert done.returncode == 2, done.stderr
        assert done.stderr.splitlines() == [named, "ostrel-export: nothing to export (1 left out, 0 skipped)"]
        assert sorted(p.name for p in tmp_path.iterdir()) == ["clean", "rec"]
        return
    assert done.returncode == 3, done.stderr
    assert done.stderr.splitlines() == [named]
    assert done.stdout.startswith(f"wrote {tmp_path / 'ds'}: {len(kept)} episodes, ")
    report = export(clean, tmp_path / "expected", episodes=kept)
    assert report.left_out == []
    assert dataset_content(tmp_path / "ds") == dataset_content(tmp_path / "expected")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["clean", "ds", "expected", "rec"]


def test_a_failed_export_leaves_out_as_it_was(camera_recording, tmp_path, monkeypatch):
    from ostrel.export import lerobot

    def full_disk(self):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(lerobot.DatasetWriter, "finish", full_disk)
    (tmp_path / "ds").mkdir()  # an empty OUT is taken, and left empty
    with pytest.raises(OSError, match="No space left"):
        export(camera_recording.directory, tmp_path / "ds")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ds"] and not any((tmp_path / "ds").iterdir())

    monkeypatch.undo()  # a second try into the same OUT
    report = export(camera_recording.directory, tmp_path / "ds")
    assert len(report.episodes) == 3 and report.left_out == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ds"]
