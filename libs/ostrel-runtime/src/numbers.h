// Rates and numbers as the runtime's parts share them.
#ifndef OSTREL_RUNTIME_SRC_NUMBERS_H_
#define OSTREL_RUNTIME_SRC_NUMBERS_H_

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

namespace ostrel::runtime::detail {

// 1e9 / rate in nanoseconds, truncated; 0 for no rate. A quotient beyond the
// 64-bit range (a tiny rate) saturates rather than wrapping into a negative
// interval that would admit everything.
inline std::int64_t interval_for(double rate) {
  if (!(rate > 0)) return 0;
  const double ns = 1e9 / rate;
  if (!(ns < 9.2233720368547758e18)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ns);
}

// Shortest text that reads back as the same double: "0", "-2.5", "inf".
inline std::string plain_number(double value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

}  // namespace ostrel::runtime::detail

#endif  // OSTREL_RUNTIME_SRC_NUMBERS_H_
