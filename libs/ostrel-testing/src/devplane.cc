/*
 * Runs the Python development control plane as a child process for tests and talks to it over two
 * channels: its stdout, whose first line announces two ports as JSON, and a loopback TCP control
 * socket that carries one JSON request line and one JSON reply line per call. DevPlane::start must
 * succeed before call, send, wait or records are used. All of them go through call, which keeps
 * unread reply bytes in pending_ from one reply to the next. Records arrive as JSON objects with
 * base64 payloads and become PlaneRecord values, read either from a live plane or from a record
 * file. Destruction closes the child's stdin so that it exits on its own, and kills it only if it
 * lingers.
 */
#include "ostrel/testing/devplane.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

// c-ares, which gRPC uses to resolve host names, keeps a few bytes of its
// configuration for good. Not ours to report when leak checking is on.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libcares.so\n";
}

// The gRPC stack, its abseil and its TLS library are not built with
// ThreadSanitizer: their atomics are invisible to it, and their inner
// workings read as races. Our code never runs on their threads (all of a
// connection runs on its worker, driven by a completion queue), so a report
// with their frames in it is theirs.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\n"
         "race:libgpr.so\n"
         "race:libgrpc++.so\n"
         "race:libabsl_\n"
         "race:libcrypto.so\n"
         "race:libssl.so\n"
         "deadlock:libgrpc.so\n"
         "deadlock:libabsl_\n";
}

namespace ostrel::controlplane::test {

namespace {

// Bounds on the child's first announcement and on each control reply, in milliseconds as read_line
// expects.
constexpr int kStartTimeoutMs = 60'000;
constexpr int kReplyTimeoutMs = 150'000;

// Reads one line from `fd` into `line`, keeping what follows in `pending`.
bool read_line(int fd, std::string& pending, std::string& line, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // A line already buffered by an earlier call is returned without touching fd; e.g. pending
    // "a\nb" yields line "a" and leaves "b".
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // n == 0 is end of file: the peer closed before finishing the line.
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

// A member of a JSON object, or null. Looked up through reflection, because
// Debian's protobuf 3.21 Map lookups crash when built with ThreadSanitizer.
const google::protobuf::Value* member(const google::protobuf::Struct& s, std::string_view name) {
  // Scans the map's entries in order and returns the first whose key matches; the pointer refers
  // into s and is valid only while s lives.
  const auto* fields = s.GetDescriptor()->FindFieldByName("fields");
  const auto* reflection = s.GetReflection();
  for (int i = 0; i < reflection->FieldSize(s, fields); ++i) {
    const auto& entry = reflection->GetRepeatedMessage(s, fields, i);
    const auto* entry_reflection = entry.GetReflection();
    const auto* key = entry.GetDescriptor()->FindFieldByName("key");
    if (entry_reflection->GetString(entry, key) != name) continue;
    const auto* value = entry.GetDescriptor()->FindFieldByName("value");
    return static_cast<const google::protobuf::Value*>(&entry_reflection->GetMessage(entry, value));
  }
  return nullptr;
}

std::string string_field(const google::protobuf::Struct& s, std::string_view name) {
  const auto* v = member(s, name);
  return v ? v->string_value() : std::string();
}

double number_field(const google::protobuf::Struct& s, std::string_view name) {
  const auto* v = member(s, name);
  // A missing member reads as -1, so an absent port or seq shows up as -1 rather than 0.
  return v ? v->number_value() : -1;
}

// Serialising a string Value yields a quoted, escaped JSON literal (send becomes "send" with its
// quotes), ready to splice into a hand-built request.
std::string json_string(std::string_view text) {
  google::protobuf::Value v;
  v.set_string_value(std::string(text));
  std::string out;
  (void)google::protobuf::util::MessageToJsonString(v, &out);
  return out;
}

// The standard base64 alphabet; base64_decode also finds each character's value by its position
// here.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Encodes whole 3-byte groups as four characters, then pads a tail: e.g. "Ma" packs to 0x4D6100
// and gives TWE=, and "M" alone gives TQ==.
std::string base64_encode(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  // Writing the bound as i + 2 < size avoids unsigned underflow for inputs shorter than three
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Accumulates 6 bits per alphabet character and emits a byte whenever 8 or more are held. Padding
// and any character outside the alphabet are skipped, and fewer than 8 leftover bits are dropped.
std::string base64_decode(std::string_view text) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    const char* at = std::strchr(kAlphabet, c);
    // strchr matches the string's terminating NUL when c is '\0', so that case has to be rejected
    // explicitly.
    if (c == '=' || c == '\0' || at == nullptr) continue;
    acc = (acc << 6) | static_cast<unsigned>(at - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// Only checks that the configured interpreter is executable; the devplane module itself is not
// probed.
bool devplane_available() { return ::access(OSTREL_TEST_PYTHON, X_OK) == 0; }

std::unique_ptr<DevPlane> DevPlane::start(std::vector<std::string> args) {
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps the child from inheriting the parent's ends; the dup2 actions below give
  // it stdin and stdout without that flag.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return nullptr;
  }
  // --exit-with-stdin makes the child end when its stdin reaches end of file, which the destructor
  // relies on.
  std::vector<std::string> argv_text = {OSTREL_TEST_PYTHON, "-m", "devplane", "--exit-with-stdin"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  // The inherited environment is passed on except for any PYTHONPATH, which is replaced so that
  // the child imports devplane from OSTREL_DEVPLANE_DIR.
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "PYTHONPATH=", 11) != 0) env_text.emplace_back(*e);
  }
  env_text.emplace_back(std::string("PYTHONPATH=") + OSTREL_DEVPLANE_DIR);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, OSTREL_TEST_PYTHON, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The parent's copies of the child's pipe ends are closed just above, so end of file on stdout
  // means the child has really exited. On a failed spawn the parent's own ends are closed too.
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ADD_FAILURE() << "spawn " << OSTREL_TEST_PYTHON << ": " << std::strerror(rc);
    return nullptr;
  }
  // From here on, an early return destroys plane, and its destructor closes whatever descriptors
  // are set and reaps the child.
  std::unique_ptr<DevPlane> plane(new DevPlane());
  plane->pid_ = pid;
  plane->stdin_fd_ = in_pipe[1];
  plane->stdout_fd_ = out_pipe[0];

  std::string stdout_pending;
  std::string line;
  // The first stdout line must be a JSON object with grpc_port and control_port; a missing one
  // reads as -1.
  if (!read_line(plane->stdout_fd_, stdout_pending, line, kStartTimeoutMs)) {
    ADD_FAILURE() << "devplane did not announce its ports";
    return nullptr;
  }
  google::protobuf::Struct ports;
  if (!google::protobuf::util::JsonStringToMessage(line, &ports).ok()) {
    ADD_FAILURE() << "devplane announced " << line;
    return nullptr;
  }
  plane->grpc_port_ = static_cast<int>(number_field(ports, "grpc_port"));
  const int control_port = static_cast<int>(number_field(ports, "control_port"));

  // The descriptor is stored before connect, so the destructor closes it even when connect fails.
  plane->control_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(control_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(plane->control_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "control socket: " << std::strerror(errno);
    return nullptr;
  }
  return plane;
}

// Closing stdin first asks the child to exit. The loop then polls waitpid every 10 ms for about 10
// s and sends SIGKILL only on its last round. stdout stays open until the child is gone, so its
// last writes do not meet a closed pipe.
DevPlane::~DevPlane() {
  if (control_fd_ >= 0) ::close(control_fd_);
  if (stdin_fd_ >= 0) ::close(stdin_fd_);  // --exit-with-stdin
  if (pid_ > 0) {
    int status = 0;
    for (int i = 0; i < 1000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (i == 999) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

// Reaps the child and clears pid_ so the destructor skips its wait; the descriptors stay open
// until destruction.
void DevPlane::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string DevPlane::url(std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(grpc_port_);
}

// Sends one newline-terminated JSON object, {"op": op, ...fields}, and reads one reply line.
// fields must be ready-made JSON members without braces, e.g. "since": 3. A failed send, a
// time-out, an unparseable reply or a reply without "ok": true is reported as a test failure, and
// whatever was parsed, possibly nothing, is still returned.
google::protobuf::Struct DevPlane::call(std::string_view op, std::string_view fields) {
  std::string request = "{\"op\": " + json_string(op);
  if (!fields.empty()) request += ", " + std::string(fields);
  request += "}\n";
  google::protobuf::Struct reply;
  for (std::size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; the loop resends
    // after partial sends.
    const ssize_t n = ::send(control_fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << "control socket send failed";
      return reply;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string line;
  if (!read_line(control_fd_, pending_, line, kReplyTimeoutMs)) {
    ADD_FAILURE() << "no reply to " << request;
    return reply;
  }
  if (!google::protobuf::util::JsonStringToMessage(line, &reply).ok()) ADD_FAILURE() << "bad reply " << line;
  const auto* ok = member(reply, "ok");
  if (ok == nullptr || !ok->bool_value()) ADD_FAILURE() << request << " -> " << line;
  return reply;
}

void DevPlane::send(const google::protobuf::Message& msg, std::string_view rpc) {
  send_bytes(msg.SerializeAsString(), rpc);
}

void DevPlane::send_bytes(std::string_view bytes, std::string_view rpc) {
  // Payload bytes travel inside the JSON request under "b64", base64 encoded.
  call("send", "\"rpc\": " + json_string(rpc) + ", \"b64\": \"" + base64_encode(bytes) + "\"");
}

namespace {

// A field missing from s reads as an empty string or -1; the payload is decoded from the "b64"
// member.
PlaneRecord to_record(const google::protobuf::Struct& s) {
  PlaneRecord r;
  r.seq = static_cast<int>(number_field(s, "seq"));
  r.rpc = string_field(s, "rpc");
  r.kind = string_field(s, "kind");
  r.peer = string_field(s, "peer");
  r.authorization = string_field(s, "authorization");
  r.bytes = base64_decode(string_field(s, "b64"));
  r.ended = string_field(s, "ended");
  r.t = number_field(s, "t");
  return r;
}

std::vector<PlaneRecord> to_records(const google::protobuf::Struct& reply) {
  std::vector<PlaneRecord> out;
  const auto* records = member(reply, "records");
  if (records == nullptr) return out;
  for (const auto& v : records->list_value().values()) out.push_back(to_record(v.struct_value()));
  return out;
}

}  // namespace

// rpc and kind filter the records only when non-empty; since is passed through as given.
std::vector<PlaneRecord> DevPlane::wait(std::string_view rpc, std::string_view kind, int count, double timeout_s,
                                        int since) {
  std::string fields = "\"count\": " + std::to_string(count) + ", \"since\": " + std::to_string(since) +
                       ", \"timeout\": " + std::to_string(timeout_s);
  if (!rpc.empty()) fields += ", \"rpc\": " + json_string(rpc);
  if (!kind.empty()) fields += ", \"kind\": " + json_string(kind);
  return to_records(call("wait", fields));
}

std::vector<PlaneRecord> DevPlane::records(int since) {
  return to_records(call("records", "\"since\": " + std::to_string(since)));
}

// A file that cannot be opened yields no records.
std::vector<PlaneRecord> read_record_file(const std::string& path) {
  std::vector<PlaneRecord> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    google::protobuf::Struct s;
    // A line cut short by a kill is the only one that may not parse.
    if (!google::protobuf::util::JsonStringToMessage(line, &s).ok()) break;
    out.push_back(to_record(s));
  }
  return out;
}

}  // namespace ostrel::controlplane::test
