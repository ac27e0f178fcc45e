"""ostrel-inspect on recording directories the session reducer wrote.

The C++ fixture ``ostrel-reducer-fixture`` runs scripted episodes through the
reducer: a HoldFirst takeover (success), a retake (the predecessor ends
ABORTED_RETAKE; its born-claimed successor's optimistic reset fails its
verification, a partition fires the heartbeat tripwire, and it ends in
failure), a failed post-reset (success stands), and an Immediate takeover
with a cross-fade (success). The tests summarise that directory, damage
copies of it one way at a time, and draw one episode's timeline.
"""

from __future__ import annotations

import json
import pathlib
import shutil
import struct
import subprocess
import sys

import pytest

from mcap_support import fixture_program
from ostrel.inspect import build_timeline, format_text, load, summarize

FIXTURE, needs_fixture = fixture_program("tests/fixtures/ostrel-reducer-fixture")
pytestmark = needs_fixture

TAKEOVER, RETAKE, SUCCESSOR = "ep-reducer", "ep-retake", "ep-retake-successor"
POST_RESET, BLEND = "ep-post-reset", "ep-blend"
SCENARIOS = ("takeover", "retake", "post-reset", "blend")


def run_fixture(directory: pathlib.Path, scenario: str) -> dict:
    proc = subprocess.run(
        [str(FIXTURE), str(directory), scenario], capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    """The clean directory, and what the takeover scenario reported."""
    directory = tmp_path_factory.mktemp("recording")
    takeover = run_fixture(directory, "takeover")
    for scenario in SCENARIOS[1:]:
        run_fixture(directory, scenario)
    return directory, takeover


@pytest.fixture
def copy(recorded, tmp_path):
    directory = tmp_path / "copy"
    shutil.copytree(recorded[0], directory)
    return directory


def inspect_cli(*args, cwd=None) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "ostrel.inspect", *map(str, args)],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=cwd,
    )


def test_summary_counts_outcomes_retakes_interventions_and_flags(recorded):
    directory, takeover = recorded
    recording = load(directory)
    assert recording.problems == []
    summary = summarize(recording)
    by_id = {e.episode_id: e for e in summary.episodes}
    assert [e.episode_id for e in summary.episodes] == [TAKEOVER, RETAKE, SUCCESSOR, POST_RESET, BLEND]
    assert {i: e.outcome for i, e in by_id.items()} == {
        TAKEOVER: "SUCCESS",
        RETAKE: "ABORTED_RETAKE",
        SUCCESSOR: "FAILURE",
        POST_RESET: "SUCCESS",
        BLEND: "SUCCESS",
    }
    assert (summary.successes, summary.finished, summary.retakes, summary.unfinished) == (3, 5, 1, 0)
    assert summary.success_rate_with_retakes == pytest.approx(3 / 5)
    assert summary.success_rate_without_retakes == pytest.approx(3 / 4)
    assert summary.reset_unverified == [SUCCESSOR]
    assert summary.post_reset_failed == [POST_RESET]
    assert by_id[SUCCESSOR].born_claimed and by_id[SUCCESSOR].retake_parent == RETAKE
    assert {i: e.interventions for i, e in by_id.items()} == {
        TAKEOVER: 1, RETAKE: 1, SUCCESSOR: 0, POST_RESET: 0, BLEND: 1
    }
    # On the fixture's manual clock the record spans the episode from its
    # open to its TERMINAL transition, and the intervention from entering
    # INTERVENTION to leaving it.
    states = [(e["to"], e["t_ns"]) for e in takeover["events"] if e["kind"] == "state"]
    entered = next(t for to, t in states if to == "EPISODE_STATE_INTERVENTION")
    left = next(t for to, t in states if to == "EPISODE_STATE_RUNNING" and t > entered)
    assert by_id[TAKEOVER].duration_s == pytest.approx((states[-1][1] - states[0][1]) / 1e9)
    assert by_id[TAKEOVER].intervention_s == pytest.approx((left - entered) / 1e9)

    proc = inspect_cli(directory)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == format_text(summary)
    assert "Success rate: 75.0% (3/4) excluding retakes, 60.0% (3/5) counting retakes" in proc.stdout
    assert f"retake of {RETAKE}, reset_unverified" in proc.stdout
    assert "Problems: none" in proc.stdout
    as_json = json.loads(inspect_cli(directory, "--json").stdout)
    assert (as_json["success_rate_with_retakes"], as_json["success_rate_without_retakes"]) == (0.6, 0.75)
    assert as_json["episodes"][2]["flags"] == [f"retake of {RETAKE}", "reset_unverified"]


def test_every_file_verifies_and_agrees_with_the_others(recorded):
    assert load(recorded[0], verify=True).problems == []


# -- damage ------------------------------------------------------------------


def rewrite_json(path: pathlib.Path, change) -> None:
    doc = json.loads(path.read_text(encoding="utf-8"))
    change(doc)
    path.write_text(json.dumps(doc, separators=(",", ":")) + "\n", encoding="utf-8")


def drop_manifest_line(directory: pathlib.Path, episode_id: str) -> None:
    manifest = directory / "manifest.jsonl"
    lines = manifest.read_text(encoding="utf-8").splitlines(keepends=True)
    manifest.write_text("".join(l for l in lines if json.loads(l)["episodeId"] != episode_id), encoding="utf-8")


def cut_in_half(path: pathlib.Path) -> None:
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])


def corrupt_first_chunk(path: pathlib.Path) -> None:
    from mcap.reader import make_reader

    with open(path, "rb") as f:
        chunk = make_reader(f).get_summary().chunk_indexes[0]
    data = bytearray(path.read_bytes())
    middle = chunk.chunk_start_offset + chunk.chunk_length // 2
    data[middle : middle + 16] = bytes(b ^ 0xFF for b in data[middle : middle + 16])
    path.write_bytes(bytes(data))


def policy_throughout(doc: dict) -> None:
    for span in doc["provenance"]:
        span["tag"] = {"kind": "PROVENANCE_KIND_POLICY"}


def never_finalised(directory: pathlib.Path) -> None:
    # What a crash mid-episode leaves: a cut MCAP file and nothing else.
    (directory / f"{BLEND}.sidecar.json").unlink()
    drop_manifest_line(directory, BLEND)
    cut_in_half(directory / f"{BLEND}.mcap")


SIDECAR, MCAP, MANIFEST = f"{BLEND}.sidecar.json", f"{BLEND}.mcap", "manifest.jsonl"

# (name, damage, read every chunk, the problems it adds as (file, kind))
DAMAGE = [
    (
        "torn last manifest line",
        lambda d: (d / MANIFEST).open("a").write('{"cellId":"cell-1","episodeId":"ep-'),
        False,
        [(MANIFEST, "incomplete")],
    ),
    (
        "manifest line that is not JSON",
        lambda d: (d / MANIFEST).open("a").write("not json\n"),
        False,
        [(MANIFEST, "unreadable")],
    ),
    (
        "manifest line naming a missing sidecar",
        lambda d: (d / SIDECAR).unlink(),
        False,
        [(MANIFEST, "missing")],
    ),
    ("garbage sidecar", lambda d: (d / SIDECAR).write_bytes(b"\x00\x9f{garbage"), False, [(SIDECAR, "unreadable")]),
    (
        "sidecar of the wrong shape",
        lambda d: (d / SIDECAR).write_text('{"episodeId":"ep-blend","bounds":{"tStartNs":"soon"}}\n'),
        False,
        [(SIDECAR, "unreadable")],
    ),
    (
        "sidecar without its manifest line",
        lambda d: drop_manifest_line(d, BLEND),
        False,
        [(SIDECAR, "incomplete")],
    ),
    (
        "interrupted sidecar write",
        lambda d: (d / "ep-next.sidecar.json.tmp").write_text('{"episodeId":'),
        False,
        [("ep-next.sidecar.json.tmp", "incomplete")],
    ),
    (
        "sidecar missing an event the MCAP file has",
        lambda d: rewrite_json(d / SIDECAR, lambda doc: doc["events"].pop()),
        False,
        [(MCAP, "inconsistent")],
    ),
    ("MCAP without a summary", lambda d: cut_in_half(d / MCAP), False, [(MCAP, "incomplete")]),
    ("empty MCAP", lambda d: (d / MCAP).write_bytes(b""), False, [(MCAP, "unreadable")]),
    ("missing MCAP", lambda d: (d / MCAP).unlink(), False, [(MCAP, "missing")]),
    ("corrupt chunk, summary intact", lambda d: corrupt_first_chunk(d / MCAP), True, [(MCAP, "unreadable")]),
    ("corrupt chunk, not verified", lambda d: corrupt_first_chunk(d / MCAP), False, []),
    (
        "record's provenance disagrees with the actions'",
        lambda d: rewrite_json(d / SIDECAR, policy_throughout),
        True,
        [(MCAP, "inconsistent")],
    ),
    ("episode never finalised", never_finalised, False, [(MCAP, "incomplete"), (SIDECAR, "missing")]),
]


@pytest.mark.parametrize("damage, verify, expected", [c[1:] for c in DAMAGE], ids=[c[0] for c in DAMAGE])
def test_damage_is_flagged_and_the_rest_still_summarised(copy, damage, verify, expected):
    baseline = {(p.file, p.kind, p.detail) for p in load(copy, verify=verify).problems}
    damage(copy)
    recording = load(copy, verify=verify)
    added = sorted((p.file, p.kind) for p in recording.problems if (p.file, p.kind, p.detail) not in baseline)
    assert added == sorted(expected)
    summary = summarize(recording)
    assert [e.outcome for e in summary.episodes if e.episode_id == TAKEOVER] == ["SUCCESS"]
    text = format_text(summary)
    assert all(str(p) in text for p in recording.problems)


def test_command_exits_1_and_prints_each_problem(copy):
    (copy / MANIFEST).open("a").write('{"episodeId":"ep-')
    cut_in_half(copy / MCAP)
    proc = inspect_cli(copy)
    assert proc.returncode == 1, proc.stderr
    assert "manifest.jsonl: incomplete: line 6 has no line feed (an interrupted append); skipped" in proc.stdout
    assert f"{MCAP}: incomplete: no summary section (the writer did not finish)" in proc.stdout
    assert "MCAP incomplete" in proc.stdout  # in the episode's row


# -- one episode ---------------------------------------------------------------


def test_timeline_of_a_blended_takeover_lines_up_actions_with_spans(recorded):
    directory, _ = recorded
    recording = load(directory)
    timeline = build_timeline(recording.find(BLEND))
    assert [b.label for b in timeline.states] == [
        "RESETTING", "READY", "RUNNING", "INTERVENTION", "RUNNING", "TERMINAL"
    ]
    assert [b.label for b in timeline.gate_modes] == ["PASSTHROUGH", "INTERVENTION", "PASSTHROUGH"]
    assert [b.label for b in timeline.provenance] == ["policy", "teleop (op-1)", "policy"]
    assert [b.label for b in timeline.interventions] == ["claim-1"]
    assert [b.label for b in timeline.phases] == ["ENGAGE", "SETTLE", "RELEASE"]
    # The gate switches the writer exactly where the record's spans change
    # hands, on one time axis: seconds from the episode start.
    actions = timeline.actions
    assert [p.kind for p in actions.provenance] == ["POLICY"] * 3 + ["TELEOP"] * 6 + ["POLICY"] * 2
    assert actions.dimensions == ["joint_position[0]", "joint_position[1]"]
    assert 0 < actions.t_s[0] and actions.t_s[-1] <= timeline.end_s
    assert timeline.end_s == pytest.approx(summarize(recording).episodes[-1].duration_s)
    assert timeline.notes == []


def test_timeline_without_a_readable_record_falls_back_on_the_mcap_events(copy):
    clean = build_timeline(load(copy).find(BLEND))
    (copy / SIDECAR).write_text("{")
    timeline = build_timeline(load(copy).find(BLEND))
    assert [b.label for b in timeline.states] == [b.label for b in clean.states]
    assert [b.label for b in timeline.gate_modes] == [b.label for b in clean.gate_modes]
    assert timeline.provenance == [] and timeline.interventions == []
    assert len(timeline.actions.t_s) == len(clean.actions.t_s)
    assert timeline.notes == ["no readable sidecar record: span lanes not shown"]


@pytest.mark.parametrize(
    "episode, markers",
    [
        (SUCCESSOR, [("reset check", "reset unverified"), ("tripwire", "control-plane-heartbeat \u2192 hold")]),
        (POST_RESET, [("fault", "PRECONDITION_FAIL (post-reset)")]),
        (TAKEOVER, []),
    ],
)
def test_faults_tripwires_and_failed_reset_checks_are_marked(recorded, episode, markers):
    timeline = build_timeline(load(recorded[0]).find(episode), with_actions=False)
    assert [(m.kind, m.label) for m in timeline.markers] == markers
    assert all(0 <= m.t_s <= timeline.end_s for m in timeline.markers)


def png_size(path: pathlib.Path) -> tuple[int, int]:
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


@pytest.mark.parametrize("episode", [BLEND, SUCCESSOR])
def test_plot_command_writes_a_png(recorded, tmp_path, episode):
    pytest.importorskip("matplotlib")  # the inspect extra; requirements-dev installs it
    out = tmp_path / "timeline.png"
    proc = inspect_cli(recorded[0], "--episode", episode, "--plot", out)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"wrote {out}\n"
    width, height = png_size(out)
    assert width >= 1000 and height >= 600
    assert out.stat().st_size > 30_000  # lanes, lines and text, not a blank canvas


@pytest.mark.parametrize(
    "args, status, text",
    [
        (("--episode", "ep-retake"), 0, "ep-retake \u2014 aborted retake"),  # exact id, though a prefix of another
        (("--episode", "ep-post"), 0, "post_reset_failed"),  # a unique prefix
        (("--episode", "ep-re"), 2, "'ep-re' names 3 episodes"),
        (("--episode", "ep-nope"), 2, "no episode 'ep-nope'"),
        (("--plot", "x.png"), 2, "--plot needs --episode"),
    ],
)
def test_episode_selection(recorded, tmp_path, args, status, text):
    proc = inspect_cli(recorded[0], *args, cwd=tmp_path)
    assert proc.returncode == status, proc.stderr
    assert text in (proc.stdout if status == 0 else proc.stderr)


def test_not_a_directory(tmp_path):
    proc = inspect_cli(tmp_path / "nowhere")
    assert proc.returncode == 2
    assert proc.stderr == f"ostrel-inspect: {tmp_path / 'nowhere'} is not a directory\n"


BLOCK_OPTIONAL = """
import importlib.abc, sys
class Block(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in ("mcap", "mcap_protobuf", "matplotlib"):
            raise ImportError(f"No module named {name!r}", name=name)
sys.meta_path.insert(0, Block())
"""


def test_summary_without_the_optional_packages(recorded):
    code = BLOCK_OPTIONAL + "from ostrel.inspect import main; sys.exit(main(sys.argv[1:]))"
    proc = subprocess.run(
        [sys.executable, "-c", code, str(recorded[0])], capture_output=True, text=True, timeout=60
    )
    assert proc.returncode == 0, proc.stderr
    assert "Success rate: 75.0% (3/4) excluding retakes" in proc.stdout
    assert "Note: MCAP files not examined: reading MCAP files needs 'mcap'" in proc.stdout

    plot = subprocess.run(
        [sys.executable, "-c", code, str(recorded[0]), "--episode", BLEND, "--plot", "x.png"],
        capture_output=True, text=True, timeout=60,
    )
    assert plot.returncode == 2
    assert "plotting needs 'matplotlib'" in plot.stderr


def test_console_script_is_installed(recorded):
    script = pathlib.Path(sys.executable).with_name("ostrel-inspect")
    if not script.exists():
        pytest.skip("the package is installed without its scripts (run make install)")
    proc = subprocess.run([str(script), str(recorded[0])], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith(f"Recording {recorded[0]}: 5 episodes\n")
