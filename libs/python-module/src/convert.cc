/*
 * Turns the Python layer's string options and robot JSON into the core's types, and raises the
 * core's errors as Python exceptions. Every parser that rejects its input sets a ValueError before
 * returning an empty optional or false, so callers only need to check the result and return null.
 */
#include "convert.h"

#include <string>

#include "ostrel/types/debug.h"
#include "verbs.h"

namespace ostrel::py {

namespace {

// Only the bytes A to Z change, so any non-ASCII UTF-8 bytes pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::nullptr_t raise_error(const types::MappingError& e) { return raise_value_error(e.message()); }

std::nullptr_t raise_error(const types::TypesError& e) { return raise_value_error(e.message()); }

std::nullptr_t raise_error(const runtime::RuntimeError& e) {
  // Four runtime error kinds count as the caller's mistake and become ValueError: a missing robot,
  // an invalid declaration, an invalid record rate and an invalid record quality. Any other
  // runtime error becomes RuntimeError.
  const bool value = e.is<runtime::RuntimeError::MissingRobot>() ||
                     e.is<runtime::RuntimeError::InvalidDeclaration>() ||
                     e.is<runtime::RuntimeError::InvalidRecordRate>() ||
                     e.is<runtime::RuntimeError::InvalidRecordQuality>();
  return raise(value ? PyExc_ValueError : PyExc_RuntimeError, e.message());
}

std::optional<v0::RobotDescription> parse_robot_json(std::string_view text) {
  auto robot = types::message_from_json<v0::RobotDescription>(text);
  if (!robot) {
    raise_error(robot.error());
    return std::nullopt;
  }
  return std::move(*robot);
}

std::optional<fsm::HandoffPolicy> parse_handoff(std::string_view kind, std::int64_t param) {
  if (kind == "immediate") return fsm::HandoffPolicy{fsm::HandoffKind::Immediate, param};
  if (kind == "chunk_boundary") return fsm::HandoffPolicy{fsm::HandoffKind::ChunkBoundary, param};
  // hold_first ignores param and always stores 0.
  if (kind == "hold_first") return fsm::HandoffPolicy{fsm::HandoffKind::HoldFirst, 0};
  raise_value_error("unknown handoff kind " + types::debug_quote(kind));
  return std::nullopt;
}

std::optional<v0::LeaseEnforcement> parse_lease_enforcement(std::string_view text) {
  const std::string lower = ascii_lower(text);
  // The match is made on the lowered text, so "Enforced" is accepted, and the error message quotes
  // the lowered text.
  if (lower == "advisory") return v0::LEASE_ENFORCEMENT_ADVISORY;
  if (lower == "enforced") return v0::LEASE_ENFORCEMENT_ENFORCED;
  raise_value_error("lease_enforcement=" + types::debug_quote(lower) + ": expected \"advisory\" or \"enforced\"");
  return std::nullopt;
}

std::optional<bool> parse_optimistic_verification(std::string_view text) {
  // Unlike the lease and outcome options, this one is case-sensitive: "Blocking" is rejected.
  if (text == "blocking") return false;
  if (text == "optimistic") return true;
  raise_value_error("reset_verification=" + types::debug_quote(text) +
                    ": expected \"blocking\" or \"optimistic\"");
  return std::nullopt;
}

std::optional<fsm::TerminalOutcome> parse_outcome(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "success") return fsm::TerminalOutcome::Success;
  if (lower == "failure") return fsm::TerminalOutcome::Failure;
  if (lower == "abort") return fsm::TerminalOutcome::Abort;
  raise_value_error("outcome=" + types::debug_quote(lower) + ": expected \"success\", \"failure\" or \"abort\"");
  return std::nullopt;
}

bool parse_reset(const ResetArgs& a, std::optional<runtime::ResetSpec>& out) {
  // Clearing out first means any false return, or a "none" kind, leaves out empty.
  out.reset();
  // The phase is copied into a std::string so the error messages can be built with +, for example
  // "pre_reset_kind=\"hook\" requires pre_reset_hook to be set".
  const std::string phase(a.phase);
  if (a.kind == "none") return true;
  if (a.kind == "hook") {
    if (a.hook == nullptr) {
      raise_value_error(phase + "_kind=\"hook\" requires " + phase + "_hook to be set");
      return false;
    }
    out = runtime::LocalReset{make_reset_hook(a.hook)};
    return true;
  }
  if (a.kind == "teleop" || a.kind == "agent") {
    // A missing prompt becomes an empty string. Any kind other than "teleop" that reaches this
    // line is "agent", so it gets the Agent actor.
    out = runtime::RemoteReset{std::string(a.prompt.value_or("")), a.timeout_ns,
                               a.kind == "teleop" ? fsm::ActorKind::Teleoperator : fsm::ActorKind::Agent};
    return true;
  }
  raise_value_error(phase + "_kind=" + types::debug_quote(a.kind) +
                    ": expected \"none\", \"hook\", \"teleop\", or \"agent\"");
  return false;
}

}  // namespace ostrel::py
