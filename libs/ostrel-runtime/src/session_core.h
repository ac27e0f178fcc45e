// The inner record of a session, shared by its Session and Episode handles.
//
// SessionBuilder::build fills it in and hands it to the first Session; the
// session's threads never hold it (they share the individual objects), so
// the last handle's release is what ends the session when nobody called
// shutdown().
#ifndef OSTREL_RUNTIME_SRC_SESSION_CORE_H_
#define OSTREL_RUNTIME_SRC_SESSION_CORE_H_

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ostrel/controlplane/client.h"
#include "ostrel/gate/gate.h"
#include "ostrel/ingest/channel.h"
#include "ostrel/ingest/clock.h"
#include "ostrel/media/loopback.h"
#include "ostrel/runtime/ack.h"
#include "ostrel/runtime/camera_uplink.h"
#include "ostrel/runtime/intake.h"
#include "ostrel/runtime/locked.h"
#include "ostrel/runtime/mirror.h"
#include "ostrel/runtime/pumps.h"
#include "ostrel/runtime/reducer.h"
#include "ostrel/runtime/verbs.h"
#include "ostrel/tripwire/evaluator.h"
#include "ostrel/types/mutex.h"
#include "ostrel/types/space.h"
#include "ostrel/v0/services.pb.h"

namespace ostrel::runtime::detail {

// A declared camera as publish_frame checks it.
struct CameraInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Carries the camera's frames to the media plane, sampled as stills to
  // the control plane, or to the episode files; null when they would go
  // nowhere.
  std::shared_ptr<CameraUplink> uplink;
};

struct SessionCore {
  SessionCore(ingest::Sender<Injected> inputs, ingest::Sender<ProprioReport> proprio)
      : inputs(std::move(inputs)), proprio(std::move(proprio)) {}
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;
  ~SessionCore() { shutdown(); }

  // Session::shutdown.
  void shutdown();
  // Adds a started thread to the list shutdown() joins.
  void adopt(std::thread thread);
  // Starts the uplink thread if it is still dormant. ShuttingDown once
  // shutdown() has begun.
  std::expected<void, RuntimeError> wake_uplink();
  // True on one of the session's threads: the verb thread, or one of the
  // list (reducer, pumps, camera uplink, plane pump, tripwire evaluator).
  bool on_own_thread();
  // The client; null offline and once shut down.
  std::shared_ptr<controlplane::ControlPlaneClient> plane_client() EXCLUDES(client_mu) {
    types::MutexLock lock(client_mu);
    return client;
  }

  void send(fsm::SessionInput input) const { inputs.send(Injected{std::move(input), nullptr}); }
  std::int64_t now() const { return clock->stamp_now().first; }

  // Fixed once built.
  std::string session_id;
  v0::RegisterRequest register_request;
  std::shared_ptr<const ingest::SessionClock> clock;
  std::shared_ptr<Mirror> mirror;
  std::shared_ptr<gate::GateShared> gate;
  std::shared_ptr<RecordHandoff> record_handoff;
  std::shared_ptr<TaskCell> task;
  std::shared_ptr<ResetDeclarations> resets;
  std::shared_ptr<PendingPreReset> pending_pre_reset;
  bool optimistic_verification = false;
  types::ActionSpace space;
  std::vector<std::string> part_names;
  std::map<std::string, CameraInfo, std::less<>> cameras;
  std::shared_ptr<VerbDispatch> verbs;
  std::shared_ptr<ChunkIntake> chunk_intake;
  std::shared_ptr<StreamIntakeProducer> stream_intake;
  ingest::Sender<Injected> inputs;
  ingest::Sender<ProprioReport> proprio;
  tripwire::ShutdownToken tripwire_token;
  // A monitor-only session: the verb a live engage path would lack.
  std::optional<std::string_view> missing_verb;
  // The far end of a loopback media plane (SessionBuilder::loopback_media).
  std::optional<media::LoopbackFarEnd> loopback;

  // Serialises start_episode_with's check and open. Guards no field; a plain
  // std::mutex because that call takes it in a retry loop (std::unique_lock,
  // deferred), which the lock analysis cannot follow.
  std::mutex start_mu;

  // Set first thing by shutdown(), so that no thread starts after it has
  // taken the list. Sequentially consistent.
  std::atomic<bool> stopping{false};
  types::Mutex threads_mu;
  std::vector<std::thread> threads GUARDED_BY(threads_mu);  // in start order
  // The uplink thread's parts while it waits for a camera to record.
  std::optional<MediaUplinkParts> dormant_uplink GUARDED_BY(threads_mu);

  types::Mutex client_mu;
  std::shared_ptr<controlplane::ControlPlaneClient> client GUARDED_BY(client_mu);  // released at shutdown
};

}  // namespace ostrel::runtime::detail

#endif  // OSTREL_RUNTIME_SRC_SESSION_CORE_H_
