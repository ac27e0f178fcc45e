#include "ostrel/sidecar/error.h"

#include <cerrno>
#include <ostream>

#include "ostrel/types/debug.h"

namespace ostrel::sidecar {

namespace {

struct Render {
  std::string operator()(const SidecarError::Json& e) const { return "json: " + e.detail; }
  std::string operator()(const SidecarError::DescriptorNotFound& e) const {
    return "message type " + types::debug_quote(e.name) +
           " not found in the embedded descriptor set";
  }
  std::string operator()(const SidecarError::Transcode& e) const {
    return "proto transcode: " + e.detail;
  }
  std::string operator()(const SidecarError::Io& e) const { return "io: " + e.code.message(); }
  std::string operator()(const SidecarError::Mcap& e) const { return "mcap: " + e.detail; }
  std::string operator()(const SidecarError::InvalidRecord& e) const {
    return "invalid sidecar record: " + e.detail;
  }
  std::string operator()(const SidecarError::UnresolvedRef& e) const {
    return "archive ref " + types::debug_quote(e.ref_id) + " cannot be resolved: " + e.reason;
  }
};

}  // namespace

SidecarError SidecarError::from_errno() {
  return Io{std::error_code(errno, std::system_category())};
}

std::string SidecarError::message() const { return std::visit(Render{}, v_); }

std::ostream& operator<<(std::ostream& os, const SidecarError& e) { return os << e.message(); }

}  // namespace ostrel::sidecar
