"""The two console commands, as installed, on the mistakes people make: each gets one line saying
what is wrong and exit status 2, never a traceback. And ostrel-inspect --verify shows its progress
on a terminal, and only there."""

from __future__ import annotations

import os
import pathlib
import pty
import socket
import subprocess
import sys

import numpy as np
import pytest

import ostrel
from robots import robot_json

BIN = pathlib.Path(sys.executable).parent


def command(name: str, *args: object, env: dict[str, str] | None = None, **kwargs) -> subprocess.CompletedProcess[str]:
    script = BIN / name
    if not script.exists():
        pytest.skip(f"{name} is not installed (run make install)")
    return subprocess.run([str(script), *map(str, args)], capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL, env=env, **kwargs)


def one_line_usage_error(proc: subprocess.CompletedProcess[str], prefix: str) -> str:
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert proc.stderr.count("\n") == 1 and "Traceback" not in proc.stderr, proc.stderr
    assert proc.stderr.startswith(prefix), proc.stderr
    return proc.stderr.strip()


@pytest.fixture(scope="module")
def recordings(tmp_path_factory) -> pathlib.Path:
    """A recording directory of three short episodes."""
    directory = tmp_path_factory.mktemp("runs") / "run-1"
    with ostrel.create_session("p", robot_json(), recording_dir=directory) as session:
        for n in range(3):
            with session.start_episode(f"task {n}") as episode:
                for _ in range(5):
                    episode.gate(np.zeros(7))
    return directory


def episode_of(directory: pathlib.Path) -> str:
    return next(directory.glob("*.mcap")).name.removesuffix(".mcap")


# -- ostrel-inspect ------------------------------------------------------------


@pytest.mark.parametrize(
    "out, message",
    [
        ("missing/timeline.png", "cannot write {tmp}/missing/timeline.png: there is no directory {tmp}/missing"),
        ("timeline.xyz", "cannot write {tmp}/timeline.xyz: unknown image format 'xyz' (use one of "),
    ],
)
def test_inspect_plot_into_an_unwritable_name(recordings, tmp_path, out, message):
    proc = command("ostrel-inspect", recordings, "--episode", episode_of(recordings), "--plot", tmp_path / out)
    line = one_line_usage_error(proc, "ostrel-inspect: ")
    assert line.startswith("ostrel-inspect: " + message.format(tmp=tmp_path)), line
    assert list(tmp_path.iterdir()) == []


def test_inspect_on_a_directory_without_recordings(recordings, tmp_path):
    line = one_line_usage_error(command("ostrel-inspect", tmp_path), "ostrel-inspect: ")
    assert line == f"ostrel-inspect: {tmp_path} holds no recordings (no manifest.jsonl, *.sidecar.json or *.mcap files)"
    # The directory above a run's: it says where the recordings are.
    line = one_line_usage_error(command("ostrel-inspect", recordings.parent), "ostrel-inspect: ")
    assert line.endswith(f"holds no recordings (no manifest.jsonl, *.sidecar.json or *.mcap files); "
                         f"its subdirectory {recordings.name} does")
    # A session that has not finished an episode yet leaves an empty manifest.
    (tmp_path / "manifest.jsonl").write_text("")
    line = one_line_usage_error(command("ostrel-inspect", tmp_path), "ostrel-inspect: ")
    assert line == f"ostrel-inspect: {tmp_path} holds no recordings yet: its manifest.jsonl names no episode"


def test_inspect_verify_shows_progress_on_a_terminal_only(recordings):
    piped = command("ostrel-inspect", recordings, "--verify")
    assert piped.returncode == 0 and piped.stderr == "", piped.stderr

    script = BIN / "ostrel-inspect"
    master, slave = pty.openpty()
    with subprocess.Popen([str(script), str(recordings), "--verify"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=slave, text=True) as proc:
        os.close(slave)
        out, _ = proc.communicate(timeout=120)
        shown = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal's other end has closed
                break
            if not chunk:
                break
            shown += chunk
    os.close(master)
    assert proc.returncode == 0
    assert out.startswith(f"Recording {recordings}: 3 episodes")
    text = shown.decode()
    steps = [f"verifying {n}/6" for n in range(6)]
    assert all(step in text for step in steps), text
    assert text.endswith("\r"), text  # the line is cleared at the end
    assert text.rstrip("\r").split("\r")[-1].strip() == ""


# -- ostrel-devplane -----------------------------------------------------------


@pytest.fixture
def busy_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        yield s.getsockname()[1]


def test_devplane_on_a_busy_port(busy_port):
    line = one_line_usage_error(command("ostrel-devplane", "--port", busy_port), "ostrel-devplane: error: ")
    assert line == f"ostrel-devplane: error: cannot listen on 127.0.0.1:{busy_port} (Address already in use)"
    line = one_line_usage_error(command("ostrel-devplane", "--control-port", busy_port), "ostrel-devplane: error: ")
    assert line == (f"ostrel-devplane: error: cannot listen on 127.0.0.1:{busy_port} for the control socket "
                    "(Address already in use)")


@pytest.mark.parametrize(
    "missing, message",
    [
        ("key", "cannot read the TLS key {tmp}/missing.key: No such file or directory"),
        ("cert", "cannot read the TLS certificate {tmp}/missing.pem: No such file or directory"),
        ("record-file", "cannot open the record file {tmp}/missing/records.jsonl: No such file or directory"),
    ],
)
def test_devplane_with_a_file_it_cannot_use(tmp_path, missing, message):
    (tmp_path / "server.key").write_text("key")
    (tmp_path / "server.pem").write_text("cert")
    args = {
        "key": ["--tls-cert", tmp_path / "server.pem", "--tls-key", tmp_path / "missing.key"],
        "cert": ["--tls-cert", tmp_path / "missing.pem", "--tls-key", tmp_path / "server.key"],
        "record-file": ["--record-file", tmp_path / "missing" / "records.jsonl"],
    }[missing]
    line = one_line_usage_error(command("ostrel-devplane", *args), "ostrel-devplane: error: ")
    assert line == "ostrel-devplane: error: " + message.format(tmp=tmp_path)


def test_devplane_without_its_extra_says_how_to_install_it(tmp_path):
    fake = tmp_path / "grpc"
    fake.mkdir()
    (fake / "__init__.py").write_text("raise ModuleNotFoundError(\"No module named 'grpc'\", name='grpc')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(tmp_path), os.environ.get("PYTHONPATH")])))
    line = one_line_usage_error(command("ostrel-devplane", env=env), "ostrel-devplane: error: ")
    assert line == ("ostrel-devplane: error: the local control plane needs 'grpc'; "
                    "install the devplane extra: pip install 'ostrel[devplane]'")
