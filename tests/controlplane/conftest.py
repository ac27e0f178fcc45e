"""Fixtures for the local control plane's own tests: a plane process and a client of its control socket."""

from __future__ import annotations

import json
import socket
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


class PlaneProcess:
    """A devplane in its own process, and a line-oriented client of its control socket."""

    def __init__(self, *args: str):
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "devplane", "--exit-with-stdin", *args], cwd=HERE,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("devplane exited before announcing its ports")
        ports = json.loads(line)
        self.grpc_port = ports["grpc_port"]
        self.control = socket.create_connection(("127.0.0.1", ports["control_port"]), timeout=30)
        self.reader = self.control.makefile("r")

    def __call__(self, op: str, **fields) -> dict:
        self.control.sendall(json.dumps({"op": op, **fields}).encode() + b"\n")
        reply = json.loads(self.reader.readline())
        assert reply["ok"], reply
        return reply

    def close(self) -> None:
        self.control.close()
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def plane_process():
    started = []

    def start(*args: str) -> PlaneProcess:
        p = PlaneProcess(*args)
        started.append(p)
        return p

    yield start
    for p in started:
        p.close()


@pytest.fixture(scope="session")
def schema():
    from devplane import Schema

    return Schema()
