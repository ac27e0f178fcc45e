"""Robot declarations from JSON: validate_robot_json and robot_json_roundtrip."""

import copy
import json
import random

import pytest

from ostrel import robot_json_roundtrip, validate_robot_json


def compact(obj):
    return json.dumps(obj, separators=(",", ":"))


ARM = {
    "name": "arm7",
    "robotId": "r-1",
    "cellId": "cell-a",
    "actionSpace": {
        "jointPosition": {"joints": [{"name": f"j{i}"} for i in range(1, 8)]},
        "rateHz": 50,
        "gripper": {"parallel": {"openValue": 0.08, "actionDim": -1}},
    },
    "grants": [
        {"verb": "VERB_SEND", "sendInterfaces": ["SPACE_KIND_JOINT_POSITION"]},
        {"verb": "VERB_ESTOP", "declaredLatencyBoundNs": 20000000, "hardware": True},
    ],
}


def arm(**space):
    """ARM with its action space replaced by `space` (rateHz kept unless given)."""
    robot = copy.deepcopy(ARM)
    robot["actionSpace"] = {"rateHz": 50, **space}
    return robot


def test_valid_declaration_returns_none():
    assert validate_robot_json(compact(ARM)) is None
    assert validate_robot_json(json=json.dumps(ARM, indent=2) + "\n\r\n\t ") is None


def test_misspelled_key_validates_but_does_not_survive_the_roundtrip():
    robot = copy.deepcopy(ARM)
    robot["grants"][1]["declaredLatencyBoundNS"] = robot["grants"][1].pop("declaredLatencyBoundNs")
    text = compact(robot)
    assert validate_robot_json(text) is None
    out = robot_json_roundtrip(text)
    assert "declaredLatencyBound" not in out
    assert json.loads(out)["grants"][1] == {"verb": "VERB_ESTOP", "hardware": True}


def test_roundtrip_writes_canonical_compact_json():
    robot = {
        "name": "ee",
        "actionSpace": {
            "ee_delta": {"frame_id": "tool0", "rotation_encoding": 6, "delta_frame": "DELTA_FRAME_BASE",
                         "maxLinearStepM": 0},
            "rateHz": 20.0,
            "chunking": {"horizonSteps": 0, "replan": "REPLAN_POLICY_UNSPECIFIED"},
        },
        "grants": [{"verb": "VERB_ESTOP", "declaredLatencyBoundNs": "5000000", "hardware": False}],
        "robotId": "",
    }
    assert robot_json_roundtrip(json.dumps(robot, indent=4)) == (
        '{"name":"ee","actionSpace":{"eeDelta":{"frameId":"tool0",'
        '"rotationEncoding":"ROTATION_ENCODING_QUAT_WXYZ","deltaFrame":"DELTA_FRAME_BASE",'
        '"maxLinearStepM":0},"rateHz":20,"chunking":{}},'
        '"grants":[{"verb":"VERB_ESTOP","declaredLatencyBoundNs":"5000000"}]}'
    )


def test_roundtrip_does_not_validate():
    robot = arm(eeAbsolute={"frameId": "tool0"})
    out = robot_json_roundtrip(compact(robot))
    assert json.loads(out)["actionSpace"]["eeAbsolute"] == {"frameId": "tool0"}
    with pytest.raises(ValueError) as e:
        validate_robot_json(compact(robot))
    assert str(e.value) == "rotation_encoding must be declared, never guessed (is UNSPECIFIED)"


JSON_ERRORS = [
    ('{"name":"x",}', "json: trailing comma at line 1 column 13"),
    (
        '{"actionSpace":{"eeDelta":{"frameId":"ee","rotationEncoding":"BOGUS"}}}',
        'json: unknown enum value "BOGUS" for ostrel.v0.RotationEncoding '
        "(field ostrel.v0.EEPoseDelta.rotation_encoding) at line 1 column 62",
    ),
    (
        '{"grants":[{"verb":"VERB_FLY"}]}',
        'json: unknown enum value "VERB_FLY" for ostrel.v0.Verb (field ostrel.v0.Grant.verb) at line 1 column 20',
    ),
    ('{"name":"x"} {"name":"y"}', "json: trailing characters at line 1 column 14"),
    ('{"name":"x"}x', "json: trailing characters at line 1 column 13"),
    (
        '{"actionSpace":{"jointPosition":{},"eeAbsolute":{"frameId":"ee"}}}',
        'json: oneof "space" has two members set: "jointPosition" and "eeAbsolute" at line 1 column 36',
    ),
    ('{\n  "name": "x"\n  "robotId": "r"\n}', "json: expected ',' or '}' at line 3 column 3"),
    ('{"name":"x" // no\n}', "json: expected ',' or '}' at line 1 column 13"),
    ('{"actionSpace":{"rateHz":NaN}}', "json: expected a value at line 1 column 26"),
    ("", "json: unexpected end of input, expected a JSON object at line 1 column 1"),
    ("[]", "json: expected a JSON object at line 1 column 1"),
    ('{"name":"x","name":"y"}', 'json: duplicate field "name" at line 1 column 13'),
    (
        '{"grants":[{"declaredLatencyBoundNs":9223372036854775808}]}',
        "json: integer out of range for field ostrel.v0.Grant.declared_latency_bound_ns at line 1 column 38",
    ),
]


@pytest.mark.parametrize("text, message", JSON_ERRORS)
@pytest.mark.parametrize("function", [validate_robot_json, robot_json_roundtrip])
def test_json_errors_name_line_and_column(function, text, message):
    with pytest.raises(ValueError) as e:
        function(text)
    assert type(e.value) is ValueError
    assert str(e.value) == message


def test_unknown_fields_are_skipped_but_must_be_well_formed():
    robot = dict(ARM, futureField={"nested": [1, 2.5, None, {"x": "\u00e9"}]})
    assert validate_robot_json(compact(robot)) is None
    with pytest.raises(ValueError, match=r"^json: trailing comma at line 1 column \d+$"):
        validate_robot_json(compact(ARM)[:-1] + ',"futureField":[1,]}')


@pytest.mark.parametrize("function", [validate_robot_json, robot_json_roundtrip])
@pytest.mark.parametrize("value", [123, None, b"{}", ["{}"]])
def test_non_str_is_a_type_error_naming_json(function, value):
    name = function.__name__
    with pytest.raises(TypeError, match=rf"^{name}\(\) argument 'json' must be str or dict, not {type(value).__name__}$"):
        function(value)
    with pytest.raises(TypeError, match=rf"argument 'json' must be str"):
        function(json=value)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: validate_robot_json(), "validate_robot_json() missing required argument 'json' (pos 1)"),
        (lambda: validate_robot_json("{}", "{}"), "validate_robot_json() takes at most 1 positional argument (2 given)"),
        (lambda: validate_robot_json(text="{}"), "validate_robot_json() got an unexpected keyword argument 'text'"),
        (
            lambda: robot_json_roundtrip("{}", json="{}"),
            "argument for robot_json_roundtrip() given by name ('json') and position (1)",
        ),
    ],
)
def test_wrong_calls_are_type_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


# Every rejection of a declaration, with its exact message; the domain library
# tests the rules themselves, this checks that each reaches Python intact.
QUOTED = 'a"b'
REJECTED = [
    ({"name": "no space"}, "missing required field: RobotDescription.action_space"),
    (arm(), "missing required field: ActionSpace.space"),
    (arm(eeDelta={"frameId": "", "rotationEncoding": 0}),
     "frame_id must be non-empty (untagged geometry is rejected, never defaulted)"),
    (arm(eeDelta={"frameId": "ee", "deltaFrame": 1}),
     "rotation_encoding must be declared, never guessed (is UNSPECIFIED)"),
    (arm(eeDelta={"frameId": "ee", "rotationEncoding": 7, "deltaFrame": 1}),
     "invalid enum value 7 for rotation_encoding"),
    (arm(eeAbsolute={"frameId": "ee", "rotationEncoding": -1}), "invalid enum value -1 for rotation_encoding"),
    (arm(eeDelta={"frameId": "ee", "rotationEncoding": "ROTATION_ENCODING_ROTVEC"}),
     "delta_frame must be declared, never guessed (is UNSPECIFIED)"),
    (arm(eeDelta={"frameId": "ee", "rotationEncoding": 1, "deltaFrame": 3}), "invalid enum value 3 for delta_frame"),
    (arm(eeAbsolute={"rotationEncoding": 1}),
     "frame_id must be non-empty (untagged geometry is rejected, never defaulted)"),
    (arm(baseTwist={}), "frame_id must be non-empty (untagged geometry is rejected, never defaulted)"),
    (arm(composite={}), "missing required field: Composite.parts"),
    (arm(composite={"parts": [{"space": {"opaque": {}}}]}), "missing required field: Composite.Part.name"),
    (arm(composite={"parts": [{"name": "left", "space": {"opaque": {}}}, {"name": "left", "space": {"opaque": {}}}]}),
     'duplicate composite part name "left"'),
    (arm(composite={"parts": [{"name": QUOTED, "space": {"opaque": {}}}, {"name": QUOTED, "space": {"opaque": {}}}]}),
     'duplicate composite part name "a\\"b"'),
    (arm(composite={"parts": [{"name": "left"}]}), "missing required field: Composite.Part.space"),
    (arm(composite={"parts": [{"name": "left", "space": {"composite": {}}}]}),
     'Composite nesting depth is pinned to 1 in v0 (part "left" is itself composite)'),
    (arm(composite={"parts": [{"name": "left", "space": {"eeAbsolute": {"rotationEncoding": 1}}}]}),
     "frame_id must be non-empty (untagged geometry is rejected, never defaulted)"),
    (arm(jointPosition={}, rateHz=0), "invalid rate_hz: must be > 0 at the top level"),
    (arm(jointPosition={}, rateHz=-1), "invalid rate_hz: must be > 0 at the top level"),
    (arm(jointPosition={}, rateHz="NaN"), "invalid rate_hz: must be > 0 at the top level"),
    (arm(jointPosition={}, chunking={"replan": 4}), "invalid enum value 4 for replan"),
    (arm(jointPosition={}, chunking={"interpolation": -3}), "invalid enum value -3 for interpolation"),
    (arm(jointPosition={}, gripper={}), "missing required field: GripperSpec.kind"),
    (dict(ARM, grants=[{"hardware": True}]), "invalid enum value 0 for Verb"),
    (dict(ARM, grants=[{"verb": 1}, {"verb": 6}]), "invalid enum value 6 for Verb"),
    (dict(ARM, grants=[{"verb": 1, "sendInterfaces": [1, 0]}]), "invalid enum value 0 for SpaceKind"),
    (dict(ARM, grants=[{"verb": 2, "sendInterfaces": [8]}]), "invalid enum value 8 for SpaceKind"),
]


@pytest.mark.parametrize("robot, message", REJECTED)
def test_rejected_declarations(robot, message):
    with pytest.raises(ValueError) as e:
        validate_robot_json(compact(robot))
    assert str(e.value) == message
    # Reading alone succeeds: the rejection is the validation's.
    robot_json_roundtrip(compact(robot))


@pytest.mark.parametrize(
    "robot",
    [
        arm(composite={"parts": [{"name": "left", "space": {"jointPosition": {}, "rateHz": 0}},
                                 {"name": "right", "space": {"eeDelta": {"frameId": "ee", "rotationEncoding": 1,
                                                                          "deltaFrame": 2}, "rateHz": -1}}]}),
        arm(opaque={}, chunking={"horizonSteps": 0, "replan": 0, "interpolation": 0}),
        arm(jointVelocity={"joints": [{"name": "", "minPosition": 1, "maxPosition": -1}]}),
        dict(ARM, grants=[{"verb": "VERB_HOLD", "sendInterfaces": ["SPACE_KIND_OPAQUE"], "declaredLatencyBoundNs": -5}]),
    ],
)
def test_accepted_edge_declarations(robot):
    assert validate_robot_json(compact(robot)) is None
