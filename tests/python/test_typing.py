"""The package's types, checked as an integrator's checker sees them: the stub against the module
(mypy's stubtest), the typed packages under `mypy --strict`, and the examples and every snippet of the
guide and the README under `mypy --strict` and pyright, unchanged. A small program of mistakes shows
that both checkers do reject what they should."""

from __future__ import annotations

import json
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import ostrel

REPO = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples"
FENCE = re.compile(r"```python\n(.*?)```", re.S)
PACKAGE_ROOT = pathlib.Path(ostrel.__file__).resolve().parents[1]
PYRIGHT = pathlib.Path(sys.executable).with_name("pyright")

# Each line is a mistake both checkers must flag; the comment names it.
MISTAKES = """\
import numpy as np

import ostrel

with ostrel.create_session("p", {"name": "arm"}, handoff_kind="HOLD_FIRST") as session:  # handoff spelling
    with session.start_episode("t") as episode:
        episode.gate("0.1, 0.2")  # text is no vector
        kind = episode.last_gate.kind  # last_gate is None before the first gate()
        episode.terminate("sucess")  # outcome spelling
        session.report_proprio(joint_pos=3.0)  # a number is no vector
"""
MISTAKE_LINES = [i for i, line in enumerate(MISTAKES.splitlines(), 1) if "  # " in line]


def _snippets() -> dict[str, str]:
    found = {}
    for page in [*sorted((REPO / "docs").glob("*.md")), REPO / "README.md"]:
        for n, code in enumerate(FENCE.findall(page.read_text(encoding="utf-8")), 1):
            found[f"{page.stem.replace('-', '_').lower()}_{n}.py"] = code
    return found


def _env() -> dict[str, str]:
    # The checkers are ordinary programs: no sanitizer runtime preloaded into them.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    if "site-packages" not in PACKAGE_ROOT.parts:  # a source overlay, not an installed package
        env["MYPYPATH"] = str(PACKAGE_ROOT)
    return env


@pytest.fixture(scope="module")
def sources(tmp_path_factory) -> pathlib.Path:
    """The snippets as files, the mistakes, and a pyright configuration that finds the package and
    the examples' own modules."""
    root = tmp_path_factory.mktemp("typed")
    snippets = root / "snippets"
    snippets.mkdir()
    for name, code in _snippets().items():
        (snippets / name).write_text(code, encoding="utf-8")
    (root / "mistakes.py").write_text(MISTAKES, encoding="utf-8")
    (root / "pyrightconfig.json").write_text(
        json.dumps({"extraPaths": [str(PACKAGE_ROOT), str(EXAMPLES)], "pythonVersion": "%d.%d" % sys.version_info[:2]}), encoding="utf-8"
    )
    return root


def mypy(*args: str, cwd: pathlib.Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cwd / ".mypy_cache"), *args],
                          cwd=cwd, env=_env(), capture_output=True, text=True, timeout=600)


def pyright(*args: str, cwd: pathlib.Path) -> subprocess.CompletedProcess[str]:
    if not PYRIGHT.exists():
        pytest.skip("pyright is not installed (requirements-dev.txt installs it)")
    return subprocess.run([str(PYRIGHT), "-p", str(cwd / "pyrightconfig.json"), "--pythonpath", sys.executable,
                           *args], cwd=cwd, env=_env(), capture_output=True, text=True, timeout=600)


def test_the_guide_and_the_readme_have_snippets():
    names = _snippets()
    assert len(names) >= 10 and any(n.startswith("readme_") for n in names)


def test_stub_matches_the_module():
    proc = subprocess.run([sys.executable, "-m", "mypy.stubtest", "ostrel._core"], env=dict(os.environ),
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_the_package_passes_mypy_strict(sources):
    proc = mypy("-p", "ostrel", cwd=sources)
    assert proc.returncode == 0, proc.stdout + proc.stderr


# numpy's stubs before 2.3 (the newest for CPython 3.10 is 2.2) give `np.zeros(n)` a one-dimensional shape
# and `q + x` none, so an ordinary loop's `q = q + 0.01` fails the checkers there, ours or not.
_old_numpy_stubs = pytest.mark.skipif(
    tuple(int(p) for p in np.__version__.split(".")[:2]) < (2, 3),
    reason=f"numpy {np.__version__}'s stubs reject `q = q + 0.01` for `q = np.zeros(n)`: checked with numpy 2.3 or newer",
)


@_old_numpy_stubs
def test_examples_and_snippets_pass_mypy_strict(sources):
    files = [str(p) for p in sorted(EXAMPLES.glob("*.py"))] + [str(p) for p in sorted((sources / "snippets").iterdir())]
    proc = mypy(*files, cwd=sources)
    assert proc.returncode == 0, proc.stdout + proc.stderr


@_old_numpy_stubs
def test_examples_and_snippets_pass_pyright(sources):
    files = [str(p) for p in sorted(EXAMPLES.glob("*.py"))] + [str(p) for p in sorted((sources / "snippets").iterdir())]
    proc = pyright(*files, cwd=sources)
    assert proc.returncode == 0, proc.stdout + proc.stderr


@pytest.mark.parametrize("checker", ["mypy", "pyright"])
def test_the_checkers_reject_mistakes(sources, checker):
    if checker == "mypy":
        proc = mypy("mistakes.py", cwd=sources)
        flagged = {int(m) for m in re.findall(r"^mistakes\.py:(\d+): error", proc.stdout, re.M)}
    else:
        proc = pyright("mistakes.py", cwd=sources)
        flagged = {int(m) for m in re.findall(r"mistakes\.py:(\d+):\d+ - error", proc.stdout)}
    assert proc.returncode != 0
    assert flagged == set(MISTAKE_LINES), proc.stdout
