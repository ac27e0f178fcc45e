"""The installed distribution: one abi3 wheel whose module exports only PyInit__core
and needs nothing but glibc, at most 2.31."""

import importlib.metadata
import pathlib
import re
import shutil
import subprocess

import pytest

import ostrel._core


def test_module_exports_only_its_initialiser():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("binutils' nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", ostrel._core.__file__], check=True, capture_output=True, text=True)
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit__core"]


def test_module_is_built_for_the_stable_abi():
    assert pathlib.Path(ostrel._core.__file__).name.endswith(".abi3.so")


def test_installed_wheel_is_tagged_cp310_abi3():
    wheel = importlib.metadata.distribution("ostrel").read_text("WHEEL")
    tags = [line.split(":", 1)[1].strip() for line in wheel.splitlines() if line.startswith("Tag:")]
    assert tags and all(tag.startswith("cp310-abi3-") for tag in tags), wheel


def _readelf(*args: str) -> str:
    # The distribution's own file: a sanitizer run imports another build of _core.
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("binutils' readelf is not installed")
    dist = importlib.metadata.distribution("ostrel")
    (module,) = [dist.locate_file(f) for f in dist.files if f.name.startswith("_core") and f.suffix == ".so"]
    return subprocess.run([readelf, *args, module], check=True, capture_output=True, text=True).stdout


def test_installed_module_needs_only_glibc():
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", _readelf("-d"))
    glibc = re.compile(r"(libc|libm|libdl|libpthread|librt)\.so\.\d+|ld-linux-[\w-]+\.so\.\d+")
    assert needed and all(glibc.fullmatch(name) for name in needed), needed


def test_installed_module_runs_on_glibc_2_31():
    # Global undefined symbols: NAME@GLIBC_X.Y when glibc binds them, or the interpreter's.
    undefined = [fields[7] for fields in map(str.split, _readelf("--dyn-syms", "-W").splitlines())
                 if len(fields) >= 8 and fields[6] == "UND" and fields[4] == "GLOBAL"]
    versions = {name: tuple(map(int, name.split("@GLIBC_")[1].split("."))) for name in undefined if "@GLIBC_" in name}
    assert versions and max(versions.values()) <= (2, 31), sorted(n for n, v in versions.items() if v > (2, 31))
    strays = [name for name in undefined if "@" not in name and not re.match(r"_?Py", name)]
    assert not strays, strays
