"""Declare a robot and see what ostrel understood of it.

A two-arm cell: a 7-joint arm with a parallel gripper on the left, an
end-effector-delta arm with a suction cup on the right, an e-stop wired to a
hardware chain with a declared latency bound. The declaration goes through
validate_robot_json (the checks a session applies) and robot_json_roundtrip
(what was actually read), then a misspelled key and a rejected declaration
show what each check catches.
"""

import json
from typing import Any

import ostrel

ROBOT: dict[str, Any] = {
    "name": "bimanual-cell",
    "robotId": "cell-7/robot-1",
    "cellId": "cell-7",
    "actionSpace": {
        "composite": {
            "parts": [
                {
                    "name": "left",
                    "space": {
                        "jointPosition": {
                            "joints": [
                                {"name": f"left_j{i}", "minPosition": -2.9, "maxPosition": 2.9, "maxVelocity": 2.0}
                                for i in range(1, 8)
                            ]
                        },
                        "gripper": {"parallel": {"openValue": 0.08, "closedValue": 0.0, "actionDim": -1}},
                    },
                },
                {
                    "name": "right",
                    "space": {
                        "eeDelta": {
                            "frameId": "right_tool0",
                            "rotationEncoding": "ROTATION_ENCODING_AXIS_ANGLE",
                            "deltaFrame": "DELTA_FRAME_BASE",
                            "maxLinearStepM": 0.01,
                            "maxAngularStepRad": 0.05,
                        },
                        "gripper": {"suction": {}},
                    },
                },
            ]
        },
        "rateHz": 50,
        "chunking": {"horizonSteps": 16, "replan": "REPLAN_POLICY_IMMEDIATE", "interpolation": "INTERPOLATION_LINEAR"},
    },
    "grants": [
        {"verb": "VERB_SEND", "sendInterfaces": ["SPACE_KIND_COMPOSITE"]},
        {"verb": "VERB_HOLD"},
        {"verb": "VERB_RESUME"},
        {"verb": "VERB_ESTOP", "hardware": True, "declaredLatencyBoundNs": "15000000"},
    ],
    "cameras": [{"name": "overhead", "width": 640, "height": 480, "fps": 30, "encoding": "CAMERA_ENCODING_RGB8"}],
}

FIXED_WIDTHS = {"eeDelta": 6, "eeAbsolute": 7, "baseTwist": 6}


def short(enum_name: str | None, prefix: str) -> str:
    return enum_name.removeprefix(prefix).lower() if enum_name else "unspecified"


def describe_space(space: dict[str, Any], indent: str = "  ") -> int | None:
    """Print one action space as the round trip returned it; return its width or None."""
    kind = next(k for k in ("jointPosition", "jointVelocity", "eeDelta", "eeAbsolute", "baseTwist", "composite",
                            "opaque") if k in space)
    body = space[kind]
    if kind == "composite":
        widths: list[int | None] = []
        print(f"{indent}composite of {len(body['parts'])} parts, in wire order:")
        for part in body["parts"]:
            print(f"{indent}  part {part['name']!r}:")
            widths.append(describe_space(part["space"], indent + "    "))
        known = [w for w in widths if w is not None]
        width: int | None = sum(known) if len(known) == len(widths) else None
    elif kind in ("jointPosition", "jointVelocity"):
        joints = body.get("joints", [])
        width = len(joints)
        names = ", ".join(j.get("name", "") for j in joints)
        print(f"{indent}{kind} over {width} joints: {names}")
    elif kind == "opaque":
        width = int(body["dim"]) if "dim" in body else None
        print(f"{indent}opaque ({body.get('formatHint', 'no format hint')}), monitor-only")
    else:
        width = FIXED_WIDTHS[kind]
        rotation = short(body.get("rotationEncoding"), "ROTATION_ENCODING_")
        extra = f", rotation {rotation}" if kind != "baseTwist" else ""
        if "deltaFrame" in body:
            extra += f", delta in the {short(body['deltaFrame'], 'DELTA_FRAME_')} frame"
        print(f"{indent}{kind} in frame {body.get('frameId', '')!r}{extra}")
    gripper = space.get("gripper")
    if gripper is not None:
        kind_name, params = next(iter(gripper.items()))
        detail = ", ".join(f"{k}={v}" for k, v in params.items())
        print(f"{indent}gripper: {kind_name}" + (f" ({detail})" if detail else "") + " (beside the vector)")
    print(f"{indent}width: {width if width is not None else 'unknown'}")
    return width


def main() -> None:
    text = json.dumps(ROBOT, indent=2)
    print(f"ostrel {ostrel.__version__}, features: {', '.join(sorted(ostrel.FEATURES)) or 'none'}")
    print()
    ostrel.validate_robot_json(text)
    print(f"Declaration of {ROBOT['name']!r} is valid.")

    understood = json.loads(ostrel.robot_json_roundtrip(text))
    print("What was understood:")
    print(f"  robot {understood.get('robotId', '')!r} in cell {understood.get('cellId', '')!r}")
    space = understood["actionSpace"]
    describe_space(space, "  ")
    chunking = space.get("chunking", {})
    print(
        f"  control at {space['rateHz']} Hz, chunks of {chunking.get('horizonSteps', 1)} steps, "
        f"replan {short(chunking.get('replan'), 'REPLAN_POLICY_')}, "
        f"interpolation {short(chunking.get('interpolation'), 'INTERPOLATION_')}"
    )
    print("  grants:")
    for grant in understood.get("grants", []):
        line = f"    {short(grant.get('verb'), 'VERB_')}"
        if grant.get("sendInterfaces"):
            line += " in " + ", ".join(short(k, "SPACE_KIND_") for k in grant["sendInterfaces"])
        if grant.get("hardware"):
            line += ", hardware chain"
        if "declaredLatencyBoundNs" in grant:
            line += f", latency bound {int(grant['declaredLatencyBoundNs']) / 1e6:g} ms"
        print(line)
    for camera in understood.get("cameras", []):
        print(f"  camera {camera['name']!r}: {camera['width']}x{camera['height']} at {camera['fps']} fps")

    print()
    typo = json.loads(text)
    typo["grants"][3]["declaredLatencyBoundNS"] = typo["grants"][3].pop("declaredLatencyBoundNs")
    typo_text = json.dumps(typo)
    ostrel.validate_robot_json(typo_text)
    estop = json.loads(ostrel.robot_json_roundtrip(typo_text))["grants"][3]
    print("A misspelled key still validates (unknown names are skipped), but the round trip shows it vanished:")
    print(f"  declaredLatencyBoundNS -> the e-stop grant reads back as {json.dumps(estop)}")

    print()
    rejected = json.loads(text)
    rejected["actionSpace"]["composite"]["parts"][1]["name"] = "left"
    try:
        ostrel.validate_robot_json(json.dumps(rejected))
    except ValueError as e:
        print(f"Naming both parts 'left' is rejected: {e}")
    assert text.endswith("]\n}")
    try:
        ostrel.validate_robot_json(text[:-2] + ",\n}")  # a trailing comma
    except ValueError as e:
        print(f"So is a trailing comma: {e}")


if __name__ == "__main__":
    main()
