"""Loads an `ostrel-export` dataset with LeRobot's own `LeRobotDataset` and iterates over it.

Not part of CI: LeRobot needs torch, which is far too heavy for the test run. It is the check that
the dataset the exporter writes is one LeRobot's loader reads: every frame, every camera's video,
the metadata and the task texts. Run it in an environment of its own with LeRobot installed, e.g.

    python3 -m venv .venv-lerobot
    .venv-lerobot/bin/pip install torch lerobot
    .venv-lerobot/bin/python scripts/load_with_lerobot.py DATASET_DIR

It prints what the loader found and one line per episode, and exits non-zero when the loader's
view disagrees with the dataset's own metadata.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import sys
import time


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("dataset", type=pathlib.Path, help="the directory ostrel-export wrote")
    parser.add_argument("--video-backend", default="torchcodec", help="LeRobot's video decoder (default torchcodec)")
    args = parser.parse_args()

    import torch
    from lerobot.datasets.lerobot_dataset import LeRobotDataset

    import lerobot

    root = args.dataset.resolve()
    info = json.loads((root / "meta" / "info.json").read_text())
    print(f"lerobot {lerobot.__version__}, torch {torch.__version__}")
    started = time.monotonic()
    dataset = LeRobotDataset(repo_id=f"local/{root.name}", root=root, video_backend=args.video_backend)
    print(f"LeRobotDataset: {dataset.num_episodes} episodes, {dataset.num_frames} frames at {dataset.fps} fps; "
          f"cameras {dataset.meta.camera_keys}")
    print(f"features: {', '.join(dataset.features)}")

    problems = []
    if (dataset.num_episodes, dataset.num_frames) != (info["total_episodes"], info["total_frames"]):
        problems.append("episode or frame count differs from info.json")

    loader = torch.utils.data.DataLoader(dataset, batch_size=16, shuffle=False)
    seen = 0
    per_episode: dict[int, dict[str, object]] = {}
    for batch in loader:
        for i in range(len(batch["index"])):
            episode = int(batch["episode_index"][i])
            entry = per_episode.setdefault(episode, {"frames": 0, "provenance": set(), "intervention": 0})
            entry["frames"] += 1  # type: ignore[operator]
            entry["provenance"].add(batch["provenance"][i])  # type: ignore[attr-defined]
            entry["intervention"] += int(batch["intervention"][i])  # type: ignore[operator]
            if int(batch["index"][i]) != seen:
                problems.append(f"frame {seen} came back as index {int(batch['index'][i])}")
            seen += 1
        if seen == len(batch["index"]):  # the first batch: what one frame looks like
            for key, value in batch.items():
                shape = tuple(value.shape) if hasattr(value, "shape") else f"list of {len(value)}"
                print(f"  {key}: {shape} {getattr(value, 'dtype', type(value[0]).__name__)}")
    print(f"iterated {seen} frames in {time.monotonic() - started:.1f} s")
    for episode, entry in sorted(per_episode.items()):
        meta = dataset.meta.episodes[episode]
        print(f"  episode {episode}: {entry['frames']} frames, task {meta['tasks']}, outcome "
              f"{meta.get('ostrel/outcome')}, provenance {sorted(entry['provenance'])}, "  # type: ignore[arg-type]
              f"{entry['intervention']} frames in an intervention")
    camera = dataset.meta.camera_keys[0] if dataset.meta.camera_keys else None
    if camera is not None:
        image = dataset[len(dataset) // 2][camera]
        print(f"frame {len(dataset) // 2} of {camera}: {tuple(image.shape)}, mean {float(image.mean()):.3f}")

    # As a policy trains: a short history of frames and a chunk of future actions per sample,
    # padded at the episodes' ends.
    step = 1 / dataset.fps
    deltas = {"action": [k * step for k in range(4)]}
    if camera is not None:
        deltas[camera] = [-step, 0.0]
    windowed = LeRobotDataset(repo_id=f"local/{root.name}", root=root, video_backend=args.video_backend,
                              delta_timestamps=deltas)
    sample = windowed[0]
    shapes = ", ".join(f"{k} {tuple(sample[k].shape)}" for k in deltas)
    pads = ", ".join(f"{k} {sample[k].tolist()}" for k in sample if k.endswith("_is_pad"))
    count = sum(1 for _ in torch.utils.data.DataLoader(windowed, batch_size=8))
    print(f"with delta_timestamps: {shapes}; first sample's padding: {pads}; {count} batches")
    if seen != dataset.num_frames:
        problems.append(f"iterated {seen} frames of {dataset.num_frames}")
    for p in problems:
        print(f"problem: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
