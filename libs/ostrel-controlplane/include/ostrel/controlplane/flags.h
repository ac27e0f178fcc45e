// The feature flags of protocol version ostrel.v0, as plain strings.
//
// A client declares the flags it speaks in its register request; the plane
// answers with the ones it accepts, per connection. The session builder picks
// which to declare; the client gates three message kinds on the accepted list
// (client.h).
#ifndef OSTREL_CONTROLPLANE_FLAGS_H_
#define OSTREL_CONTROLPLANE_FLAGS_H_

#include <string_view>

namespace ostrel::controlplane::flags {

inline constexpr std::string_view kCore = "ostrel.v0.core";
inline constexpr std::string_view kReset = "ostrel.v0.reset";
inline constexpr std::string_view kPlaneAcks = "ostrel.v0.plane.acks";
inline constexpr std::string_view kAgent = "ostrel.v0.agent";
inline constexpr std::string_view kResetPhases = "ostrel.v0.reset.phases";
inline constexpr std::string_view kResetRemote = "ostrel.v0.reset.remote";
inline constexpr std::string_view kObsStills = "ostrel.v0.obs.stills";
inline constexpr std::string_view kParts = "ostrel.v0.parts";

}  // namespace ostrel::controlplane::flags

#endif  // OSTREL_CONTROLPLANE_FLAGS_H_
