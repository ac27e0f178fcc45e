// The session's adapters for the tripwire evaluator: its observation source
// reads the snapshot the reducer last published, and its sink turns a fired
// tripwire into a verb request.
//
// Ownership: each adapter is owned by the evaluator thread and shares the
// slot or the verb dispatcher with the rest of the session.
// Thread safety: called on the evaluator thread only; both calls are
// wait-free or a queue push, never a wait on another thread.
#ifndef OSTREL_RUNTIME_TRIPWIRE_ADAPTERS_H_
#define OSTREL_RUNTIME_TRIPWIRE_ADAPTERS_H_

#include <memory>
#include <optional>
#include <utility>

#include "ostrel/runtime/reducer.h"
#include "ostrel/runtime/verbs.h"
#include "ostrel/tripwire/evaluator.h"

namespace ostrel::runtime {

// A copy of the latest snapshot in the slot, or nothing before the first.
class SlotObsSource final : public tripwire::ObsSource {
 public:
  explicit SlotObsSource(std::shared_ptr<ObsSlot> slot) : slot_(std::move(slot)) {}
  std::optional<tripwire::ObsSnapshot> latest() override;

 private:
  std::shared_ptr<ObsSlot> slot_;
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
