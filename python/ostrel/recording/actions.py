"""Recorded actions: the numbers an `Action` commands, by dimension name,
the names the robot's declaration gives those dimensions, and the
provenance an `ActionChunk` was written with."""

from __future__ import annotations

import re
from typing import Any

from ostrel.recording.sidecar import Provenance, strip_prefix


def _numbers(message: Any, prefix: str, out: dict[str, float]) -> None:
    """Every floating-point field of `message`, depth first, by dotted name;
    repeated numbers get an index."""
    from google.protobuf.descriptor import FieldDescriptor as F

    for field in message.DESCRIPTOR.fields:
        name = f"{prefix}.{field.name}" if prefix else field.name
        value = getattr(message, field.name)
        # `label` is gone from newer protobuf releases; `is_repeated` replaced it.
        repeated = field.is_repeated if hasattr(field, "is_repeated") else field.label == F.LABEL_REPEATED
        if field.type == F.TYPE_MESSAGE:
            if repeated or not message.HasField(field.name):
                continue
            _numbers(value, name, out)
        elif field.type in (F.TYPE_DOUBLE, F.TYPE_FLOAT):
            if repeated:
                out.update((f"{prefix}[{i}]", v) for i, v in enumerate(value))
            else:
                out[name] = value


def action_values(action: Any, prefix: str = "") -> dict[str, float]:
    """An `Action`'s numbers by dimension name, e.g. "joint_position[0]",
    "ee_delta.linear.x", "left/joint_position[2]", "gripper"; a noop or
    opaque action has none."""
    out: dict[str, float] = {}
    if action.part:
        prefix = f"{prefix}{action.part}/"
    arm = action.WhichOneof("target")
    if arm == "composite":
        for part in action.composite.parts:
            out.update(action_values(part.action, f"{prefix}{part.name}/"))
    elif arm not in (None, "noop", "opaque"):
        _numbers(getattr(action, arm), prefix + arm, out)
    if action.HasField("gripper"):
        out[prefix + "gripper"] = action.gripper.position
    return out


_INDEXED = re.compile(r"(joint_position|joint_velocity)\[(\d+)\]")


def _space_of(robot: dict[str, Any], part: str) -> dict[str, Any] | None:
    space = robot.get("actionSpace")
    if not isinstance(space, dict) or not part:
        return space if isinstance(space, dict) else None
    for declared in space.get("composite", {}).get("parts", []):
        if isinstance(declared, dict) and declared.get("name") == part and isinstance(declared.get("space"), dict):
            found: dict[str, Any] = declared["space"]
            return found
    return None


def dimension_labels(dimensions: list[str], robot: dict[str, Any] | None) -> dict[str, str]:
    """Declared names for the dimensions of `action_values` that have one: a joint target's
    index becomes the joint's declared name, under its part's name on a composite robot
    ("joint_position[0]" -> "j1", "left/joint_position[2]" -> "left/j3")."""
    labels: dict[str, str] = {}
    if robot is None:
        return labels
    for dimension in dimensions:
        part, _, target = dimension.rpartition("/")
        match = _INDEXED.fullmatch(target)
        space = _space_of(robot, part) if match else None
        if match is None or space is None:
            continue
        arm = "jointPosition" if match.group(1) == "joint_position" else "jointVelocity"
        joints = space.get(arm, {}).get("joints", [])
        index = int(match.group(2))
        name = joints[index].get("name") if index < len(joints) and isinstance(joints[index], dict) else None
        if isinstance(name, str) and name:
            labels[dimension] = f"{part}/{name}" if part else name
    return labels


def chunk_provenance(tag: Any, cache: dict[bytes, Provenance]) -> Provenance:
    """The `Provenance` of an `ActionChunk`'s tag, converted once per distinct tag."""
    key = tag.SerializeToString(deterministic=True)
    found = cache.get(key)
    if found is None:
        kind = tag.DESCRIPTOR.fields_by_name["kind"].enum_type.values_by_number.get(tag.kind)
        found = Provenance(
            kind=strip_prefix(kind.name if kind else str(tag.kind), "PROVENANCE_KIND_"),
            custom_name=tag.custom_name,
            actor=tag.actor.id,
            bypass_approval=tag.bypass_approval,
        )
        cache[key] = found
    return found
