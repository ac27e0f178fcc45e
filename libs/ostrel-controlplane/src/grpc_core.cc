/*
 * Holds the worker's abort path and the formatter for failed call statuses.
 */
#include "grpc_core.h"

#include <cstdio>
#include <cstdlib>

namespace ostrel::controlplane::detail {

[[noreturn]] void die(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

std::string describe(const grpc::Status& status) {
  static constexpr const char* kNames[] = {
      "OK",          "CANCELLED",         "UNKNOWN",        "INVALID_ARGUMENT", "DEADLINE_EXCEEDED",
      "NOT_FOUND",   "ALREADY_EXISTS",    "PERMISSION_DENIED", "RESOURCE_EXHAUSTED",
      "FAILED_PRECONDITION", "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",    "INTERNAL",
      "UNAVAILABLE", "DATA_LOSS",         "UNAUTHENTICATED"};
  const int code = status.error_code();
  // kNames is indexed by gRPC's numeric code, 0 to 16: code 14 with message "down" gives
  // "UNAVAILABLE: down", and an unknown code 20 gives "code 20".
  std::string out = code >= 0 && code < 17 ? kNames[code] : "code " + std::to_string(code);
  if (!status.error_message().empty()) out += ": " + status.error_message();
  return out;
}

}  // namespace ostrel::controlplane::detail
