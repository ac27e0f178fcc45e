"""Every Python snippet in docs/*.md and the README runs, in a fresh interpreter and an empty working
directory, twice in a row there, as a reader trying it again would. A snippet that reads
OSTREL_PLANE_URL and OSTREL_TOKEN gets a local control plane that checks the token."""

from __future__ import annotations

import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import ostrel

REPO = pathlib.Path(__file__).resolve().parents[2]
PAGES = [*sorted((REPO / "docs").glob("*.md")), REPO / "README.md"]
FENCE = re.compile(r"```python\n(.*?)```", re.S)
TOKEN = "guide-token"


def snippets():
    for page in PAGES:
        for n, code in enumerate(FENCE.findall(page.read_text(encoding="utf-8")), 1):
            yield pytest.param(code, id=f"{page.name}#{n}")


SNIPPETS = list(snippets())


def test_the_guide_has_snippets():
    assert len(SNIPPETS) >= 10
    assert any(p.id.startswith("README.md#") for p in SNIPPETS)


@pytest.fixture
def plane_env():
    """Environment variables naming a local control plane, started on first use."""
    started = []

    def start() -> dict[str, str]:
        plane = subprocess.Popen([sys.executable, "-m", "ostrel.devplane", "--token", TOKEN, "--exit-with-stdin"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        started.append(plane)
        port = json.loads(plane.stdout.readline())["grpc_port"]
        return {"OSTREL_PLANE_URL": f"http://127.0.0.1:{port}", "OSTREL_TOKEN": TOKEN}

    yield start
    for plane in started:
        plane.stdin.close()
        try:
            plane.wait(timeout=10)
        except subprocess.TimeoutExpired:
            plane.kill()
            plane.wait()


@pytest.mark.parametrize("code", SNIPPETS)
def test_snippet_runs(code, tmp_path, plane_env):
    package_root = str(pathlib.Path(ostrel.__file__).parents[1])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")])))
    if "OSTREL_PLANE_URL" in code:
        env.update(plane_env())
    for attempt in (1, 2):
        proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=120)
        assert proc.returncode == 0, f"run {attempt}:\n{proc.stdout}{proc.stderr}"
