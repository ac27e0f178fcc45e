/*
 * Checks a control-plane URL and turns it into an Endpoint of "host:port" plus an https flag. It
 * also turns an optional bearer token into a header value. Both report rejections as PlaneError,
 * and build_endpoint appends kEndpointForms to every cause.
 */
#include "ostrel/controlplane/endpoint.h"

#include <cstdio>
#include <utility>

namespace ostrel::controlplane {

namespace {

// Lowers ASCII letters only; every other byte passes unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::expected<Endpoint, PlaneError> build_endpoint(std::string_view url) {
  auto invalid = [&](std::string cause) {
    cause += "; expected ";
    cause += kEndpointForms;
    return std::unexpected(PlaneError::invalid_endpoint(std::string(url), std::move(cause)));
  };
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return invalid("missing scheme");
  const std::string scheme = lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return invalid("unsupported scheme " + std::string(url.substr(0, sep)));
  std::string_view rest = url.substr(sep + 3);
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos && rest.substr(end) != "/") {
    return invalid("a path, query or fragment is not supported");
  }
  if (authority.find('@') != std::string_view::npos) return invalid("user information is not supported");

  std::string_view host;
  std::string_view after_host;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unterminated IPv6 address");
    host = authority.substr(0, close + 1);
    after_host = authority.substr(close + 1);
    for (char c : host.substr(1, host.size() - 2)) {
      const bool hex = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return invalid("invalid IPv6 address");
    }
    // A size of 2 is "[]", an empty address.
    if (host.size() == 2) return invalid("missing host");
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    // Keeps the colon, which the port check below expects; a second colon stays among the port
    // digits and fails there, so "h:1:2" is rejected.
    after_host = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (host.empty()) return invalid("missing host");
    for (char c : host) {
      if (!is_alnum(c) && c != '-' && c != '.' && c != '_') return invalid("invalid character in host");
    }
  }

  std::string port = scheme == "https" ? "443" : "80";
  if (!after_host.empty()) {
    const std::string_view digits = after_host.substr(1);
    // At most five digits keeps value far from overflow before the range check: "65536" and "0"
    // fail, while "0080" passes and is rewritten as "80".
    if (after_host.front() != ':' || digits.empty() || digits.size() > 5) return invalid("invalid port");
    unsigned value = 0;
    for (char c : digits) {
      if (!is_digit(c)) return invalid("invalid port");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return invalid("invalid port");
    port = std::to_string(value);
  }
  return Endpoint{std::string(host) + ":" + port, scheme == "https"};
}

std::expected<std::optional<std::string>, PlaneError> bearer_value(const std::optional<std::string>& token) {
  // A missing token is not an error; the result then holds no header value.
  if (!token) return std::optional<std::string>();
  for (std::size_t i = 0; i < token->size(); ++i) {
    const auto c = static_cast<unsigned char>((*token)[i]);
    // Only printable ASCII and tab pass; any other byte, including non-ASCII, is reported by its
    // value and index.
    if ((c >= 0x20 && c <= 0x7e) || c == '\t') continue;
    char cause[96];
    std::snprintf(cause, sizeof cause, "byte 0x%02x at position %zu of the token is not allowed in a header value",
                  c, i);
    return std::unexpected(PlaneError::invalid_bearer_token(cause));
  }
  return std::optional<std::string>("Bearer " + *token);
}

}  // namespace ostrel::controlplane
