// The devplane's web console: everything arrives over one WebSocket; commands go back as the
// console's own command lines, so the plane checks them and words its errors as the console does.
"use strict";

const $ = (id) => document.getElementById(id);
let ws = null;
let nextId = 1;
let state = {};
let retryMs = 500;
const pending = new Map(); // command id -> line

// ------------------------------------------------------------------ connection

function socketUrl() {
  const token = sessionStorage.getItem("devplane-token");
  const proto = location.protocol === "https:" ? "wss:" : "ws:";
  return `${proto}//${location.host}/ws` + (token ? `?token=${encodeURIComponent(token)}` : "");
}

function connect() {
  ws = new WebSocket(socketUrl());
  ws.onopen = () => { retryMs = 500; setLink(true, "connected to the devplane"); };
  ws.onmessage = (e) => receive(JSON.parse(e.data));
  ws.onclose = (e) => {
    stopJog();
    if (e.code === 4001) {
      setLink(false, "the plane wants its token");
      $("token-form").hidden = false;
      return;
    }
    setLink(false, "disconnected from the devplane: reconnecting…");
    setTimeout(connect, retryMs);
    retryMs = Math.min(retryMs * 2, 5000);
  };
}

function setLink(ok, text) {
  const link = $("link");
  link.textContent = text;
  link.className = ok ? "ok" : "bad";
  if (ok) showState();
}

$("token-go").onclick = () => {
  sessionStorage.setItem("devplane-token", $("token").value);
  $("token-form").hidden = true;
  connect();
};

function send(obj) {
  if (ws && ws.readyState === WebSocket.OPEN) { ws.send(JSON.stringify(obj)); return true; }
  return false;
}

// ------------------------------------------------------------------- receiving

function receive(msg) {
  switch (msg.type) {
    case "hello":
      state = msg.state;
      $("log").textContent = "";
      msg.log.forEach(addLog);
      msg.stills.forEach(showStill);
      showState();
      break;
    case "state": Object.assign(state, msg.state); showState(); break;
    case "log": addLog(msg); break;
    case "ack": addAck(msg); break;
    case "reply": showReply(msg); break;
    case "still": showStill(msg); break;
    case "proprio": proprioPlot.add(msg.t, msg.joint_pos); break;
    case "action": actionPlot.add(performance.now() / 1000, msg.values); break;
    case "jog":
      if (!msg.ok) { showResult(false, "jog: " + msg.error); stopJog(); }
      else if (msg.streaming === false) $("teleop").classList.remove("streaming");
      break;
  }
}

function showState() {
  const s = state;
  if (!ws || ws.readyState !== WebSocket.OPEN) return;
  const robot = s.robot;
  $("s-robot").textContent = robot ? `${robot.name} (${robot.robot_id || "-"}), project ${robot.project}, ${robot.client}` : "-";
  if (!s.connected) {
    $("link").textContent = robot ? "robot disconnected: waiting for it to reconnect" : "no robot connected yet";
    $("link").className = "bad";
  } else {
    $("link").textContent = "robot connected";
    $("link").className = "ok";
  }
  $("s-registrations").textContent = s.registrations;
  $("s-flags").textContent = (s.flags || []).join(", ") || "-";
  $("s-grants").textContent = Object.entries(s.grants || {}).map(([v, st]) => `${v} ${st}`).join(", ") || "-";
  $("s-heartbeat").textContent = heartbeatText(s);
  $("s-ack-rtt").textContent = s.ack_rtt_ms !== undefined ? `${s.ack_rtt_ms} ms, last directive to its ack` : "-";
  $("s-episode").textContent = s.episode || "-";
  // Only an agent invite carries the task to the plane; a plain episode's stays on the robot.
  $("s-task").textContent = s.task || (s.episode ? "not sent to the plane" : "-");
  $("s-phase").textContent = s.phase;
  $("s-gate").textContent = s.gate;
  $("s-claim").textContent = s.claim ? `${s.claim} (${s.claim_held ? "held" : "not held"})` : "-";
  $("s-lease").textContent = s.lease || "-";
  $("s-intervention").textContent = s.intervention;
  $("s-answer").textContent = s.answer;
  if (s.space) $("keymap").textContent = keymapText(s.space);
  if (!s.claim_held) stopJog();
}

function heartbeatText(s) {
  if (s.pings) return `${s.pings} pings, rtt ${s.rtt_ms} ms (the robot's measure)`;
  if (s.heartbeat === "open") return "stream open, no pings (the robot sends none)";
  return s.heartbeat === "closed" ? "stream closed" : "-";
}

const kindsSeen = new Set();
function addLog(entry) {
  const div = document.createElement("div");
  div.className = entry.kind;
  div.dataset.kind = entry.kind;
  div.textContent = `[${entry.t.toFixed(3).padStart(8)}] ${entry.text}`;
  const filter = $("filter").value;
  div.hidden = filter !== "" && filter !== entry.kind;
  const log = $("log");
  const atBottom = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
  log.appendChild(div);
  while (log.childElementCount > 1000) log.firstChild.remove();
  if (atBottom) log.scrollTop = log.scrollHeight;
  if (!kindsSeen.has(entry.kind)) {
    kindsSeen.add(entry.kind);
    const option = document.createElement("option");
    option.value = option.textContent = entry.kind;
    $("filter").appendChild(option);
  }
}

$("filter").onchange = () => {
  const filter = $("filter").value;
  for (const div of $("log").children) div.hidden = filter !== "" && filter !== div.dataset.kind;
};

function addAck(ack) {
  const li = document.createElement("li");
  li.textContent = `${ack.directive_id} ${ack.accepted ? "accepted" : "rejected: " + ack.reason}`;
  if (!ack.accepted) {
    li.className = "error";
    showResult(false, `directive ${ack.directive_id} rejected: ${ack.reason}`);
  }
  $("acks").prepend(li);
}

function showReply(msg) {
  const line = pending.get(msg.id);
  pending.delete(msg.id);
  showResult(msg.ok, msg.ok ? `sent: ${line}` : msg.error);
}

function showResult(ok, text) {
  const result = $("result");
  result.textContent = text;
  result.className = "result " + (ok ? "ok" : "error");
}

function showStill(still) {
  let fig = document.querySelector(`figure[data-camera="${CSS.escape(still.camera)}"]`);
  if (!fig) {
    fig = document.createElement("figure");
    fig.dataset.camera = still.camera;
    fig.innerHTML = "<img alt=''><figcaption></figcaption>";
    $("stills").appendChild(fig);
  }
  if (still.src) fig.querySelector("img").src = still.src;
  fig.querySelector("figcaption").textContent =
    `${still.camera} #${still.frame_seq} ${still.width}x${still.height} ${still.encoding}`;
}

// -------------------------------------------------------------------- commands

function quote(value) {
  return /^[^\s"'\\#]+$/.test(value) ? value : `"${value.replace(/(["\\])/g, "\\$1")}"`;
}

function command(line) {
  const id = nextId++;
  pending.set(id, line);
  if (!send({op: "command", id, line})) showResult(false, "not connected to the devplane");
}

function formLine(name, form) {
  const words = [name];
  for (const el of form.elements) {
    if (el.name && el.value.trim() !== "") words.push(`${el.name}=${quote(el.value.trim())}`);
  }
  return words.join(" ");
}

for (const form of document.querySelectorAll("form[data-command]")) {
  form.onsubmit = (e) => {
    e.preventDefault();
    const name = form.dataset.command;
    command(name ? formLine(name, form) : form.elements.line.value);
  };
}
for (const button of document.querySelectorAll("[data-line]")) {
  button.onclick = () => command(button.dataset.line);
}
for (const button of document.querySelectorAll("[data-form-line]")) {
  button.onclick = () => command(formLine(button.dataset.formLine, button.form));
}

// ----------------------------------------------------------------------- teleop

// Key pairs per axis: the digit row moves up, the letter row below it moves down.
const UP_KEYS = "1234567890";
const DOWN_KEYS = "qwertyuiop";
const pressed = new Set();
let jogTimer = null;
let padAxes = null;

function keymapText(space) {
  if (!space.axes.length) return `no jog for a ${space.kind || "undeclared"} space`;
  return space.axes.slice(0, UP_KEYS.length)
    .map((axis, i) => `${UP_KEYS[i]}/${DOWN_KEYS[i]} ${axis}`).join(", ");
}

function jogAxes() {
  const n = state.space ? state.space.axes.length : 0;
  const axes = new Array(n).fill(0);
  for (const key of pressed) {
    const up = UP_KEYS.indexOf(key), down = DOWN_KEYS.indexOf(key);
    if (up >= 0 && up < n) axes[up] += 1;
    if (down >= 0 && down < n) axes[down] -= 1;
  }
  if (padAxes) padAxes.forEach((v, i) => { if (i < n) axes[i] += v; });
  return axes;
}

function pushJog() {
  const axes = jogAxes();
  if (axes.every((a) => a === 0)) { stopJog(); return; }
  send({op: "jog", axes, speed: parseFloat($("speed").value) || 0});
  $("teleop").classList.add("streaming");
  $("jog-state").textContent = "streaming " + axes.map((a) => a.toFixed(1)).join(" ");
  // The plane stops a jog it has not heard of for half a second: say it again while it lasts.
  if (!jogTimer) jogTimer = setInterval(pushJog, 150);
}

function stopJog() {
  const wasJogging = jogTimer !== null;
  pressed.clear();
  padAxes = null;
  if (jogTimer) { clearInterval(jogTimer); jogTimer = null; }
  if (wasJogging) send({op: "jog_stop"});
  $("teleop").classList.remove("streaming");
  $("jog-state").textContent = "idle";
}

const teleop = $("teleop");
teleop.addEventListener("keydown", (e) => {
  const key = e.key.toLowerCase();
  if (UP_KEYS.includes(key) || DOWN_KEYS.includes(key)) {
    e.preventDefault();
    if (!pressed.has(key)) { pressed.add(key); pushJog(); }
  }
});
teleop.addEventListener("keyup", (e) => {
  pressed.delete(e.key.toLowerCase());
  if (pressed.size === 0 && !padAxes) stopJog(); else pushJog();
});
teleop.addEventListener("blur", stopJog);
window.addEventListener("blur", stopJog);
document.addEventListener("visibilitychange", () => { if (document.hidden) stopJog(); });

// The Gamepad API has no events for stick motion: its state is read once a frame, and only while
// a pad is connected and the page has focus.
let padFrame = null;
function readPad() {
  padFrame = null;
  const pad = Array.from(navigator.getGamepads ? navigator.getGamepads() : []).find((p) => p);
  if (!pad) {
    $("pad").textContent = "none";
    // Unplugged mid-jog: its last reading must not go on streaming.
    if (padAxes) { padAxes = null; if (!pressed.size) stopJog(); else pushJog(); }
    return;
  }
  $("pad").textContent = pad.id.slice(0, 40);
  if (document.hasFocus() && state.claim_held) {
    // A stick's y axis reads +1 pulled down: flip it, so that right and up both jog positive.
    const axes = pad.axes.map((v, i) => (Math.abs(v) < 0.15 ? 0 : i % 2 ? -v : v));
    const moving = axes.some((v) => v !== 0);
    // Sent when it changes; pushJog's timer repeats it while it lasts.
    const changed = !padAxes || axes.some((v, i) => v !== padAxes[i]);
    if (moving) { padAxes = axes; if (changed) pushJog(); } else if (padAxes) { padAxes = null; if (!pressed.size) stopJog(); }
  }
  padFrame = requestAnimationFrame(readPad);
}
window.addEventListener("gamepadconnected", () => { if (!padFrame) padFrame = requestAnimationFrame(readPad); });

// ------------------------------------------------------------------------ plots

const COLOURS = ["#1565c0", "#c62828", "#2e7d32", "#ef6c00", "#6a1b9a", "#00838f", "#5d4037", "#9e9d24"];

class Plot {
  constructor(canvas, seconds) {
    this.canvas = canvas;
    this.seconds = seconds;
    this.points = []; // [t, values]
    this.dirty = false;
  }
  add(t, values) {
    this.points.push([t, values]);
    const first = t - this.seconds;
    while (this.points.length && this.points[0][0] < first) this.points.shift();
    if (!this.dirty) { this.dirty = true; requestAnimationFrame(() => this.draw()); }
  }
  draw() {
    this.dirty = false;
    const ctx = this.canvas.getContext("2d");
    const w = this.canvas.width, h = this.canvas.height;
    ctx.clearRect(0, 0, w, h);
    if (!this.points.length) return;
    let lo = Infinity, hi = -Infinity;
    for (const [, vs] of this.points) for (const v of vs) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
    if (hi - lo < 1e-6) { lo -= 0.5; hi += 0.5; }
    const pad = (hi - lo) * 0.08;
    lo -= pad; hi += pad;
    const tEnd = this.points[this.points.length - 1][0], tStart = tEnd - this.seconds;
    const x = (t) => ((t - tStart) / this.seconds) * (w - 40) + 36;
    const y = (v) => h - 12 - ((v - lo) / (hi - lo)) * (h - 20);
    ctx.fillStyle = "#667";
    ctx.font = "10px sans-serif";
    ctx.fillText(hi.toFixed(2), 2, 12);
    ctx.fillText(lo.toFixed(2), 2, h - 12);
    const dims = Math.max(...this.points.map(([, vs]) => vs.length));
    for (let d = 0; d < dims; d++) {
      ctx.strokeStyle = COLOURS[d % COLOURS.length];
      ctx.beginPath();
      let started = false;
      for (const [t, vs] of this.points) {
        if (d >= vs.length) continue;
        if (started) ctx.lineTo(x(t), y(vs[d])); else { ctx.moveTo(x(t), y(vs[d])); started = true; }
      }
      ctx.stroke();
      ctx.fillStyle = ctx.strokeStyle;
      const names = state.space ? state.space.axes : [];
      ctx.fillText(names[d] || `${d + 1}`, 60 + d * 26, 12);
    }
  }
}

const proprioPlot = new Plot($("plot-proprio"), 10);
const actionPlot = new Plot($("plot-action"), 10);

connect();
