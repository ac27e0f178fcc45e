"""Command line of the local control plane; see the package docstring."""

from __future__ import annotations

import argparse
import asyncio
import gc
import json
import signal
import sys
from pathlib import Path

from .plane import ControlPlane
from .schema import Schema
from .supervisor import HELP, Supervisor, close_streams, run_console, run_script


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="ostrel-devplane", description="A local, scriptable ostrel.v0 control plane.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="With --console or --script it shows what the robot sends and takes supervisor commands.\n\n" + HELP)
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
    parser.add_argument("--script", type=Path,
                        help="run these supervisor commands, one per line, then exit (status 1 if one failed)")
    parser.add_argument("--console", action="store_true",
                        help="take supervisor commands from standard input (the default when it is a terminal "
                             "and no --script is given)")
    parser.add_argument("--show-heartbeats", action="store_true", help="show every heartbeat too")
    parser.add_argument("--obs-interval", type=float, default=0.5, metavar="S",
                        help="show at most one observation line per camera or part every S seconds (default 0.5)")
    args = parser.parse_args(argv)
    if (args.tls_cert is None) != (args.tls_key is None):
        parser.error("--tls-cert and --tls-key go together")
    if args.script is not None and not args.script.is_file():
        parser.error(f"no script file {args.script}")
    return args


async def _watch_stdin(plane: ControlPlane) -> None:
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.buffer.read)
    plane.stop()


async def _supervise(plane: Supervisor, script: Path | None, console: bool, status: list[int]) -> None:
    ok = True
    if script is not None:
        ok = await run_script(plane, script.read_text(encoding="utf-8").splitlines(), str(script))
    if ok and console:
        await run_console(plane, sys.stdin, prompt=sys.stdin.isatty())
    status[0] = 0 if ok else 1
    await close_streams(plane)
    plane.stop()


async def main(argv: list[str]) -> int:
    args = parse_args(argv)
    console = args.console or (args.script is None and not args.exit_with_stdin and sys.stdin.isatty())
    supervised = console or args.script is not None
    tls = (args.tls_key.read_bytes(), args.tls_cert.read_bytes()) if args.tls_cert else None
    record_file = args.record_file.open("a", encoding="utf-8") if args.record_file else None
    options = dict(host=args.host, port=args.port, token=args.token, tls=tls, record_file=record_file)
    if supervised:
        plane = Supervisor(Schema(args.proto_root), show_heartbeats=args.show_heartbeats,
                           obs_interval=args.obs_interval, **options)
    else:
        plane = ControlPlane(Schema(args.proto_root), **options)
    if args.stall_setup:
        plane.stall_setup.add("GateActions")
    await plane.serve()
    # What exists now (the schema, the servers) lives as long as the process: keep it out of
    # the collector's full passes, whose pauses would show up as stalls in delivery.
    gc.freeze()
    control = await plane.serve_control(args.host, args.control_port)
    control_port = control.sockets[0].getsockname()[1]
    print(json.dumps({"grpc_port": plane.port, "control_port": control_port}), flush=True)
    status = [0]
    tasks = []
    if supervised:
        scheme = "https" if tls else "http"
        print(f"ostrel devplane on {args.host}:{plane.port}: point a session at it with "
              f"create_session(..., transport_url=\"{scheme}://{args.host}:{plane.port}\")"
              + ("; type help for commands" if console else ""), flush=True)
        tasks.append(asyncio.ensure_future(_supervise(plane, args.script, console, status)))
        # Ctrl-C stops serving the orderly way, rather than tearing the gRPC server down mid-call.
        loop = asyncio.get_running_loop()
        for signum in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(signum, plane.stop)
    if args.exit_with_stdin:
        tasks.append(asyncio.ensure_future(_watch_stdin(plane)))
    try:
        await plane.run_until_stopped()
    finally:
        control.close()
        for task in tasks:
            task.cancel()
        if record_file is not None:
            record_file.close()
    return status[0]


def run() -> None:
    """The ostrel-devplane console command."""
    try:
        sys.exit(asyncio.run(main(sys.argv[1:])))
    except KeyboardInterrupt:
        sys.exit(130)


if __name__ == "__main__":
    run()
