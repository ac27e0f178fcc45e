// How a camera's frames are recorded into the episode files
// (Session::record_camera).
#ifndef OSTREL_RUNTIME_RECORD_SETTINGS_H_
#define OSTREL_RUNTIME_RECORD_SETTINGS_H_

#include <cstdint>

namespace ostrel::runtime {

// The JPEG quality of recorded frames unless the integrator chooses one.
inline constexpr int kDefaultRecordQuality = 80;

// How one camera is recorded. fps 0 is off; quality is JPEG's 1..100 scale.
struct RecordSettings {
  double fps = 0;
  std::int64_t quality = kDefaultRecordQuality;
};

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_RECORD_SETTINGS_H_
