// Conversions between Python values and the core's types that more than one
// entry point shares, and the mapping of the core's errors to exceptions.
//
// Call with the interpreter lock held. Functions returning an empty optional
// or a null reference have set a Python exception.
#ifndef OSTREL_PYTHON_MODULE_CONVERT_H_
#define OSTREL_PYTHON_MODULE_CONVERT_H_

#include <optional>
#include <string_view>

#include "ostrel/types/error.h"
#include "ostrel/types/json.h"
#include "ostrel/v0/descriptors.pb.h"
#include "py.h"

namespace ostrel::py {

// Declaration and mapping errors are the caller's: ValueError with the
// error's own text.
std::nullptr_t raise_error(const types::MappingError& e);
std::nullptr_t raise_error(const types::TypesError& e);

// Reads a robot declaration in the canonical proto3 JSON mapping of
// ostrel.v0.RobotDescription (strict JSON, unknown names skipped). Shared by
// validate_robot_json, robot_json_roundtrip and create_session. On failure
// raises ValueError ("json: ...", "proto transcode: ..." or the missing
// descriptor's text).
std::optional<v0::RobotDescription> parse_robot_json(std::string_view text);

}  // namespace ostrel::py

#endif  // OSTREL_PYTHON_MODULE_CONVERT_H_
