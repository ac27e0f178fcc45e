// The session's adapters for the tripwire evaluator: its observation source
// reads the observation the gate's last tick published, and its sink turns a
// fired tripwire into a verb request.
//
// Ownership: each adapter is owned by the evaluator thread and shares the
// gate or the verb dispatcher with the rest of the session.
// Thread safety: called on the evaluator thread only; both calls are
// wait-free or a queue push, never a wait on another thread.
#ifndef OSTREL_RUNTIME_TRIPWIRE_ADAPTERS_H_
#define OSTREL_RUNTIME_TRIPWIRE_ADAPTERS_H_

#include <memory>
#include <optional>
#include <utility>

#include "ostrel/gate/gate.h"
#include "ostrel/runtime/verbs.h"
#include "ostrel/tripwire/evaluator.h"

namespace ostrel::runtime {

// The newest tick's observation as a snapshot (joint positions and time: the
// caller's observation has no end-effector position or force), or nothing
// before the first. The gate must have been created sharing observations;
// this source is their only reader.
class GateObsSource final : public tripwire::ObsSource {
 public:
  explicit GateObsSource(std::shared_ptr<gate::GateShared> gate) : gate_(std::move(gate)) {}
  std::optional<tripwire::ObsSnapshot> latest() override;

 private:
  std::shared_ptr<gate::GateShared> gate_;
};

// SEND and HOLD request HOLD (a tripwire never drives the robot itself),
// RESUME and HOME request those verbs, ESTOP sets the dispatcher's estop
// flag. The fire's name and detail are not used; a failed queueing is
// ignored.
class VerbTripwireSink final : public tripwire::TripwireSink {
 public:
  explicit VerbTripwireSink(std::shared_ptr<VerbDispatch> verbs) : verbs_(std::move(verbs)) {}
  void request(tripwire::TripwireFire fire) override;

 private:
  std::shared_ptr<VerbDispatch> verbs_;
};

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_TRIPWIRE_ADAPTERS_H_
