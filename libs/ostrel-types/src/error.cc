#include "ostrel/types/error.h"

#include <ostream>

#include "ostrel/types/debug.h"

namespace ostrel::types {
namespace {

struct MessageWriter {
  std::string operator()(const TypesError::MissingField& e) const {
    return "missing required field: " + std::string(e.field);
  }
  std::string operator()(const TypesError::InvalidEnum& e) const {
    return "invalid enum value " + std::to_string(e.value) + " for " + std::string(e.name);
  }
  std::string operator()(const TypesError::EmptyFrameId&) const {
    return "frame_id must be non-empty (untagged geometry is rejected, never defaulted)";
  }
  std::string operator()(const TypesError::Unspecified& e) const {
    return std::string(e.field) + " must be declared, never guessed (is UNSPECIFIED)";
  }
  std::string operator()(const TypesError::DimensionMismatch& e) const {
    return "dimension mismatch: expected " + std::to_string(e.expected) + ", got " +
           std::to_string(e.got);
  }
  std::string operator()(const TypesError::NestedComposite& e) const {
    return "Composite nesting depth is pinned to 1 in v0 (part " + debug_quote(e.part) +
           " is itself composite)";
  }
  std::string operator()(const TypesError::DuplicatePart& e) const {
    return "duplicate composite part name " + debug_quote(e.part);
  }
  std::string operator()(const TypesError::UnknownPart& e) const {
    return "action references unknown part " + debug_quote(e.part);
  }
  std::string operator()(const TypesError::MissingPart& e) const {
    return "part " + debug_quote(e.part) + " missing from composite action";
  }
  std::string operator()(const TypesError::OpaqueNotExecutable&) const {
    return "opaque action spaces are monitor-only and cannot be flattened for execution";
  }
  std::string operator()(const TypesError::NoopNotExecutable&) const {
    return "NOOP markers are gate outputs, not executable actions";
  }
  std::string operator()(const TypesError::InvalidValue& e) const {
    return "invalid " + std::string(e.field) + ": " + std::string(e.reason);
  }
};

}  // namespace

std::string TypesError::message() const { return std::visit(MessageWriter{}, v_); }

std::ostream& operator<<(std::ostream& os, const TypesError& e) { return os << e.message(); }

}  // namespace ostrel::types
