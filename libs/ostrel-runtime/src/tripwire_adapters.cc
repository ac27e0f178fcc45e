#include "ostrel/runtime/tripwire_adapters.h"

namespace ostrel::runtime {

std::optional<tripwire::ObsSnapshot> SlotObsSource::latest() {
  const ObsSlot::Value value = slot_->latest();
  if (!value) return std::nullopt;
  return *value;
}

void VerbTripwireSink::request(tripwire::TripwireFire fire) {
  // A tripwire that names SEND asks for the robot to stop moving: a hold.
  verbs_->request_unit(fire.verb == types::Verb::Send ? types::Verb::Hold : fire.verb);
}

}  // namespace ostrel::runtime
