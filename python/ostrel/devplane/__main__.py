"""Command line of the local control plane; see the package docstring."""

from __future__ import annotations

import argparse
import asyncio
import json
import sys
from pathlib import Path

from .plane import ControlPlane
from .schema import Schema


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="ostrel-devplane", description="A local, scriptable ostrel.v0 control plane.")
    parser.add_argument("--host", default="127.0.0.1", help="address of both servers (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="gRPC port (default: any free port)")
    parser.add_argument("--control-port", type=int, default=0, help="control socket port (default: any free port)")
    parser.add_argument("--token", help="require this bearer token on every call")
    parser.add_argument("--tls-cert", type=Path, help="serve TLS with this certificate chain (PEM)")
    parser.add_argument("--tls-key", type=Path, help="private key (PEM) of --tls-cert")
    parser.add_argument("--stall-setup", action="store_true", help="start with GateActions stalled at set-up")
    parser.add_argument("--record-file", type=Path,
                        help="also append every record to this file, one JSON line each (it survives a kill)")
    parser.add_argument("--proto-root", type=Path, help="directory holding ostrel/v0/*.proto")
    parser.add_argument("--exit-with-stdin", action="store_true", help="exit when standard input closes")
    args = parser.parse_args(argv)
    if (args.tls_cert is None) != (args.tls_key is None):
        parser.error("--tls-cert and --tls-key go together")
    return args


async def _watch_stdin(plane: ControlPlane) -> None:
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.buffer.read)
    plane.stop()


async def main(argv: list[str]) -> None:
    args = parse_args(argv)
    tls = (args.tls_key.read_bytes(), args.tls_cert.read_bytes()) if args.tls_cert else None
    record_file = args.record_file.open("a", encoding="utf-8") if args.record_file else None
    plane = ControlPlane(Schema(args.proto_root), host=args.host, port=args.port, token=args.token, tls=tls,
                         record_file=record_file)
    if args.stall_setup:
        plane.stall_setup.add("GateActions")
    await plane.serve()
    control = await plane.serve_control(args.host, args.control_port)
    control_port = control.sockets[0].getsockname()[1]
    print(json.dumps({"grpc_port": plane.port, "control_port": control_port}), flush=True)
    watcher = asyncio.ensure_future(_watch_stdin(plane)) if args.exit_with_stdin else None
    try:
        await plane.run_until_stopped()
    finally:
        control.close()
        if watcher is not None:
            watcher.cancel()
        if record_file is not None:
            record_file.close()


def run() -> None:
    """The ostrel-devplane console command."""
    asyncio.run(main(sys.argv[1:]))


if __name__ == "__main__":
    run()
