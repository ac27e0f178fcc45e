"""ostrel-export against its codec floor, and its peak memory, on synthetic episodes.

For each length (default 30 s and 120 s) one episode of a 640 x 480 camera
at 30 fps is synthesised: a short episode is recorded through a real
session (for the file's schemas, metadata, record and manifest line), then
its MCAP file is rewritten with the length's actions, observations and
JPEG frames (a moving, textured picture, about as hard to code as a
camera's). Then, each in a child process of its own:

  floor   decode every recorded JPEG and encode it as H.264 with the
          exporter's settings into an MP4, nothing else (the JPEGs read
          into memory beforehand, outside the timing)
  export  ostrel.export.export of the directory (the recording read, the
          dataset written)

Wall times are taken inside each child around the work alone; peak memory
is the child's ru_maxrss. Linux keeps a process's peak across fork and exec,
so a child starts from its parent's: the synthesis runs in a child too, and
this process stays small (it imports neither numpy nor the package). Targets: export <= 1.1x the floor, and peak
memory <= 400 MB whatever the length.

    python bench/python/export_bench.py [--seconds 30 120] [--repeat 1]
"""

from __future__ import annotations

import argparse
import io
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

FPS, WIDTH, HEIGHT = 30, 640, 480
JOINTS = 7
ROBOT = {
    "name": "bench-export",
    "actionSpace": {"jointPosition": {"joints": [{"name": f"j{i}"} for i in range(1, JOINTS + 1)]}, "rateHz": 30},
    "cameras": [{"name": "wrist", "width": WIDTH, "height": HEIGHT, "fps": FPS}],
    "grants": [{"verb": "VERB_HOLD"}],
}
DISTINCT_FRAMES = 90  # the picture repeats every 3 s
TARGET_RATIO, TARGET_MB = 1.1, 400


def pictures() -> list[bytes]:
    """JPEGs of a textured gradient moving across the frame."""
    import numpy as np
    from PIL import Image

    rng = np.random.default_rng(7)
    texture = rng.integers(0, 48, (HEIGHT, WIDTH * 2, 3), dtype=np.uint8)
    x = np.arange(WIDTH * 2)[None, :, None]
    y = np.arange(HEIGHT)[:, None, None]
    base = ((x * 255 // (WIDTH * 2)) + (y * 128 // HEIGHT) + np.array([0, 60, 120])) % 256
    scene = (base.astype(np.uint16) * 3 // 4 + texture).clip(0, 255).astype(np.uint8)
    out = []
    for i in range(DISTINCT_FRAMES):
        shift = i * WIDTH // DISTINCT_FRAMES
        buffer = io.BytesIO()
        Image.fromarray(np.ascontiguousarray(scene[:, shift : shift + WIDTH])).save(buffer, "JPEG", quality=80)
        out.append(buffer.getvalue())
    return out


def record_template(directory: pathlib.Path) -> str:
    import numpy as np

    import ostrel

    with ostrel.create_session("export-bench", json.dumps(ROBOT), hold=lambda: None, send=lambda chunk: None,
                               recording_dir=directory) as session:
        session.record_camera("wrist", fps=FPS)
        with session.start_episode("pick the cube") as episode:
            for tick in range(20):
                q = np.full(JOINTS, tick / 100)
                episode.gate(q, obs=q)
                session.publish_frame("wrist", np.full((HEIGHT, WIDTH, 3), 99, np.uint8))
                time.sleep(1 / FPS)
    return episode.id


def synthesise(directory: pathlib.Path, episode_id: str, seconds: float, jpegs: list[bytes]) -> None:
    """Rewrites the episode's file with `seconds` of actions, observations and frames at FPS, and
    stretches its record's bounds over them."""
    import numpy as np
    from mcap.reader import make_reader
    from mcap.writer import Writer
    from mcap_protobuf.decoder import DecoderFactory

    path = directory / f"{episode_id}.mcap"
    with open(path, "rb") as f:
        reader = make_reader(f, decoder_factories=[DecoderFactory()])
        summary = reader.get_summary()
        metadata = [(m.name, dict(m.metadata)) for m in reader.iter_metadata()]
        decoded = list(reader.iter_decoded_messages(log_time_order=False))
    first = {channel.topic: (channel, message, proto) for _, channel, message, proto in reversed(decoded)}
    events = [(channel, message) for _, channel, message, _ in decoded if channel.topic == "/ostrel/events"]
    _, action_msg, action = first["/ostrel/actions"]
    _, _, observation = first["/ostrel/observations"]
    _, _, image = first["/ostrel/cameras/wrist"]
    t0 = action_msg.log_time
    frames = int(seconds * FPS)
    with open(path, "wb") as f:
        writer = Writer(f)
        writer.start("", "ostrel-sidecar")
        schema_ids = {i: writer.register_schema(s.name, s.encoding, s.data) for i, s in summary.schemas.items()}
        ids = {c.topic: writer.register_channel(c.topic, c.message_encoding, schema_ids[c.schema_id])
               for c in summary.channels.values()}
        for name, entries in metadata:
            writer.add_metadata(name, entries)
        for channel, message in events:
            writer.add_message(ids[channel.topic], message.log_time, message.data, message.publish_time)
        for k in range(frames):
            t = t0 + k * 1_000_000_000 // FPS
            action.t_emitted_ns = t
            action.actions[0].joint_position.values[:] = [np.sin(k / 50 + j) for j in range(JOINTS)]
            writer.add_message(ids["/ostrel/actions"], t, action.SerializeToString(), t)
            observation.t_ns = t
            writer.add_message(ids["/ostrel/observations"], t, observation.SerializeToString(), t)
            image.data = jpegs[k % len(jpegs)]
            writer.add_message(ids["/ostrel/cameras/wrist"], t + 1000, image.SerializeToString(), t + 1000)
        writer.finish()
    sidecar = directory / f"{episode_id}.sidecar.json"
    record = json.loads(sidecar.read_text())
    record["bounds"]["tEndNs"] = str(t0 + frames * 1_000_000_000 // FPS)
    sidecar.write_text(json.dumps(record))


FLOOR = r"""
import json, pathlib, pickle, sys, time
import av
from ostrel.export.episodes import jpeg_decoder
jpegs = pickle.loads(pathlib.Path(sys.argv[1]).read_bytes())
out = av.open(sys.argv[2], "w")
stream = out.add_stream("libx264", rate=30)
stream.width, stream.height, stream.pix_fmt = 640, 480, "yuv420p"
stream.options = {"g": "2", "crf": "23", "preset": "veryfast", "bf": "0"}
decoder = jpeg_decoder()
start = time.perf_counter()
for i, jpeg in enumerate(jpegs):
    frame = decoder.decode(av.Packet(jpeg))[-1]
    frame.pts = i
    for packet in stream.encode(frame):
        out.mux(packet)
for packet in stream.encode():
    out.mux(packet)
out.close()
print(json.dumps({"wall": time.perf_counter() - start}))
"""

EXPORT = r"""
import json, sys, time
import ostrel.export
start = time.perf_counter()
report = ostrel.export.export(sys.argv[1], sys.argv[2])
print(json.dumps({"wall": time.perf_counter() - start, "frames": report.frames}))
"""


def child(script: str, *args: str) -> tuple[dict, float]:
    """Runs `script` in a fresh interpreter: what it printed, and its peak resident memory in MB."""
    proc = subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"a child failed with status {proc.returncode}")
    return json.loads(out), usage.ru_maxrss / 1024


def synthesise_into(directory: pathlib.Path, seconds: float, jpegs_out: pathlib.Path) -> None:
    """The child's side of the synthesis: the episode, and the floor's JPEGs."""
    import pickle

    jpegs = pictures()
    synthesise(directory, record_template(directory), seconds, jpegs)
    jpegs_out.write_bytes(pickle.dumps([jpegs[k % len(jpegs)] for k in range(int(seconds * FPS))]))
    print(json.dumps({"jpeg_kib": sum(map(len, jpegs)) / len(jpegs) / 1024}))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, nargs="+", default=[30, 120])
    parser.add_argument("--repeat", type=int, default=1, help="runs of each, the best wall time kept")
    parser.add_argument("--synthesise", nargs=3, metavar=("DIR", "SECONDS", "JPEGS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.synthesise:
        synthesise_into(pathlib.Path(args.synthesise[0]), float(args.synthesise[1]), pathlib.Path(args.synthesise[2]))
        return 0
    verdict = True
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for seconds in args.seconds:
            directory = root / f"rec-{seconds:g}"
            made = subprocess.run([sys.executable, __file__, "--synthesise", str(directory), str(seconds),
                                   str(root / "jpegs")], check=True, capture_output=True, text=True)
            frames = int(seconds * FPS)
            print(f"{seconds:g} s synthetic episode: {WIDTH}x{HEIGHT} at {FPS} fps, JPEG "
                  f"{json.loads(made.stdout)['jpeg_kib']:.0f} KiB on average")
            floor_s, export_s, floor_mb, export_mb = [], [], 0.0, 0.0
            for run in range(args.repeat):
                done, mb = child(FLOOR, str(root / "jpegs"), str(root / "floor.mp4"))
                floor_s.append(done["wall"])
                floor_mb = max(floor_mb, mb)
                out = root / f"ds-{seconds:g}-{run}"
                done, mb = child(EXPORT, str(directory), str(out))
                export_s.append(done["wall"])
                export_mb = max(export_mb, mb)
            ratio = min(export_s) / min(floor_s)
            ok = ratio <= TARGET_RATIO and export_mb <= TARGET_MB
            verdict &= ok
            print(f"  floor {min(floor_s):.2f} s (peak {floor_mb:.0f} MB, the JPEGs in memory), export "
                  f"{min(export_s):.2f} s ({frames / min(export_s):.0f} frames/s), ratio {ratio:.3f} (target <= "
                  f"{TARGET_RATIO}); export peak {export_mb:.0f} MB (target <= {TARGET_MB}): "
                  f"{'ok' if ok else 'MISSED'}")
    return 0 if verdict else 1


if __name__ == "__main__":
    sys.exit(main())
