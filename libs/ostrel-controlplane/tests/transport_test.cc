// Error texts, endpoint URLs and bearer values: the parts of the transport
// that need no server.
#include <gtest/gtest.h>

#include <string>

#include "ostrel/controlplane/grpc.h"
#include "ostrel/controlplane/transport.h"

namespace ostrel::controlplane {
namespace {

TEST(PlaneErrorTest, Texts) {
  struct Case {
    PlaneError error;
    const char* text;
  };
  const Case cases[] = {
      {PlaneError::invalid_bearer_token("bad byte"), "invalid bearer token: bad byte"},
      {PlaneError::invalid_endpoint("ftp://a\"b", "unsupported scheme"),
       "invalid endpoint \"ftp://a\\\"b\": unsupported scheme"},
      {PlaneError::tls_config("no roots"), "tls config: no roots"},
      {PlaneError::connect("refused"), "connect: refused"},
      {PlaneError::gate_actions_open("UNAUTHENTICATED: nope"), "GateActions open: UNAUTHENTICATED: nope"},
      {PlaneError::heartbeat_open("UNIMPLEMENTED"), "Heartbeat open: UNIMPLEMENTED"},
      {PlaneError::setup_timed_out(kSetupLimitNs), "connection setup timed out after 5s"},
      {PlaneError::worker_exited(), "grpc worker exited before signalling readiness"},
      {PlaneError::connection_lost(), "connection lost"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(PlaneErrorTest, DurationDebugForm) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  const Case cases[] = {{5'000'000'000, "5s"}, {1'500'000'000, "1.5s"}, {1'000'000, "0.001s"},
                        {0, "0s"},             {-2'000'000'000, "-2s"}, {1, "0.000000001s"}};
  for (const Case& c : cases) EXPECT_EQ(debug_duration(c.ns), c.text) << c.ns;
}

TEST(BuildEndpointTest, AcceptedUrls) {
  struct Case {
    const char* url;
    const char* target;
    bool tls;
  };
  const Case cases[] = {
      {"http://127.0.0.1:50051", "127.0.0.1:50051", false},
      {"http://127.0.0.1:50051/", "127.0.0.1:50051", false},
      {"https://plane.example.com", "plane.example.com:443", true},
      {"http://plane.example.com", "plane.example.com:80", false},
      {"HTTPS://Plane.Example.com:8443", "Plane.Example.com:8443", true},
      {"http://[::1]:7000", "[::1]:7000", false},
      {"https://[::1]", "[::1]:443", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto endpoint = build_endpoint(c.url);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message();
    EXPECT_EQ(endpoint->target, c.target);
    EXPECT_EQ(endpoint->tls, c.tls);
  }
}

TEST(BuildEndpointTest, RejectedUrls) {
  struct Case {
    const char* url;
    const char* cause;
  };
  const Case cases[] = {
      {"127.0.0.1:50051", "missing scheme"},
      {"localhost:50051", "missing scheme"},
      {"dns:///host:1", "unsupported scheme dns"},
      {"grpc://host:1", "unsupported scheme grpc"},
      {"http://", "missing host"},
      {"http://:80", "missing host"},
      {"http://[]:80", "missing host"},
      {"http://host:0", "invalid port"},
      {"http://host:65536", "invalid port"},
      {"http://host:", "invalid port"},
      {"http://host:8o", "invalid port"},
      {"http://host:80:81", "invalid port"},
      {"http://::1:80", "missing host"},
      {"http://[::1", "unterminated IPv6 address"},
      {"http://[::g]:1", "invalid IPv6 address"},
      {"http://[::1]x", "invalid port"},
      {"http://user@host:1", "user information is not supported"},
      {"http://host:1/prefix", "a path, query or fragment is not supported"},
      {"http://host:1?q", "a path, query or fragment is not supported"},
      {"http://ho st:1", "invalid character in host"},
      {"http://host\n:1", "invalid character in host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto endpoint = build_endpoint(c.url);
    ASSERT_FALSE(endpoint.has_value());
    const auto* invalid = endpoint.error().get_if<PlaneError::InvalidEndpoint>();
    ASSERT_NE(invalid, nullptr) << endpoint.error();
    EXPECT_EQ(invalid->url, c.url);
    EXPECT_EQ(invalid->cause, std::string(c.cause) + "; expected http://host[:port] or https://host[:port]");
  }
}

TEST(BearerValueTest, TokensBecomeHeaderValuesOrAreRefused) {
  EXPECT_EQ(bearer_value(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(bearer_value("abc.DEF-123_~").value(), "Bearer abc.DEF-123_~");
  EXPECT_EQ(bearer_value("with space\tand tab").value(), "Bearer with space\tand tab");
  EXPECT_EQ(bearer_value("").value(), "Bearer ");

  struct Case {
    std::string token;
    const char* text;
  };
  const Case cases[] = {
      {"secret\n", "invalid bearer token: byte 0x0a at position 6 of the token is not allowed in a header value"},
      {"a\rb", "invalid bearer token: byte 0x0d at position 1 of the token is not allowed in a header value"},
      {std::string("x\0y", 3), "invalid bearer token: byte 0x00 at position 1 of the token is not allowed in a header value"},
      {"caf\xc3\xa9", "invalid bearer token: byte 0xc3 at position 3 of the token is not allowed in a header value"},
      {"del\x7f", "invalid bearer token: byte 0x7f at position 3 of the token is not allowed in a header value"},
  };
  for (const Case& c : cases) {
    auto value = bearer_value(c.token);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().message(), c.text);
    // The token itself never appears in the text.
    EXPECT_EQ(value.error().message().find(c.token), std::string::npos);
  }
}

}  // namespace
}  // namespace ostrel::controlplane
