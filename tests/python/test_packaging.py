"""The installed distribution: one abi3 wheel whose module exports only PyInit__core
and needs nothing but glibc."""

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


def test_installed_wheel_is_tagged_cp311_abi3():
    wheel = importlib.metadata.distribution("ostrel").read_text("WHEEL")
    tags = [line.split(":", 1)[1].strip() for line in wheel.splitlines() if line.startswith("Tag:")]
    assert tags and all(tag.startswith("cp311-abi3-") for tag in tags), wheel


def test_installed_module_needs_only_glibc():
    # The distribution's own file: a sanitizer run imports another build of _core.
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("binutils' readelf is not installed")
    dist = importlib.metadata.distribution("ostrel")
    (module,) = [dist.locate_file(f) for f in dist.files if f.name.startswith("_core") and f.suffix == ".so"]
    out = subprocess.run([readelf, "-d", module], check=True, capture_output=True, text=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", out)
    glibc = re.compile(r"(libc|libm|libdl|libpthread|librt)\.so\.\d+|ld-linux-[\w-]+\.so\.\d+")
    assert needed and all(glibc.fullmatch(name) for name in needed), needed
