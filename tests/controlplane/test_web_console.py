"""The devplane's web console without a browser: its WebSocket, its token, and the console's checks."""

from __future__ import annotations

import asyncio
import json
import subprocess
import sys

import pytest

aiohttp = pytest.importorskip("aiohttp")
pytest.importorskip("ostrel.devplane.web")


@pytest.fixture
def web_plane():
    procs = []

    def start(*args: str) -> tuple[str, str]:
        """The page's URL and the plane's gRPC URL."""
        proc = subprocess.Popen([sys.executable, "-m", "ostrel.devplane", "--web", "--exit-with-stdin", *args],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(proc)
        ports = json.loads(proc.stdout.readline())
        line = proc.stdout.readline().strip()
        assert line.startswith("web console: http://127.0.0.1:"), line
        return line.removeprefix("web console: "), f"http://127.0.0.1:{ports['grpc_port']}"

    yield start
    for proc in procs:
        proc.stdin.close()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


async def _exchange(url: str, requests: list[dict], token: str | None = None) -> tuple[dict, list[dict]]:
    """The hello, then the first answer to each request, in order."""
    query = f"?token={token}" if token is not None else ""
    async with aiohttp.ClientSession() as http:
        async with http.ws_connect(url.replace("http://", "ws://") + "ws" + query) as ws:
            hello = await asyncio.wait_for(ws.receive_json(), 10)
            answers = []
            for request in requests:
                await ws.send_json(request)
                while True:
                    msg = await asyncio.wait_for(ws.receive_json(), 10)
                    if msg["type"] in ("reply", "jog"):
                        answers.append(msg)
                        break
            return hello, answers


def test_off_loopback_the_web_console_needs_a_token():
    result = subprocess.run([sys.executable, "-m", "ostrel.devplane", "--web", "--host", "0.0.0.0", "--exit-with-stdin"],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert "--web on 0.0.0.0, not a loopback address, needs --token" in result.stderr


def test_a_token_is_asked_for_and_checked(web_plane):
    url, _ = web_plane("--token", "s3cret")

    async def refused(token: str | None) -> int | None:
        query = f"?token={token}" if token is not None else ""
        async with aiohttp.ClientSession() as http:
            async with http.ws_connect(url.replace("http://", "ws://") + "ws" + query) as ws:
                msg = await asyncio.wait_for(ws.receive(), 10)
                assert msg.type == aiohttp.WSMsgType.CLOSE
                return ws.close_code

    assert asyncio.run(refused(None)) == 4001
    assert asyncio.run(refused("wrong")) == 4001
    hello, _ = asyncio.run(_exchange(url, [], token="s3cret"))
    assert hello["type"] == "hello" and hello["token"] is True


# The page's commands are the console's: the same checks, worded the same.
COMMANDS = [
    ("grant handoff=sideways", "unknown handoff kind 'sideways' (immediate, chunk-boundary or hold-first)"),
    ("grant blend=0.2", "blend= needs a handoff kind (handoff=...)"),
    ("grant handoff=hold-first blend=0.2", "blend= goes with handoff=immediate"),
    ("grant handoff=immediate blend=soon", "blend: not a number: 'soon'"),
    ("grant actor=robot", "unknown actor kind 'robot'"),
    ("release", "no claim granted yet; name one with claim=ID"),
    ("terminate outcome=maybe", "unknown outcome 'maybe'"),
    ("terminate", "no robot is connected (no open GateActions stream)"),
    ("estop", "no robot is connected (no open GateActions stream)"),
    ("reset-complete", "no reset window engaged yet (reset-engage first)"),
    ("fly", "unknown command 'fly' (try help)"),
]


def test_commands_from_the_page_get_the_consoles_answers(web_plane):
    url, _ = web_plane()
    requests = [{"op": "command", "id": i, "line": line} for i, (line, _) in enumerate(COMMANDS)]
    requests.append({"op": "jog", "axes": [1.0], "speed": 0.2})
    hello, answers = asyncio.run(_exchange(url, requests))
    assert hello["state"]["connected"] is False
    for (line, error), answer in zip(COMMANDS, answers):
        assert (answer["id"], answer["ok"], answer["error"]) == (COMMANDS.index((line, error)), False, error), line
    assert answers[-1] == {"type": "jog", "ok": False, "error": "no robot has registered yet"}


def test_the_page_shows_what_the_plane_learns_of_the_task_the_heartbeat_and_the_acks(web_plane):
    ostrel = pytest.importorskip("ostrel")
    url, grpc_url = web_plane()
    robot = json.dumps({"name": "arm", "actionSpace": {"jointPosition": {"joints": [{"name": "j0"}]}, "rateHz": 100}})

    async def watch() -> None:
        async with aiohttp.ClientSession() as http, http.ws_connect(url.replace("http://", "ws://") + "ws") as ws:
            state = (await asyncio.wait_for(ws.receive_json(), 10))["state"]
            acks: list[dict] = []

            async def until(predicate) -> dict:
                while not predicate(state):
                    msg = await asyncio.wait_for(ws.receive_json(), 20)
                    if msg["type"] == "state":
                        state.update(msg["state"])
                    elif msg["type"] == "ack":
                        acks.append(msg)
                return state

            session = await asyncio.to_thread(ostrel.create_session, "p", robot, hold=lambda: None,
                                              send=lambda chunk: None, transport_url=grpc_url)
            try:
                # An agent-invited episode's task is its invite's prompt.
                agent = asyncio.ensure_future(asyncio.to_thread(session.agent, "stack the cups", 20 * 10**9))
                await until(lambda s: s["task"] == "stack the cups")
                invited = state["episode"]
                # The robot opens the heartbeat stream but pings on it never.
                assert (state["heartbeat"], state["pings"], state.get("rtt_ms")) == ("open", 0, None)
                assert "ack_rtt_ms" not in state
                await ws.send_json({"op": "command", "id": 1, "line": "deny-invite"})
                await until(lambda s: "ack_rtt_ms" in s and acks)
                assert state["ack_rtt_ms"] >= 0 and [a["accepted"] for a in acks] == [True]
                assert (await agent).outcome == "abort"

                # A plain episode's task stays on the robot: the invited one's is not carried over.
                episode = await asyncio.to_thread(session.start_episode, "hold still")
                await until(lambda s: s["episode"] not in ("", invited))
                assert state["task"] == ""
                await asyncio.to_thread(episode.terminate, "abort")
            finally:
                await asyncio.to_thread(session.shutdown)
            await until(lambda s: s["heartbeat"] == "closed")

    asyncio.run(watch())
