// Reading the gRPC transport's configuration: the endpoint URL and the bearer
// token. Pure functions with no gRPC in them, so a caller may check a
// configuration before any connection is made.
//
// Thread safety: free functions over their arguments; call from any thread.
#ifndef OSTREL_CONTROLPLANE_ENDPOINT_H_
#define OSTREL_CONTROLPLANE_ENDPOINT_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/controlplane/transport.h"

namespace ostrel::controlplane {

// Where to connect, as build_endpoint read it from the URL.
struct Endpoint {
  std::string target;  // gRPC target, "host:port" (IPv6 hosts in brackets)
  bool tls = false;
};

// The URL forms build_endpoint accepts, as its refusals name them.
inline constexpr std::string_view kEndpointForms = "http://host[:port] or https://host[:port]";

// Reads an endpoint URL: scheme "http" or "https" (any letter case), a host
// (name, IPv4 address or bracketed IPv6 address), an optional port (default
// 80 or 443) and at most a trailing "/". Anything else is
// "invalid endpoint {:?}: {}", the cause saying what is wrong and ending
// "; expected " followed by kEndpointForms. Pure: a caller may check a URL
// up front with it.
std::expected<Endpoint, PlaneError> build_endpoint(std::string_view url);

// The authorization metadata value for `token` ("Bearer " + token), or none
// without a token. Only visible ASCII (0x20 to 0x7E) and horizontal tab are
// allowed; otherwise "invalid bearer token: {}" (the cause names the
// offending byte's position, never the token).
std::expected<std::optional<std::string>, PlaneError> bearer_value(const std::optional<std::string>& token);

}  // namespace ostrel::controlplane

#endif  // OSTREL_CONTROLPLANE_ENDPOINT_H_
