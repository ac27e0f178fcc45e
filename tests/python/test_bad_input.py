"""Malformed robot declarations of every shape are ValueError or TypeError, never a crash."""

import json
import random

import pytest

from ostrel import robot_json_roundtrip, validate_robot_json

FUNCTIONS = [validate_robot_json, robot_json_roundtrip]

VALID = json.dumps(
    {
        "name": "arm",
        "actionSpace": {
            "composite": {
                "parts": [
                    {"name": "left", "space": {"jointPosition": {"joints": [{"name": "j1", "maxEffort": 1e3}]}}},
                    {"name": "right", "space": {"eeDelta": {"frameId": "ee", "rotationEncoding": 1, "deltaFrame": 2}}},
                ]
            },
            "rateHz": 100,
            "chunking": {"horizonSteps": 4},
        },
        "grants": [{"verb": "VERB_ESTOP", "declaredLatencyBoundNs": "1000"}],
        "kinematicsUrdf": "PHJvYm90Lz4=",
        "vendor": {"k": "v"},
    },
    separators=(",", ":"),
)


@pytest.mark.parametrize(
    "text",
    [
        '{"x":' + "[" * 100_000,  # deeply nested, unclosed
        '{"x":' + "[" * 200 + "]" * 200 + "}",
        '{"actionSpace":' * 5_000,
        "{" * 1_000_000,
        '{"actionSpace":{"rateHz":1e999999999}}',  # huge numbers
        '{"actionSpace":{"rateHz":' + "9" * 2_000_000 + "}}",
        '{"grants":[{"declaredLatencyBoundNs":"' + "9" * 100_000 + '"}]}',
        '{"actionSpace":{"opaque":{"dim":-' + "1" * 1000 + "}}}",
        '{"name":"\\ud800"}',  # invalid escapes
        '{"name":"\\udfff\\ud800"}',
        '{"name":"\\u12"}',
        '{"name":"\\uZZZZ"}',
        '{"name":"\\',
        '{"name":"a\x00b"}',  # NUL characters
        "\x00",
        '{"name":"x"}\x00',
        '{"name":"' + "x" * 5_000_000,  # megabytes long, unterminated
        '{"vendor":{' + ",".join(f'"k{i}":"v"' for i in range(200_000)) + ",}}",
        "\ufeff{}",
        '{"name":"\u00e9"',
    ],
    ids=lambda t: repr(t[:24]) + f"..({len(t)})",
)
@pytest.mark.parametrize("function", FUNCTIONS)
def test_malformed_text_is_a_value_error(function, text):
    with pytest.raises(ValueError, match="^json: .* at line [0-9]+ column [0-9]+$"):
        function(text)


def test_lone_surrogate_in_the_python_str_is_a_value_error():
    # Such a str has no UTF-8 form; the codec's UnicodeEncodeError is a ValueError.
    with pytest.raises(ValueError):
        validate_robot_json('{"name":"\ud800"}')


def test_long_and_odd_but_well_formed_text_is_accepted():
    name = "n\x00\u00e9\U0001f916" * 1_000_000
    robot = json.loads(VALID)
    robot["name"] = name
    robot["unknown"] = {"deep": [[[[{"a": None}]]]] * 10_000}
    out = robot_json_roundtrip(json.dumps(robot))
    assert json.loads(out)["name"] == name
    assert validate_robot_json(json.dumps(robot)) is None


@pytest.mark.parametrize("function", FUNCTIONS)
def test_every_truncation_is_a_json_error(function):
    assert validate_robot_json(VALID) is None
    for n in range(len(VALID)):
        with pytest.raises(ValueError, match="^json: "):
            function(VALID[:n])


@pytest.mark.parametrize("function", FUNCTIONS)
def test_seeded_corruptions_are_handled(function):
    rng = random.Random(8259)
    alphabet = '{}[],:"\\0123456789-+.eE ntfu\x00\x1f\u00e9\ud7ff'
    for _ in range(3_000):
        chars = list(VALID)
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(len(chars))
            action = rng.randrange(3)
            if action == 0:
                chars[at] = rng.choice(alphabet)
            elif action == 1:
                chars.insert(at, rng.choice(alphabet))
            else:
                del chars[at]
        try:
            function("".join(chars))
        except ValueError:
            pass
