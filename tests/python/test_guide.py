"""Every Python snippet in docs/*.md runs, in a fresh interpreter and an empty working directory.

A snippet preceded by a `<!-- not-run -->` line is deliberately partial (it needs a live control plane)."""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys

import pytest

import ostrel

DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"
FENCE = re.compile(r"(<!-- not-run -->\n)?```python\n(.*?)```", re.S)


def snippets():
    for page in sorted(DOCS.glob("*.md")):
        for n, match in enumerate(FENCE.finditer(page.read_text(encoding="utf-8")), 1):
            if match.group(1) is None:
                yield pytest.param(match.group(2), id=f"{page.name}#{n}")


SNIPPETS = list(snippets())


def test_the_guide_has_snippets():
    assert len(SNIPPETS) >= 5


@pytest.mark.parametrize("code", SNIPPETS)
def test_snippet_runs(code, tmp_path):
    package_root = str(pathlib.Path(ostrel.__file__).parents[1])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")])))
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
