"""Command line of the local control plane; see the package docstring."""

from __future__ import annotations

import argparse
import asyncio
import dataclasses
import gc
import json
import os
import signal
import socket
import sys
from pathlib import Path
from typing import TYPE_CHECKING, Any, TextIO

from .extra import missing_extra

if TYPE_CHECKING:
    from .plane import ControlPlane
    from .supervisor import Supervisor

EXIT_USAGE = 2


class UsageError(Exception):
    """A mistake in how the command was called or set up; shown as one line, exit status 2."""


def parse_args(argv: list[str]) -> argparse.Namespace:
    from .supervisor import HELP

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
    parser.add_argument("--web", action="store_true",
                        help="serve the web console (a page showing the robot live, with the supervisor's controls)")
    parser.add_argument("--web-port", type=int, default=0, metavar="N",
                        help="port of the web console (default: any free port)")
    parser.add_argument("--obs-interval", type=float, default=0.5, metavar="S",
                        help="show at most one observation line per camera or part every S seconds (default 0.5)")
    args = parser.parse_args(argv)
    if (args.tls_cert is None) != (args.tls_key is None):
        parser.error("--tls-cert and --tls-key go together")
    if args.web and args.token is None and not _loopback(args.host):
        parser.error(f"--web on {args.host}, not a loopback address, needs --token")
    if args.script is not None and not args.script.is_file():
        parser.error(f"no script file {args.script}")
    return args


def _loopback(host: str) -> bool:
    return host in ("127.0.0.1", "::1", "localhost") or host.startswith("127.")


def _read(path: Path, what: str) -> bytes:
    try:
        return path.read_bytes()
    except OSError as e:
        raise UsageError(f"cannot read the {what} {path}: {_reason(e)}") from None


def _reason(error: OSError) -> str:
    return os.strerror(error.errno) if error.errno else str(error)


def _check_port(host: str, port: int) -> None:
    """A port another program listens on is refused here, in one line, before gRPC's own logging
    reports it on several."""
    if port == 0:
        return
    try:
        with socket.create_server((host, port)):
            pass
    except OSError as e:
        raise UsageError(f"cannot listen on {host}:{port} ({_reason(e)})") from None


def _open_record_file(path: Path) -> TextIO:
    try:
        return path.open("a", encoding="utf-8")
    except OSError as e:
        raise UsageError(f"cannot open the record file {path}: {_reason(e)}") from None


async def _watch_stdin(plane: ControlPlane) -> None:
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.buffer.read)
    plane.stop()


async def _supervise(plane: Supervisor, script: Path | None, console: bool, web: bool, status: list[int]) -> None:
    from .supervisor import close_streams, run_console, run_script

    ok = True
    if script is not None:
        ok = await run_script(plane, script.read_text(encoding="utf-8").splitlines(), str(script))
    if ok and console:
        await run_console(plane, sys.stdin, prompt=sys.stdin.isatty())
    elif script is None and web:
        return  # the page alone: serve until stopped
    status[0] = 0 if ok else 1
    await close_streams(plane)
    plane.stop()


@dataclasses.dataclass
class _Running:
    """What `main` started beside the plane and stops when it ends."""

    tasks: list[asyncio.Future[Any]] = dataclasses.field(default_factory=list)
    web: Any = None


async def _listen(plane: ControlPlane, args: argparse.Namespace) -> asyncio.Server:
    """Serves gRPC, then the control socket."""
    try:
        await plane.serve()
    except RuntimeError as e:  # the port is taken, or the TLS material is not usable
        raise UsageError(str(e)) from None
    # What exists now (the schema, the servers) lives as long as the process: keep it out of
    # the collector's full passes, whose pauses would show up as stalls in delivery.
    gc.freeze()
    try:
        return await plane.serve_control(args.host, args.control_port)
    except OSError as e:
        raise UsageError(f"cannot listen on {args.host}:{args.control_port} for the control socket "
                         f"({_reason(e)})") from None


async def _start_web(supervisor: Supervisor, args: argparse.Namespace, running: _Running) -> None:
    from .web import WebConsole

    running.web = WebConsole(supervisor, args.host, args.web_port, args.token)
    try:
        await running.web.start()
    except OSError as e:
        raise UsageError(f"cannot listen on {args.host}:{args.web_port} for the web console "
                         f"({_reason(e)})") from None


def _start_supervising(supervisor: Supervisor, args: argparse.Namespace, console: bool, tls: Any,
                       running: _Running, status: list[int]) -> None:
    scheme = "https" if tls else "http"
    print(f"ostrel devplane on {args.host}:{supervisor.port}: point a session at it with "
          f"create_session(..., transport_url=\"{scheme}://{args.host}:{supervisor.port}\")"
          + ("; type help for commands" if console else ""), flush=True)
    running.tasks.append(asyncio.ensure_future(_supervise(supervisor, args.script, console, args.web, status)))
    # Ctrl-C stops serving the orderly way, rather than tearing the gRPC server down mid-call.
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, supervisor.stop)


async def _run(plane: ControlPlane, supervisor: Supervisor | None, args: argparse.Namespace, console: bool,
               tls: Any, running: _Running) -> int:
    control = await _listen(plane, args)
    control_port = control.sockets[0].getsockname()[1]
    if args.web:
        assert supervisor is not None
        await _start_web(supervisor, args, running)
    print(json.dumps({"grpc_port": plane.port, "control_port": control_port}), flush=True)
    if running.web is not None:
        print(f"web console: http://{args.host}:{running.web.port}/", flush=True)
    status = [0]
    if supervisor is not None:
        _start_supervising(supervisor, args, console, tls, running, status)
    if args.exit_with_stdin:
        running.tasks.append(asyncio.ensure_future(_watch_stdin(plane)))
    try:
        await plane.run_until_stopped()
    finally:
        control.close()
    return status[0]


async def main(argv: list[str]) -> int:
    from .plane import ControlPlane
    from .schema import Schema
    from .supervisor import Supervisor

    args = parse_args(argv)
    _check_port(args.host, args.port)
    console = args.console or (args.script is None and not args.exit_with_stdin and sys.stdin.isatty())
    supervised = console or args.script is not None or args.web
    tls = (_read(args.tls_key, "TLS key"), _read(args.tls_cert, "TLS certificate")) if args.tls_cert else None
    record_file = _open_record_file(args.record_file) if args.record_file else None
    options: dict[str, Any] = dict(host=args.host, port=args.port, token=args.token, tls=tls, record_file=record_file)
    supervisor = None
    plane: ControlPlane
    if supervised:
        plane = supervisor = Supervisor(Schema(args.proto_root), show_heartbeats=args.show_heartbeats,
                                        obs_interval=args.obs_interval, **options)
    else:
        plane = ControlPlane(Schema(args.proto_root), **options)
    if args.stall_setup:
        plane.stall_setup.add("GateActions")
    running = _Running()
    try:
        return await _run(plane, supervisor, args, console, tls, running)
    finally:
        for task in running.tasks:
            task.cancel()
        if running.web is not None:
            await running.web.stop()
        await plane.refuse()
        if record_file is not None:
            record_file.close()


def run() -> None:
    """The ostrel-devplane console command. A mistake in the call or the set-up (a file that cannot be
    read, a port in use, the devplane extra not installed) is one line on standard error and exit
    status 2, never a traceback."""
    try:
        sys.exit(asyncio.run(main(sys.argv[1:])))
    except KeyboardInterrupt:
        sys.exit(130)
    except UsageError as e:
        print(f"ostrel-devplane: error: {e}", file=sys.stderr)
        sys.exit(EXIT_USAGE)
    except ModuleNotFoundError as e:
        extra = missing_extra(e)
        if extra is None:
            raise
        print(f"ostrel-devplane: error: {extra}", file=sys.stderr)
        sys.exit(EXIT_USAGE)


if __name__ == "__main__":
    run()
