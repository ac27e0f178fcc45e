#include "ostrel/runtime/tripwire_adapters.h"

namespace ostrel::runtime {

std::optional<tripwire::ObsSnapshot> SlotObsSource::latest() {
  const ObsSlot::Value value = slot_->latest();
  if (!value) return std::nullopt;
  return *value;
}

void VerbTripwireSink::request(tripwire::TripwireFire fire) {
  switch (fire.verb) {
    case types::Verb::Send:
    case types::Verb::Hold:
      verbs_->queue(VerbRequest::hold());
      break;
    case types::Verb::Resume:
      verbs_->queue(VerbRequest::resume());
      break;
    case types::Verb::Home:
      verbs_->queue(VerbRequest::home());
      break;
    case types::Verb::Estop:
      verbs_->request_estop();
      break;
  }
}

}  // namespace ostrel::runtime
