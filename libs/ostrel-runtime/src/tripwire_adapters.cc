#include "ostrel/runtime/tripwire_adapters.h"

namespace ostrel::runtime {

std::optional<tripwire::ObsSnapshot> GateObsSource::latest() {
  const gate::TickObservation* observation = gate_->observations()->latest();
  if (observation == nullptr) return std::nullopt;
  std::optional<tripwire::ObsSnapshot> snapshot(std::in_place);
  snapshot->t_ns = observation->t_ns;
  snapshot->joint_positions.assign(observation->values.span());
  return snapshot;
}

void VerbTripwireSink::request(tripwire::TripwireFire fire) {
  // A tripwire that names SEND asks for the robot to stop moving: a hold.
  verbs_->request_unit(fire.verb == types::Verb::Send ? types::Verb::Hold : fire.verb);
}

}  // namespace ostrel::runtime
