// The local control plane (tests/controlplane/devplane) as seen from a C++
// test: a child process on loopback, and a client of its control socket.
//
// Every wait is bounded; failures are reported as test failures (ADD_FAILURE)
// and yield empty results, so a test fails instead of hanging.
#ifndef OSTREL_TESTING_DEVPLANE_H_
#define OSTREL_TESTING_DEVPLANE_H_

#include <google/protobuf/struct.pb.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

namespace ostrel::controlplane::test {

// Whether the test interpreter exists; tests skip without it.
bool devplane_available();

// One recorded request of the plane.
struct PlaneRecord {
  int seq = -1;
  std::string rpc;
  std::string kind;
  std::string peer;
  std::string authorization;  // empty when the call carried none
  std::string bytes;          // the binary message, for kind "message"
  std::string ended;          // for kind "close": "client" or "server"
  double t = 0;               // the plane's wall clock at receipt, in seconds since the epoch

  template <typename M>
  M as() const {
    M m;
    m.ParseFromString(bytes);
    return m;
  }
};

class DevPlane {
 public:
  // Starts `python -m devplane --exit-with-stdin <args>`; null (with a test
  // failure) when it does not come up.
  static std::unique_ptr<DevPlane> start(std::vector<std::string> args = {});
  ~DevPlane();

  int port() const { return grpc_port_; }
  std::string url(std::string_view scheme = "http") const;

  // Sends one control request, `fields` being the JSON members after "op"
  // (e.g. R"("rpc": "GateActions")"), and returns the reply. A reply with
  // "ok": false fails the test.
  google::protobuf::Struct call(std::string_view op, std::string_view fields = "");

  // A message on the newest open stream of `rpc` ("GateActions" or
  // "Heartbeat"), or raw bytes.
  void send(const google::protobuf::Message& msg, std::string_view rpc = "GateActions");
  void send_bytes(std::string_view bytes, std::string_view rpc = "GateActions");

  // Records matching rpc and kind (empty matches any) from `since` on, once
  // there are `count` of them or after `timeout_s`.
  std::vector<PlaneRecord> wait(std::string_view rpc, std::string_view kind, int count, double timeout_s = 20,
                                int since = 0);
  std::vector<PlaneRecord> records(int since = 0);

  // SIGKILL, no goodbye.
  void kill();

 private:
  DevPlane() = default;

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int control_fd_ = -1;
  int grpc_port_ = 0;
  std::string pending_;  // bytes read from the control socket past the last line
};

// The records a plane started with --record-file PATH wrote there, also
// after it was killed.
std::vector<PlaneRecord> read_record_file(const std::string& path);

std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);

}  // namespace ostrel::controlplane::test

#endif  // OSTREL_TESTING_DEVPLANE_H_
