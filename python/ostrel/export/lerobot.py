"""Writing episodes as a LeRobot dataset (format "v3.0").

    OUT/meta/info.json                                  format, fps, counts, features
    OUT/meta/stats.json                                 per-feature statistics, for normalisation
    OUT/meta/tasks.parquet                              task texts by task_index
    OUT/meta/episodes/chunk-000/file-000.parquet        one row per episode
    OUT/data/chunk-000/file-000.parquet                 one row per frame, every episode
    OUT/videos/observation.images.<camera>/chunk-000/file-000.mp4

Frames of all episodes go into one data file, and each camera's into one
MP4 (H.264 through PyAV, one frame per row, episodes one after another);
a file that grows past the format's size (100 MB of data, 200 MB of video)
is closed after the episode that made it so, and the next episode starts
file-001, and so on (1000 files to a chunk directory). Each episode's row
in the episodes table says where its rows and its stretch of each video
are. An episode's frames are encoded into a video of its own first, and
its packets copied onto the camera's file once the whole episode is
written, so that an episode whose frames fail part way is left out without
a trace.

Beyond the format's own columns, each frame carries `provenance` (who
produced the action: "policy", "teleop", "agent" or "custom") and
`intervention` (inside an intervention span), and each episode carries
`ostrel/episode_id`, `ostrel/outcome`, `ostrel/retake` (a retake successor),
`ostrel/retake_of` and `ostrel/interventions`.
"""

from __future__ import annotations

import dataclasses
import json
import pathlib
from collections.abc import Callable
from fractions import Fraction
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ostrel.export.episodes import (
    ExportError,
    Recorded,
    Rows,
    camera_frames,
    intervention_spans,
    jpeg_decoder,
    outcome_name,
)
from ostrel.export.imagestats import QUANTILES, EpisodeSample, ImageStats

CODEBASE_VERSION = "v3.0"
CHUNKS_SIZE = 1000
DATA_FILES_SIZE_MB = 100
VIDEO_FILES_SIZE_MB = 200
DATA_PATH = "data/chunk-{chunk_index:03d}/file-{file_index:03d}.parquet"
VIDEO_PATH = "videos/{video_key}/chunk-{chunk_index:03d}/file-{file_index:03d}.mp4"
EPISODES_PATH = "meta/episodes/chunk-{chunk_index:03d}/file-{file_index:03d}.parquet"
CODEC, PIX_FMT = "libx264", "yuv420p"


def pyarrow_modules() -> tuple[Any, Any]:
    """pyarrow and pyarrow.parquet, imported on first use (the export extra)."""
    import pyarrow as pa  # type: ignore[import-untyped]
    import pyarrow.parquet as pq  # type: ignore[import-untyped]

    return pa, pq


def video_key(camera: str) -> str:
    return f"observation.images.{camera}"


def _scalar(dtype: str) -> dict[str, Any]:
    return {"dtype": dtype, "shape": [1], "names": None}


@dataclasses.dataclass
class Camera:
    name: str
    width: int
    height: int

    @property
    def pix_fmt(self) -> str:
        # 4:2:0 halves both dimensions; an odd one keeps full chroma instead.
        return PIX_FMT if self.width % 2 == 0 and self.height % 2 == 0 else "yuv444p"


def features(fps: int, action_names: list[str], state_names: list[str] | None, cameras: list[Camera]) -> dict[str, Any]:
    out: dict[str, Any] = {"action": {"dtype": "float32", "shape": [len(action_names)], "names": action_names}}
    if state_names is not None:
        out["observation.state"] = {"dtype": "float32", "shape": [len(state_names)], "names": state_names}
    for camera in cameras:
        out[video_key(camera.name)] = {
            "dtype": "video",
            "shape": [camera.height, camera.width, 3],
            "names": ["height", "width", "channels"],
            "info": {
                "video.height": camera.height,
                "video.width": camera.width,
                "video.codec": "h264",
                "video.pix_fmt": camera.pix_fmt,
                "video.is_depth_map": False,
                "video.fps": fps,
                "video.channels": 3,
                "has_audio": False,
            },
        }
    for name, dtype in (("timestamp", "float32"), ("frame_index", "int64"), ("episode_index", "int64"),
                        ("index", "int64"), ("task_index", "int64")):
        out[name] = _scalar(dtype)
    out["provenance"] = _scalar("string")
    out["intervention"] = _scalar("bool")
    return out


def _stats(values: NDArray[Any], axis: tuple[int, ...] = (0,)) -> dict[str, Any]:
    """min, max, mean, std, count and quantiles over `axis`, as nested lists."""
    v = values.astype(np.float64)
    out: dict[str, Any] = {
        "min": v.min(axis=axis),
        "max": v.max(axis=axis),
        "mean": v.mean(axis=axis),
        "std": v.std(axis=axis),
        "count": np.array([values.shape[0]]),
    }
    for q in QUANTILES:
        out[f"q{round(q * 100):02d}"] = np.quantile(v, q, axis=axis)
    return {k: np.asarray(x).tolist() for k, x in out.items()}


class _Roller:
    """File and chunk indexes of one kind of file, moving to the next file once the current one is big enough."""

    def __init__(self, limit_mb: int) -> None:
        self.limit = limit_mb * 1024 * 1024
        self.file = 0
        self.size = 0

    @property
    def indexes(self) -> tuple[int, int]:
        return self.file // CHUNKS_SIZE, self.file % CHUNKS_SIZE

    def grew(self, size: int) -> bool:
        """Records the current file's size; True when the next episode must start a new file."""
        self.size = size
        if size < self.limit:
            return False
        self.file += 1
        self.size = 0
        return True


class _EpisodeVideo:
    """One camera's frames of one episode, encoded into a file of the episode's own (inside the
    dataset's temporary directory) until the whole episode is written: an episode that fails part
    way is discarded with its file, and leaves the camera's video as if it had not been there."""

    def __init__(self, path: pathlib.Path, camera: Camera, fps: int) -> None:
        import av
        from av.video.stream import VideoStream

        self.path, self.camera = path, camera
        self.container: Any = av.open(str(path), "w")
        stream = self.container.add_stream(CODEC, rate=fps)
        assert isinstance(stream, VideoStream)  # a video codec's
        stream.width, stream.height = camera.width, camera.height
        stream.pix_fmt = camera.pix_fmt
        # A keyframe every other frame: a training loader seeks to random frames.
        stream.options = {"g": "2", "crf": "23", "preset": "veryfast", "bf": "0"}
        self.stream = stream
        self.frames = 0

    def encode(self, frame: Any, times: int) -> None:
        """Appends `frame` as the next `times` frames. A decoded JPEG's full-range YUV goes to the
        encoder's limited range without a trip through RGB."""
        from av.video.reformatter import ColorRange

        full = frame.color_range == ColorRange.JPEG
        out = frame.reformat(
            format=self.camera.pix_fmt,
            src_color_range=ColorRange.JPEG if full else None,
            dst_color_range=ColorRange.MPEG if full else None,
        )
        for _ in range(times):
            out.pts = self.frames
            self.frames += 1
            for packet in self.stream.encode(out):
                self.container.mux(packet)

    def close(self) -> None:
        if self.container is None:
            return
        for packet in self.stream.encode():
            self.container.mux(packet)
        self.container.close()
        self.container = None

    def discard(self) -> None:
        try:
            self.close()
        finally:
            self.path.unlink(missing_ok=True)


class _VideoWriter:
    """One camera's MP4 files: episodes one after another, each copied in (its packets, not
    encoded again) once it is whole."""

    def __init__(self, root: pathlib.Path, camera: Camera, fps: int) -> None:
        import av

        self._av = av
        self.root, self.camera, self.fps = root, camera, fps
        self.roller = _Roller(VIDEO_FILES_SIZE_MB)
        self.container: Any = None
        self.stream: Any = None
        self.frames_in_file = 0
        self.decoder = jpeg_decoder()

    def path(self) -> pathlib.Path:
        chunk, file = self.roller.indexes
        return self.root / VIDEO_PATH.format(video_key=video_key(self.camera.name), chunk_index=chunk, file_index=file)

    def _open(self, template: Any) -> None:
        path = self.path()
        path.parent.mkdir(parents=True, exist_ok=True)
        self.container = self._av.open(str(path), "w")
        self.stream = self.container.add_stream_from_template(template)
        self.frames_in_file = 0

    def decode(self, jpeg: bytes) -> Any:
        """One recorded frame, as the JPEG decodes (YUV, full range)."""
        av = self._av
        try:
            frames = self.decoder.decode(av.Packet(jpeg))
        except (av.error.FFmpegError, ValueError):
            frames = []
        if not frames:
            raise ExportError(f"a frame of camera {self.camera.name!r} does not decode as JPEG")
        frame = frames[-1]
        if (frame.width, frame.height) != (self.camera.width, self.camera.height):
            raise ExportError(
                f"camera {self.camera.name!r} has frames of {frame.width}x{frame.height} and of "
                f"{self.camera.width}x{self.camera.height}"
            )
        return frame

    def black(self) -> Any:
        """The frame of an episode that recorded none of this camera's."""
        rgb = np.zeros((self.camera.height, self.camera.width, 3), np.uint8)
        return self._av.VideoFrame.from_ndarray(rgb, format="rgb24")

    def episode(self) -> _EpisodeVideo:
        """A file for the next episode's frames; `append` or `_EpisodeVideo.discard` it."""
        return _EpisodeVideo(self.root / f".{video_key(self.camera.name)}.episode.mp4", self.camera, self.fps)

    def append(self, episode: _EpisodeVideo) -> tuple[int, int, float, float]:
        """Copies the episode's packets to the end of the current file and deletes the episode's
        own; where it is: (chunk, file, from_timestamp, to_timestamp). Closes the file once it is
        big enough, so that the next episode starts the next one."""
        episode.close()
        with self._av.open(str(episode.path)) as source:
            stream: Any = source.streams.video[0]
            if self.container is None:
                self._open(stream)
            start = self.frames_in_file
            # The muxer's time base divides a frame evenly (1/fps, doubled until fine enough).
            offset = round(Fraction(start, self.fps) / stream.time_base)
            for packet in source.demux(stream):
                if packet.dts is None:  # the demuxer's end of stream
                    continue
                packet.pts += offset
                packet.dts += offset
                packet.stream = self.stream
                self.container.mux(packet)
        episode.path.unlink()
        self.frames_in_file += episode.frames
        chunk, file = self.roller.indexes
        span = chunk, file, start / self.fps, self.frames_in_file / self.fps
        # The muxer's bytes so far; the file is complete only once closed.
        size = self.path().stat().st_size
        if size >= self.roller.limit:
            self.close()
            self.roller.grew(size)
        return span

    def close(self) -> None:
        if self.container is not None:
            self.container.close()
            self.container = None


class _EpisodeFeed:
    """One camera's frames of one episode into the episode's video. A recorded frame is decoded
    when the rows that show it come up, encoded once per row, sampled for the statistics, and let
    go. Frames come in the file's order; one that comes before the rows before it are written
    waits as JPEG bytes."""

    def __init__(self, video: _VideoWriter, out: _EpisodeVideo, picks: NDArray[np.int64], sample: EpisodeSample,
                 advanced: Callable[[int], None] | None) -> None:
        self.video, self.out, self.picks, self.sample, self.advanced = video, out, picks, sample, advanced
        self.wanted = np.zeros(int(picks.max()) + 1 if len(picks) else 0, np.bool_)
        self.wanted[picks] = True
        self.row = 0
        self.waiting: dict[int, bytes] = {}  # by rank

    def offer(self, rank: int, jpeg: bytes) -> None:
        if rank >= len(self.wanted) or not self.wanted[rank]:
            return  # a frame no row shows
        self.waiting[rank] = jpeg
        while self.row < len(self.picks) and int(self.picks[self.row]) in self.waiting:
            pick = int(self.picks[self.row])
            end = int(np.searchsorted(self.picks, pick, side="right"))
            self.show(self.video.decode(self.waiting.pop(pick)), end)

    def show(self, frame: Any, end: int) -> None:
        """`frame` on the rows from the next one up to `end`."""
        self.out.encode(frame, end - self.row)
        sampled = self.sample.sampled(self.row, end)
        if sampled:
            self.sample.add(frame.to_ndarray(format="rgb24"), sampled)
        if self.advanced is not None:
            self.advanced(end - self.row)
        self.row = end

    def finish(self) -> None:
        if self.row < len(self.picks):
            raise ExportError(f"camera {self.video.camera.name!r}: {len(self.picks) - self.row} rows found no frame")


@dataclasses.dataclass
class Layout:
    """The dataset's shape: shared by every episode written into it."""

    fps: int
    action_dimensions: list[str]  # as the recording names them ("joint_position[0]", "gripper")
    action_names: list[str]  # as the declaration does ("j1", "gripper")
    state_names: list[str] | None
    cameras: list[Camera]
    robot_type: str | None


class DatasetWriter:
    """Writes episodes one at a time, then the metadata (finish)."""

    def __init__(self, root: pathlib.Path, layout: Layout, advanced: Callable[[int], None] | None = None) -> None:
        """`advanced` is told how many more rows are written, as they are."""
        self.pa, self.pq = pyarrow_modules()
        self.advanced = advanced
        self.root, self.layout = root, layout
        self.tasks: dict[str, int] = {}
        self.episodes: list[dict[str, Any]] = []
        self.data_roller = _Roller(DATA_FILES_SIZE_MB)
        self.data_tables: list[Any] = []  # of the current data file
        self.videos = {c.name: _VideoWriter(root, c, layout.fps) for c in layout.cameras}
        self.total_frames = 0
        self.columns: dict[str, list[NDArray[Any]]] = {"action": [], "observation.state": [], "timestamp": []}
        self.image_stats = {c.name: ImageStats() for c in layout.cameras}

    def add(self, recorded: Recorded, rows: Rows) -> None:
        """Writes one episode. Raises ExportError, leaving the dataset as it was before the call, when
        its frames cannot be written (a frame whose picture does not decode); then it is safe to go on
        with the next episode."""
        videos = self._encode_videos(recorded, rows)
        index = len(self.episodes)
        task = recorded.record.task
        task_index = self.tasks.setdefault(task, len(self.tasks))
        start = self.total_frames
        n = rows.n
        chunk, file = self._add_rows(rows, index, task_index, start)
        entry: dict[str, Any] = {
            "episode_index": index,
            "tasks": [task],
            "length": n,
            "data/chunk_index": chunk,
            "data/file_index": file,
            "dataset_from_index": start,
            "dataset_to_index": start + n,
        }
        entry.update(self._append_videos(videos))
        if not self.layout.cameras and self.advanced is not None:
            self.advanced(n)
        entry["meta/episodes/chunk_index"], entry["meta/episodes/file_index"] = 0, 0
        entry.update({
            "ostrel/episode_id": recorded.episode_id,
            "ostrel/outcome": outcome_name(recorded.record),
            "ostrel/retake": recorded.record.born_claimed,
            "ostrel/retake_of": recorded.record.retake_parent,
            "ostrel/interventions": len(intervention_spans(recorded.record, int(rows.t_ns[-1]))),
        })
        self.episodes.append(entry)
        self.columns["action"].append(rows.action)
        if rows.state is not None:
            self.columns["observation.state"].append(rows.state)
        self.columns["timestamp"].append(rows.timestamp_s)
        self.total_frames += n

    def _add_rows(self, rows: Rows, index: int, task_index: int, start: int) -> tuple[int, int]:
        """The episode's rows into the data file; (chunk, file) of that file."""
        pa, n = self.pa, rows.n
        columns: dict[str, Any] = {
            "action": pa.array(list(rows.action), pa.list_(pa.float32(), len(self.layout.action_names))),
        }
        if rows.state is not None and self.layout.state_names is not None:
            columns["observation.state"] = pa.array(list(rows.state), pa.list_(pa.float32(), len(self.layout.state_names)))
        columns.update({
            "timestamp": pa.array(rows.timestamp_s, pa.float32()),
            "frame_index": pa.array(np.arange(n), pa.int64()),
            "episode_index": pa.array(np.full(n, index), pa.int64()),
            "index": pa.array(np.arange(start, start + n), pa.int64()),
            "task_index": pa.array(np.full(n, task_index), pa.int64()),
            "provenance": pa.array(rows.provenance, pa.string()),
            "intervention": pa.array(rows.intervention, pa.bool_()),
        })
        chunk, file = self.data_roller.indexes
        self.data_tables.append(pa.table(columns))
        if self.data_roller.grew(sum(t.nbytes for t in self.data_tables)):
            self._write_data(chunk, file)
        return chunk, file

    def _encode_videos(self, recorded: Recorded, rows: Rows) -> dict[str, tuple[_EpisodeVideo, EpisodeSample]]:
        """Each camera's frames of the episode, read from its file one at a time, encoded into a video
        of the episode's own and sampled; nothing of it is in the dataset yet. When one fails, the
        episode's videos are deleted."""
        encoded: dict[str, tuple[_EpisodeVideo, EpisodeSample]] = {}
        try:
            feeds: dict[str, _EpisodeFeed] = {}
            for i, camera in enumerate(self.layout.cameras):
                video = self.videos[camera.name]
                out, sample = video.episode(), self.image_stats[camera.name].episode(rows.n)
                encoded[camera.name] = out, sample
                advanced = self.advanced if i == 0 else None
                picks = rows.frames.get(camera.name)
                if picks is None:  # an episode that recorded none of this camera's frames shows black
                    _EpisodeFeed(video, out, np.zeros(rows.n, np.int64), sample, advanced).show(video.black(), rows.n)
                else:
                    feeds[camera.name] = _EpisodeFeed(video, out, picks, sample, advanced)
            if feeds:
                for camera_name, rank, jpeg in camera_frames(recorded):
                    feeds[camera_name].offer(rank, jpeg)
            for feed in feeds.values():
                feed.finish()
        except BaseException:
            for out, _ in encoded.values():
                out.discard()
            raise
        return encoded

    def _append_videos(self, encoded: dict[str, tuple[_EpisodeVideo, EpisodeSample]]) -> dict[str, Any]:
        """The episode's videos onto each camera's, its samples into the statistics; the episodes
        table's video columns."""
        entry: dict[str, Any] = {}
        for camera in self.layout.cameras:
            out, sample = encoded[camera.name]
            chunk, file, start, end = self.videos[camera.name].append(out)
            sample.close()
            key = video_key(camera.name)
            entry[f"videos/{key}/chunk_index"], entry[f"videos/{key}/file_index"] = chunk, file
            entry[f"videos/{key}/from_timestamp"], entry[f"videos/{key}/to_timestamp"] = start, end
        return entry

    def _write_data(self, chunk: int, file: int) -> None:
        if not self.data_tables:
            return
        path = self.root / DATA_PATH.format(chunk_index=chunk, file_index=file)
        path.parent.mkdir(parents=True, exist_ok=True)
        self.pq.write_table(self.pa.concat_tables(self.data_tables), path)
        self.data_tables = []

    def finish(self) -> None:
        pa, pq = self.pa, self.pq
        self._write_data(*self.data_roller.indexes)
        for video in self.videos.values():
            video.close()
        meta = self.root / "meta"
        (meta / "episodes" / "chunk-000").mkdir(parents=True, exist_ok=True)
        pq.write_table(pa.Table.from_pylist(self.episodes), self.root / EPISODES_PATH.format(chunk_index=0, file_index=0))
        # The task text is the table's index, as pandas writes a DataFrame indexed by task.
        tasks = pa.table({"task_index": pa.array(list(self.tasks.values()), pa.int64()),
                          "task": pa.array(list(self.tasks), pa.string())})
        pandas_meta = {
            "index_columns": ["task"],
            "column_indexes": [],
            "columns": [
                {"name": "task_index", "field_name": "task_index", "pandas_type": "int64", "numpy_type": "int64",
                 "metadata": None},
                {"name": "task", "field_name": "task", "pandas_type": "unicode", "numpy_type": "object",
                 "metadata": None},
            ],
            "pandas_version": "2.2.0",
        }
        tasks = tasks.replace_schema_metadata({b"pandas": json.dumps(pandas_meta).encode()})
        pq.write_table(tasks, meta / "tasks.parquet")

        layout = self.layout
        info = {
            "codebase_version": CODEBASE_VERSION,
            "robot_type": layout.robot_type,
            "total_episodes": len(self.episodes),
            "total_frames": self.total_frames,
            "total_tasks": len(self.tasks),
            "chunks_size": CHUNKS_SIZE,
            "data_files_size_in_mb": DATA_FILES_SIZE_MB,
            "video_files_size_in_mb": VIDEO_FILES_SIZE_MB,
            "fps": layout.fps,
            "splits": {"train": f"0:{len(self.episodes)}"},
            "data_path": DATA_PATH,
            "video_path": VIDEO_PATH if layout.cameras else None,
            "features": features(layout.fps, layout.action_names, layout.state_names, layout.cameras),
        }
        (meta / "info.json").write_text(json.dumps(info, indent=4) + "\n", encoding="utf-8")

        stats: dict[str, Any] = {"action": _stats(np.concatenate(self.columns["action"]))}
        if self.columns["observation.state"]:
            stats["observation.state"] = _stats(np.concatenate(self.columns["observation.state"]))
        stats["timestamp"] = _stats(np.concatenate(self.columns["timestamp"])[:, None])
        for camera in layout.cameras:
            stats[video_key(camera.name)] = self.image_stats[camera.name].to_json()
        (meta / "stats.json").write_text(json.dumps(stats, indent=4) + "\n", encoding="utf-8")
