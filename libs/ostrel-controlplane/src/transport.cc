#include "ostrel/controlplane/transport.h"

#include <string>

#include "ostrel/types/debug.h"

namespace ostrel::controlplane {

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
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 's';
  return out;
}

std::string PlaneError::message() const {
  switch (kind_) {
    case Kind::InvalidBearerToken:
      return "invalid bearer token: " + cause_;
    case Kind::InvalidEndpoint: {
      std::string out = "invalid endpoint ";
      types::append_debug_quote(out, url_);
      out += ": ";
      out += cause_;
      return out;
    }
    case Kind::TlsConfig:
      return "tls config: " + cause_;
    case Kind::Connect:
      return "connect: " + cause_;
    case Kind::GateActionsOpen:
      return "GateActions open: " + cause_;
    case Kind::HeartbeatOpen:
      return "Heartbeat open: " + cause_;
    case Kind::SetupTimedOut:
      return "connection setup timed out after " + debug_duration(limit_ns_);
    case Kind::WorkerExited:
      return "grpc worker exited before signalling readiness";
    case Kind::ConnectionLost:
      return "connection lost";
  }
  return {};
}

}  // namespace ostrel::controlplane
