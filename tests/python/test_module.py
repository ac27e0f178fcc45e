"""The surface of ostrel._core: attributes, classes, features, signatures, stub."""

import ast
import importlib.metadata
import inspect
import pathlib

import pytest

import ostrel
import ostrel._core as core
import ostrel._native as native

PUBLIC = [
    "Session",
    "AgentResult",
    "Episode",
    "GateInfo",
    "Chunk",
    "create_session",
    "validate_robot_json",
    "robot_json_roundtrip",
    "__version__",
    "FEATURES",
]
CLASSES = PUBLIC[:5]
DOCUMENTED_CLASSES = {"AgentResult", "GateInfo", "Chunk"}


def test_attributes_are_added_in_order():
    assert [name for name in vars(core) if name in PUBLIC] == PUBLIC


def test_version_and_features():
    # One version: the installed distribution's is the module's.
    assert core.__version__ == importlib.metadata.version("ostrel")
    assert isinstance(core.FEATURES, frozenset)
    assert core.FEATURES == frozenset({"grpc"})
    assert "livekit" not in core.FEATURES


def test_package_and_native_reexport_the_same_objects():
    for name in PUBLIC:
        assert getattr(ostrel, name) is getattr(core, name), name
        assert getattr(native, name) is getattr(core, name), name
    # The advice in create_session's media_url message must resolve.
    assert native.FEATURES is ostrel.FEATURES
    assert sorted(ostrel.__all__) == sorted(PUBLIC)


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_closed_shells(name):
    cls = getattr(core, name)
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "ostrel._core"
    assert (cls.__doc__ is not None) == (name in DOCUMENTED_CLASSES)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_chunk_docstring_explains_the_step_shapes():
    doc = core.Chunk.__doc__
    assert "(values, gripper, offset_ns)" in doc
    assert "gripper-only step" in doc
    assert "Composite" in doc


@pytest.mark.parametrize(
    "function, signature",
    [
        (core.validate_robot_json, "(json)"),
        (core.robot_json_roundtrip, "(json)"),
        (
            core.create_session,
            '(project, robot_json, send=None, hold=None, resume=None, home=None, estop=None, '
            'estop_hardware=False, estop_latency_bound_ns=None, recording_dir=None, handoff_kind="hold_first", '
            'handoff_ns=0, lease_enforcement="advisory", testing_loopback=False, pre_reset_kind="none", '
            "pre_reset_hook=None, pre_reset_prompt=None, pre_reset_timeout_ns=..., post_reset_kind=\"none\", "
            "post_reset_hook=None, post_reset_prompt=None, post_reset_timeout_ns=..., "
            'reset_verification="blocking", transport_url=None, transport_token=None, media_url=None, '
            "media_token=None)",
        ),
    ],
)
def test_text_signatures(function, signature):
    assert function.__text_signature__ == signature
    params = inspect.signature(function).parameters
    assert list(params) == [p.split("=")[0] for p in signature[1:-1].split(", ")]


def test_docstrings_say_what_the_functions_are_for():
    assert "ValueError" in core.validate_robot_json.__doc__
    roundtrip = core.robot_json_roundtrip.__doc__
    assert "misspelled key" in roundtrip and "does not run the validation" in roundtrip
    assert "FEATURES" in core.create_session.__doc__


def _stub_functions():
    tree = ast.parse(pathlib.Path(ostrel.__file__).with_name("_core.pyi").read_text())
    names = set()
    functions = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            functions[node.name] = [a.arg for a in node.args.args]
            names.add(node.name)
        elif isinstance(node, ast.ClassDef):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            name = node.target.id
            if not name.startswith("_") or name.startswith("__"):  # the stub's own type aliases are private
                names.add(name)
    return names, functions


def test_stub_is_in_step_with_the_module():
    names, functions = _stub_functions()
    assert names == set(PUBLIC)
    for name, params in functions.items():
        assert params == list(inspect.signature(getattr(core, name)).parameters), name
