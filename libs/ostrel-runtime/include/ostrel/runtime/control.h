// The integrator's verbs as a session is given them (SessionBuilder::control):
// send, hold, resume, home and estop. The session calls them only on its verb
// thread ("ostrel-verbs", verbs.h), one at a time.
#ifndef OSTREL_RUNTIME_CONTROL_H_
#define OSTREL_RUNTIME_CONTROL_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/types/action.h"

namespace ostrel::runtime {

// Why a verb failed. A verb that failed with an error object rather than a
// text (an exception the adapter could not put into words) has no text.
struct VerbFailure {
  std::optional<std::string> text;
  bool operator==(const VerbFailure&) const = default;
};
using VerbResult = std::expected<void, VerbFailure>;

// The integrator's send verb. Called only on "ostrel-verbs"; may block.
class SendVerb {
 public:
  virtual ~SendVerb() = default;
  virtual VerbResult send(std::shared_ptr<const types::ActionChunk> chunk) = 0;
};

// An argument-less verb (hold, resume, home, estop). Called only on
// "ostrel-verbs"; may block.
class UnitVerb {
 public:
  virtual ~UnitVerb() = default;
  virtual VerbResult call() = 0;
};

struct EstopRegistration {
  std::shared_ptr<UnitVerb> verb;  // never null
  bool hardware = false;           // a hardware e-stop backs the verb
  std::optional<std::int64_t> latency_bound_ns;
};

// The verbs a session was given; absent verbs are null.
struct ControlRegistry {
  std::optional<EstopRegistration> estop;
  std::shared_ptr<SendVerb> send;
  std::shared_ptr<UnitVerb> hold;
  std::shared_ptr<UnitVerb> resume;
  std::shared_ptr<UnitVerb> home;
};

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_CONTROL_H_
