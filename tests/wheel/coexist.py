"""An installed wheel beside other protobuf and gRPC users in one process.

    python coexist.py {ostrel-first,others-first} [--grpc] [--cpp-protobuf]

Extensions are loaded with RTLD_GLOBAL, so any symbol the module exported
would be shared with every extension loaded after it. In the order given,
this runs an ostrel session with an intervention and uses the `google.protobuf`
package (a message class built in a private pool, written and read back),
then does both again once everything is loaded. With --grpc it also uses
PyPI's grpcio and grpcio-tools: protoc compiles a file in-process, and the
local control plane (`ostrel.devplane`) serves in this very process while a
session connects to it. With --cpp-protobuf the protobuf package must be the
C++ implementation (Debian's python3-protobuf, over libprotobuf).

Last, the protocol's descriptors must not be in Python's default pool: a
program that registers its own `ostrel.v0` schema there gets exactly that
schema, with every field it declared.
"""

from __future__ import annotations

import argparse
import os
import sys

sys.setdlopenflags(os.RTLD_NOW | os.RTLD_GLOBAL)

import importlib  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402


def smoke():
    """The smoke test's session helpers (beside this file); importing them loads ostrel."""
    return importlib.import_module("smoke")


PROBE_PROTO = """
syntax = "proto3";
package coexist;
message Probe { string name = 1; repeated double values = 2; }
"""


def probe_file(name: str, package: str, message: str, fields: list[tuple[str, int, int]]):
    """A FileDescriptorProto with one message of (name, number, type) fields, all optional."""
    from google.protobuf import descriptor_pb2

    proto = descriptor_pb2.FileDescriptorProto(name=name, package=package, syntax="proto3")
    msg = proto.message_type.add(name=message)
    for field_name, number, kind in fields:
        msg.field.add(name=field_name, number=number, type=kind,
                      label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL)
    return proto


def message_class(descriptor):
    from google.protobuf import message_factory

    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(descriptor)
    return message_factory.MessageFactory().GetPrototype(descriptor)  # Debian's protobuf 3.21


def use_protobuf(use_grpc: bool) -> None:
    from google.protobuf import descriptor_pb2, descriptor_pool

    T = descriptor_pb2.FieldDescriptorProto
    if use_grpc:
        # protoc from grpcio-tools, in this process.
        from grpc_tools import protoc

        with tempfile.TemporaryDirectory(prefix="coexist-") as tmp:
            with open(os.path.join(tmp, "probe.proto"), "w") as f:
                f.write(PROBE_PROTO)
            out = os.path.join(tmp, "probe.binpb")
            assert protoc.main(["protoc", f"-I{tmp}", f"--descriptor_set_out={out}", "probe.proto"]) == 0
            with open(out, "rb") as f:
                proto = descriptor_pb2.FileDescriptorSet.FromString(f.read()).file[0]
    else:
        proto = probe_file("probe.proto", "coexist", "Probe",
                           [("name", 1, T.TYPE_STRING), ("values", 2, T.TYPE_DOUBLE)])
    pool = descriptor_pool.DescriptorPool()
    pool.Add(proto)
    probe = message_class(pool.FindMessageTypeByName("coexist.Probe"))
    data = probe(name="coexist").SerializeToString()
    assert probe.FromString(data).name == "coexist"


def connected_session() -> None:
    """The local control plane served from this process, and a session registering with it."""
    import asyncio
    import threading

    from ostrel.devplane.plane import ControlPlane
    from ostrel.devplane.schema import Schema

    loop = asyncio.new_event_loop()
    plane = ControlPlane(Schema())
    loop.run_until_complete(plane.serve())
    server = threading.Thread(target=loop.run_forever, daemon=True)
    server.start()
    try:
        with tempfile.TemporaryDirectory(prefix="coexist-") as tmp:
            session = smoke().make_session(tmp, transport_url=f"http://127.0.0.1:{plane.port}")
            try:
                deadline = time.monotonic() + 30
                while plane.registrations == 0:
                    assert time.monotonic() < deadline, "the session never registered"
                    time.sleep(0.01)
            finally:
                session.shutdown()
    finally:
        asyncio.run_coroutine_threadsafe(plane.refuse(), loop).result(timeout=30)
        loop.call_soon_threadsafe(loop.stop)
        server.join(timeout=30)


def use_ostrel(use_grpc: bool) -> None:
    with tempfile.TemporaryDirectory(prefix="coexist-") as tmp:
        smoke().offline_intervention(tmp)
    if use_grpc:
        connected_session()


def check_default_pool() -> None:
    from google.protobuf import descriptor_pb2, descriptor_pool

    pool = descriptor_pool.Default()
    for name in ("ostrel.v0.RobotDescription", "ostrel.v0.EpisodeEvent", "ostrel.v0.GateClientMessage"):
        try:
            pool.FindMessageTypeByName(name)
        except KeyError:
            continue
        raise AssertionError(f"{name} is in Python's default descriptor pool")
    # Someone else's schema of the same name, with a field of its own.
    T = descriptor_pb2.FieldDescriptorProto
    mine = probe_file("ostrel/v0/descriptors.proto", "ostrel.v0", "RobotDescription",
                      [("name", 1, T.TYPE_STRING), ("only_here", 99, T.TYPE_INT64)])
    pool.Add(mine)
    cls = message_class(pool.FindMessageTypeByName("ostrel.v0.RobotDescription"))
    assert [f.name for f in cls.DESCRIPTOR.fields] == ["name", "only_here"], cls.DESCRIPTOR.fields
    assert cls.FromString(cls(only_here=7).SerializeToString()).only_here == 7


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("order", choices=["ostrel-first", "others-first"])
    parser.add_argument("--grpc", action="store_true", help="also use grpcio and grpcio-tools")
    parser.add_argument("--cpp-protobuf", action="store_true", help="require protobuf's C++ implementation")
    args = parser.parse_args()

    steps = [lambda: use_ostrel(args.grpc), lambda: use_protobuf(args.grpc)]
    if args.order == "others-first":
        steps.reverse()
    for step in steps + steps:
        step()
    check_default_pool()

    from google.protobuf import __version__ as protobuf_version
    from google.protobuf.internal import api_implementation

    backend = api_implementation.Type()
    if args.cpp_protobuf:
        assert backend == "cpp", backend
    print(f"coexist {args.order}: ostrel {smoke().ostrel.__version__} with protobuf {protobuf_version} ({backend})"
          + (", grpcio and grpcio-tools" if args.grpc else "") + ", RTLD_GLOBAL: fine")


if __name__ == "__main__":
    main()
