// Conversions between Python values and the core's types that more than one
// entry point shares, and the mapping of the core's errors to exceptions.
//
// Call with the interpreter lock held. Functions returning an empty optional,
// false or a null reference have set a Python exception.
#ifndef OSTREL_PYTHON_MODULE_CONVERT_H_
#define OSTREL_PYTHON_MODULE_CONVERT_H_

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "ostrel/fsm/config.h"
#include "ostrel/fsm/enums.h"
#include "ostrel/runtime/error.h"
#include "ostrel/runtime/reset.h"
#include "ostrel/types/error.h"
#include "ostrel/types/json.h"
#include "ostrel/v0/descriptors.pb.h"
#include "py.h"

namespace ostrel::py {

// Declaration and mapping errors are the caller's: ValueError with the
// error's own text.
std::nullptr_t raise_error(const types::MappingError& e);
std::nullptr_t raise_error(const types::TypesError& e);
// The runtime's errors: ValueError for the two declaration errors (no robot,
// an invalid declaration), RuntimeError for every other; the error's text.
std::nullptr_t raise_error(const runtime::RuntimeError& e);

// Reads a robot declaration in the canonical proto3 JSON mapping of
// ostrel.v0.RobotDescription (strict JSON, unknown names skipped). Shared by
// validate_robot_json, robot_json_roundtrip and create_session. On failure
// raises ValueError ("json: ...", "proto transcode: ..." or the missing
// descriptor's text).
std::optional<v0::RobotDescription> parse_robot_json(std::string_view text);

// The string options. Each raises ValueError naming the offending text,
// quoted, when it is not one of the accepted spellings.
//
// "immediate" (blend_ns = param), "chunk_boundary" (max_wait_ns = param) or
// "hold_first"; case-sensitive.
std::optional<fsm::HandoffPolicy> parse_handoff(std::string_view kind, std::int64_t param);
// "advisory" or "enforced", ASCII case-insensitive.
std::optional<v0::LeaseEnforcement> parse_lease_enforcement(std::string_view text);
// "blocking" (false) or "optimistic" (true).
std::optional<bool> parse_optimistic_verification(std::string_view text);
// "success", "failure" or "abort", ASCII case-insensitive.
std::optional<fsm::TerminalOutcome> parse_outcome(std::string_view text);

// The default timeout of a remote reset window: 10 minutes.
inline constexpr std::int64_t kDefaultResetTimeoutNs = 600'000'000'000;

// One reset phase as the Python layer declares it. `phase` is "pre_reset" or
// "post_reset"; `hook` is null when none was given (None counts as none).
struct ResetArgs {
  std::string_view phase;
  std::string_view kind;
  PyObject* hook = nullptr;
  std::optional<std::string_view> prompt;
  std::int64_t timeout_ns = 0;
};
// "none" (no reset), "hook" (the hook, which must be given), "teleop" or
// "agent" (a remote window with the prompt and timeout). False with
// ValueError set for anything else.
bool parse_reset(const ResetArgs& args, std::optional<runtime::ResetSpec>& out);

}  // namespace ostrel::py

#endif  // OSTREL_PYTHON_MODULE_CONVERT_H_
