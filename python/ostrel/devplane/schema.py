"""The ostrel.v0 message classes, built from the repository's .proto files.

Nothing generated is kept on disk: protoc (from grpcio-tools) compiles the
six files (shipped in the wheel as package data, or read from proto/ of a
source tree) into a descriptor set in a temporary directory, and the classes are
made from that set in a private descriptor pool, so they never clash with any
other copy of the protocol loaded in the same interpreter.
"""

from __future__ import annotations

import importlib.resources
import os
import tempfile
from pathlib import Path

from typing import Any

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

PROTO_FILES = ("descriptors", "control", "episode", "sidecar", "services", "media")
PACKAGE = "ostrel.v0"


def default_proto_root() -> Path:
    """The .proto files shipped inside the installed package, else proto/ of the source tree."""
    here = Path(__file__).resolve().parent
    packaged = here / "proto"
    if (packaged / "ostrel" / "v0").is_dir():
        return packaged
    return here.parents[2] / "proto"


class Schema:
    """Message classes of package ostrel.v0, by short name: schema["GateServerMessage"]."""

    def __init__(self, proto_root: Path | None = None):
        from grpc_tools import protoc  # type: ignore[import-untyped]

        root = Path(proto_root or default_proto_root())
        files = [str(root / "ostrel" / "v0" / f"{name}.proto") for name in PROTO_FILES]
        include = str(importlib.resources.files("grpc_tools") / "_proto")
        with tempfile.TemporaryDirectory(prefix="devplane-schema-") as tmp:
            out = os.path.join(tmp, "ostrel_v0.binpb")
            status = protoc.main(
                ["protoc", f"-I{root}", f"-I{include}", "--include_imports", f"--descriptor_set_out={out}", *files]
            )
            if status != 0:
                raise RuntimeError(f"protoc failed ({status}) on the protocol files under {root}")
            data = Path(out).read_bytes()
        file_set = descriptor_pb2.FileDescriptorSet.FromString(data)
        self._pool = descriptor_pool.DescriptorPool()
        for proto in file_set.file:
            self._pool.Add(proto)
        # Made at run time from the descriptors: their fields are unknown to a type checker.
        self._classes: dict[str, Any] = {}

    def __getitem__(self, name: str) -> Any:
        cls = self._classes.get(name)
        if cls is None:
            cls = message_factory.GetMessageClass(self._pool.FindMessageTypeByName(f"{PACKAGE}.{name}"))
            self._classes[name] = cls
        return cls
