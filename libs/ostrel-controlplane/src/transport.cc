/*
 * Formats durations and control-plane errors as readable text. debug_duration writes signed
 * nanoseconds as seconds with a trimmed fraction. MessageWriter is visited over the error's
 * variant and gives each error kind its own prefix followed by its cause. message() and operator<<
 * both go through that visit, so the streamed form always equals message().
 */
#include "ostrel/controlplane/transport.h"

#include <ostream>
#include <string>

#include "ostrel/types/debug.h"

namespace ostrel::controlplane {

// Worked examples: -1'500'000'000 gives "-1.5s", 2'000'000'000 gives "2s" because a zero fraction
// adds no point, and 5 gives "0.000000005s".
std::string debug_duration(std::int64_t ns) {
  std::string out;
  if (ns < 0) {
    out += '-';
  }
  // Magnitude without overflow for INT64_MIN.
  const std::uint64_t mag = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  out += std::to_string(mag / 1'000'000'000);
  std::uint64_t frac = mag % 1'000'000'000;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Left-padding to nine digits keeps the fraction's place value, so 5 becomes "000000005"
    // before trimming. The trim below cannot empty the string, because frac is nonzero.
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 's';
  return out;
}

namespace {

struct MessageWriter {
  std::string operator()(const PlaneError::InvalidBearerToken& e) const { return "invalid bearer token: " + e.cause; }
  std::string operator()(const PlaneError::InvalidEndpoint& e) const {
    std::string out = "invalid endpoint ";
    types::append_debug_quote(out, e.url);
    out += ": ";
    out += e.cause;
    return out;
  }
  std::string operator()(const PlaneError::TlsConfig& e) const { return "tls config: " + e.cause; }
  std::string operator()(const PlaneError::Connect& e) const { return "connect: " + e.cause; }
  std::string operator()(const PlaneError::GateActionsOpen& e) const { return "GateActions open: " + e.cause; }
  std::string operator()(const PlaneError::HeartbeatOpen& e) const { return "Heartbeat open: " + e.cause; }
  std::string operator()(const PlaneError::SetupTimedOut& e) const {
    // The limit goes through debug_duration, so a limit of 10'000'000'000 ns reads "after 10s".
    return "connection setup timed out after " + debug_duration(e.limit_ns);
  }
  std::string operator()(const PlaneError::WorkerExited&) const {
    return "grpc worker exited before signalling readiness";
  }
  std::string operator()(const PlaneError::ConnectionLost&) const { return "connection lost"; }
};

}  // namespace

std::string PlaneError::message() const { return std::visit(MessageWriter{}, v_); }

std::ostream& operator<<(std::ostream& os, const PlaneError& e) { return os << e.message(); }

}  // namespace ostrel::controlplane
