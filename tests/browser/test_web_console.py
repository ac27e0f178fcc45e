"""The devplane's web console in a real browser: Debian's chromium, headless, driven by Selenium.

The simulated arm runs an episode under `ostrel-devplane --web`; the test works the page as an
operator would (grant, engage, jog from the keyboard, release, terminate), and checks what the
robot recorded. Screenshots of each step go to $OSTREL_SCREENSHOTS (default: the test's tmp_path).
"""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

ostrel = pytest.importorskip("ostrel")
webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "examples"))
import sim_arm  # noqa: E402

CHROMIUM, DRIVER = shutil.which("chromium"), shutil.which("chromedriver")
pytestmark = pytest.mark.skipif(not (CHROMIUM and DRIVER), reason="needs Debian's chromium and chromium-driver")

CAMERA = {"name": "wrist", "width": 32, "height": 24, "fps": 30, "stream": {"stillFps": 5}}
OPERATOR = "browser-operator"


class Plane:
    """ostrel-devplane --web in its own process, with a client of its control socket."""

    def __init__(self) -> None:
        self.proc = subprocess.Popen([sys.executable, "-m", "ostrel.devplane", "--web", "--exit-with-stdin"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout is not None
        ports = json.loads(self.proc.stdout.readline())
        line = self.proc.stdout.readline().strip()
        assert line.startswith("web console: http://127.0.0.1:") and line.endswith("/"), line
        self.url = line.removeprefix("web console: ")
        self.grpc_url = f"http://127.0.0.1:{ports['grpc_port']}"
        self.control = socket.create_connection(("127.0.0.1", ports["control_port"]), timeout=30)
        self.reader = self.control.makefile("r")
        # The supervisor's display keeps writing: drain it so the pipe never fills.
        self.out: list[str] = []
        threading.Thread(target=lambda: self.out.extend(self.proc.stdout), daemon=True).start()

    def __call__(self, op: str, **fields: object) -> dict:
        self.control.sendall(json.dumps({"op": op, **fields}).encode() + b"\n")
        reply = json.loads(self.reader.readline())
        assert reply["ok"], reply
        return reply

    def close(self) -> None:
        self.control.close()
        assert self.proc.stdin is not None
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Arm:
    """The simulated arm's episode in a thread: its policy holds the arm at home, so every motion
    in the recording is the operator's."""

    def __init__(self, url: str, recordings: pathlib.Path) -> None:
        self.arm = sim_arm.SimArm()
        robot = {**sim_arm.ROBOT, "cameras": [CAMERA]}
        self.session = ostrel.create_session("web-console-test", json.dumps(robot), send=self.arm.send_verb,
                                             hold=self.arm.hold_verb, recording_dir=recordings,
                                             transport_url=url)
        self.episode = self.session.start_episode("hold still")
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        tick, next_tick = 0, time.perf_counter()
        while self.episode.outcome is None and not self.stop.is_set():
            decision = self.episode.gate(sim_arm.HOME.copy(), obs=self.arm.q)
            info = self.episode.last_gate
            if isinstance(decision, np.ndarray):
                self.arm.command(decision)
            elif info is not None and info.kind == "hold":
                self.arm.hold()
            self.arm.step()
            self.session.report_proprio(joint_pos=self.arm.q)
            if tick % 10 == 0:
                self.session.publish_frame("wrist", np.full((24, 32, 3), (tick * 3) % 256, np.uint8))
            tick += 1
            next_tick += sim_arm.DT
            time.sleep(max(0.0, next_tick - time.perf_counter()))

    def close(self) -> None:
        self.stop.set()
        self.thread.join(timeout=10)
        if self.episode.outcome is None:
            self.episode.terminate("abort", "the test ended first")
        self.session.shutdown()


@pytest.fixture
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1500,1100"):
        options.add_argument(arg)
    driver = webdriver.Chrome(options=options, service=webdriver.ChromeService(executable_path=DRIVER))
    yield driver
    driver.quit()


@pytest.fixture
def shots(tmp_path):
    directory = pathlib.Path(os.environ.get("OSTREL_SCREENSHOTS", tmp_path / "screenshots"))
    directory.mkdir(parents=True, exist_ok=True)
    return directory


def text(driver, element_id: str) -> str:
    return driver.find_element(By.ID, element_id).text


def wait_text(driver, element_id: str, wanted: str, timeout: float = 20.0) -> None:
    """Until the element's text contains `wanted`."""
    WebDriverWait(driver, timeout).until(lambda d: wanted in text(d, element_id),
                                         message=f"#{element_id} never showed {wanted!r}")


def settle(arm: Arm, timeout: float = 10.0) -> float:
    """The first joint's position once it has stopped: the steps already sent play out later on a busy
    machine. A stream that never stops fails here."""
    deadline = time.monotonic() + timeout
    last = float(arm.arm.q[0])
    while True:
        time.sleep(0.3)
        now = float(arm.arm.q[0])
        if abs(now - last) < 1e-3:
            return now
        assert time.monotonic() < deadline, f"the joint never stopped: {now}"
        last = now


@pytest.fixture
def episode(browser, tmp_path):
    """The arm's episode under the plane, with the page open on it."""
    plane = Plane()
    arm = None
    try:
        arm = Arm(plane.grpc_url, tmp_path / "recordings")
        browser.get(plane.url)
        wait_text(browser, "link", "robot connected")
        wait_text(browser, "s-phase", "running")
        yield plane, arm
    finally:
        if arm is not None:
            arm.close()
        plane.close()


# A pad the test moves by hand: the Gamepad API reads state, so navigator.getGamepads is replaced.
FAKE_PAD = """
window.fakePad = {id: "test pad", index: 0, connected: true, mapping: "standard", timestamp: 0,
                  axes: [0, 0, 0, 0], buttons: []};
Object.defineProperty(navigator, "getGamepads",
                      {value: () => [window.fakePad.connected ? window.fakePad : null], configurable: true});
window.dispatchEvent(new Event("gamepadconnected"));
"""


def test_a_gamepad_stick_jogs_while_pushed_and_stops_when_let_go_or_unplugged(browser, shots, episode):
    _, arm = episode
    browser.execute_script(FAKE_PAD)
    wait_text(browser, "pad", "test pad")
    browser.find_element(By.ID, "grant").click()
    wait_text(browser, "s-answer", "substitute")
    browser.find_element(By.ID, "teleop").click()

    # The left stick pushed right jogs the first joint up; its rest stays at home.
    start = float(arm.arm.q[0])
    browser.execute_script("fakePad.axes[0] = 0.8")
    wait_text(browser, "jog-state", "streaming")
    time.sleep(1.0)
    browser.save_screenshot(shots / "11-gamepad-jogging.png")
    assert float(arm.arm.q[0]) - start > 0.1, arm.arm.q
    assert np.abs(arm.arm.q[1:] - sim_arm.HOME[1:]).max() < 0.02, arm.arm.q

    # Let go, or unplugged with the stick still pushed: the stream stops and so does the joint.
    for let_go in ("fakePad.axes[0] = 0", "fakePad.connected = false"):
        browser.execute_script("fakePad.connected = true; fakePad.axes[0] = 0.8")
        wait_text(browser, "jog-state", "streaming")
        browser.execute_script(let_go)
        wait_text(browser, "jog-state", "idle")
        settled = settle(arm)
        time.sleep(0.6)
        assert abs(float(arm.arm.q[0]) - settled) < 0.01, (let_go, settled, arm.arm.q[0])
    browser.save_screenshot(shots / "12-gamepad-unplugged.png")


def test_an_operator_takes_the_arm_over_from_the_page(browser, shots, tmp_path):
    plane = Plane()
    arm = None
    try:
        recordings = tmp_path / "recordings"
        arm = Arm(plane.grpc_url, recordings)
        browser.get(plane.url)
        wait_text(browser, "link", "robot connected")
        wait_text(browser, "s-phase", "running")
        wait_text(browser, "s-robot", "sim-arm")
        WebDriverWait(browser, 20).until(
            lambda d: d.find_elements(By.CSS_SELECTOR, "#stills figure[data-camera='wrist'] img[src^='data:image']"),
            message="no still of the wrist camera")
        browser.save_screenshot(shots / "01-connected.png")
        # What the plane knows of the link and the task, said as such.
        wait_text(browser, "s-heartbeat", "stream open, no pings")
        wait_text(browser, "s-task", "not sent to the plane")

        # Refused: by the console's own check before anything is sent, then by the robot.
        browser.find_element(By.ID, "release").click()
        wait_text(browser, "result", "no claim granted yet; name one with claim=ID")
        line = browser.find_element(By.ID, "line")
        line.send_keys("release claim=nobody\n")
        wait_text(browser, "result", "rejected: ")
        assert text(browser, "result").startswith("directive d-1 rejected: ")
        assert text(browser, "result") != "directive d-1 rejected: "  # the robot's reason is shown
        wait_text(browser, "acks", "d-1 rejected: ")
        wait_text(browser, "s-ack-rtt", " ms, last directive to its ack")
        browser.save_screenshot(shots / "02-refused.png")

        # Grant with an immediate, blended handoff.
        form = browser.find_element(By.CSS_SELECTOR, "form[data-command='grant']")
        operator = form.find_element(By.NAME, "id")
        operator.clear()
        operator.send_keys(OPERATOR)
        Select(form.find_element(By.NAME, "handoff")).select_by_visible_text("immediate")
        form.find_element(By.NAME, "blend").send_keys("0.2")
        browser.find_element(By.ID, "grant").click()
        wait_text(browser, "acks", "d-2 accepted")
        wait_text(browser, "s-intervention", "settle")
        wait_text(browser, "s-answer", "substitute")
        assert "held" in text(browser, "s-claim")
        browser.save_screenshot(shots / "03-engaged.png")

        # Jog the first joint from the keyboard for a second.
        teleop = browser.find_element(By.ID, "teleop")
        teleop.click()
        start = float(arm.arm.q[0])
        ActionChains(browser).key_down("1").perform()
        wait_text(browser, "jog-state", "streaming")
        time.sleep(1.0)
        browser.save_screenshot(shots / "04-jogging.png")
        ActionChains(browser).key_up("1").perform()
        wait_text(browser, "jog-state", "idle")
        time.sleep(0.3)  # the last steps play out after the robot's jitter buffer
        moved = float(arm.arm.q[0]) - start
        assert 0.1 < moved < 1.0, moved
        others = np.abs(arm.arm.q[1:] - sim_arm.HOME[1:])
        assert others.max() < 0.02, arm.arm.q

        # A keyboard jog stops when the page loses focus, with the key still down.
        teleop.click()
        ActionChains(browser).key_down("q").perform()
        wait_text(browser, "jog-state", "streaming")
        browser.find_element(By.ID, "speed").click()
        wait_text(browser, "jog-state", "idle")
        ActionChains(browser).key_up("q").perform()
        settled = settle(arm)
        time.sleep(0.6)
        assert abs(float(arm.arm.q[0]) - settled) < 0.02

        browser.find_element(By.ID, "release").click()
        wait_text(browser, "acks", "accepted")
        wait_text(browser, "s-claim", "not held")
        wait_text(browser, "s-answer", "pass")
        browser.save_screenshot(shots / "05-released.png")

        # The robot drops off the plane and comes back; the page says so and follows.
        plane("refuse")
        wait_text(browser, "link", "robot disconnected")
        browser.save_screenshot(shots / "06-robot-disconnected.png")
        plane("serve")
        wait_text(browser, "link", "robot connected", timeout=30)
        wait_text(browser, "s-registrations", "2")

        # The page's own connection drops: it reconnects by itself.
        browser.execute_script("ws.close()")
        WebDriverWait(browser, 20).until(lambda d: d.execute_script("return ws.readyState === WebSocket.OPEN"))
        wait_text(browser, "link", "robot connected")

        form = browser.find_element(By.CSS_SELECTOR, "form[data-command='terminate']")
        Select(form.find_element(By.NAME, "outcome")).select_by_visible_text("failure")
        form.find_element(By.NAME, "reason").send_keys("ended from the browser")
        browser.find_element(By.ID, "terminate").click()
        wait_text(browser, "s-phase", "terminal")
        WebDriverWait(browser, 20).until(lambda d: arm.episode.outcome is not None)
        browser.save_screenshot(shots / "07-terminated.png")
        assert arm.episode.outcome == "failure"
        episode_id = arm.episode.id
    finally:
        if arm is not None:
            arm.close()
        plane.close()

    check_recording(recordings, episode_id, start)


def check_recording(recordings: pathlib.Path, episode_id: str, start: float) -> None:
    """The takeover is in the recording: a teleop provenance span of the page's operator, whose
    actions are the jog the browser streamed (the first joint only, moving one way)."""
    from ostrel.recording import read_messages

    sidecar = json.loads((recordings / f"{episode_id}.sidecar.json").read_text())
    spans = [p for p in sidecar["provenance"] if p["tag"].get("actor", {}).get("id") == OPERATOR]
    assert len(spans) == 1, sidecar["provenance"]
    assert spans[0]["tag"]["kind"] == "PROVENANCE_KIND_TELEOP"
    assert [i["claimId"] for i in sidecar["interventions"]] == ["c-1"]
    assert sidecar["outcome"] == "TERMINAL_OUTCOME_FAILURE"

    messages, error = read_messages(recordings / f"{episode_id}.mcap", ["/ostrel/actions"])
    assert error is None
    teleop = [chunk for _, _, chunk in messages
              if chunk.provenance.actor.id == OPERATOR and chunk.actions[0].WhichOneof("target") == "joint_position"]
    assert teleop, "no action of the operator was recorded"
    first_joint = [chunk.actions[0].joint_position.values[0] for chunk in teleop]
    assert max(first_joint) - start > 0.1, first_joint
    # The blend at engage moves from the policy's action towards the operator's; the jog itself
    # only ever adds to the first joint and leaves the others where they were.
    rest = np.array([list(chunk.actions[0].joint_position.values[1:]) for chunk in teleop])
    assert np.abs(rest - sim_arm.HOME[1:]).max() < 0.02
