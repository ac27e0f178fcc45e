// Structured log events of the runtime, and the sink they go to.
//
// A few background failures have no caller to return an error to (the camera
// uplink's dropped frames and stills, dropped non-finite interventions, a
// control plane that cannot be reached); they are logged as events: a level,
// the logger's name ("ostrel"), a message and named fields. Nothing else in
// the runtime logs.
//
// One process-wide sink receives every event. The default writes one line per
// event to stderr; a host (the Python module) installs its own to route the
// events into its logging system, and restores the default before it goes
// away.
//
// Thread safety: log() and set_log_sink() may be called from any thread at
// any time. A sink's write() may run on several threads at once and, for a
// short while after it was replaced, still on a thread that picked it up
// before; the sink lives until the last such write has returned (the sink is
// shared by reference count for exactly this reason).
#ifndef OSTREL_RUNTIME_LOG_H_
#define OSTREL_RUNTIME_LOG_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::runtime {

enum class LogLevel : std::uint8_t { Debug = 0, Info = 1, Warning = 2, Error = 3 };

// "DEBUG", "INFO", "WARNING", "ERROR".
std::string_view level_name(LogLevel level);

// The logger every runtime event names.
inline constexpr std::string_view kLoggerName = "ostrel";

struct LogField {
  std::string_view key;
  std::string value;
};

// One event. Everything it refers to lives only for the duration of the
// write() call that receives it; a sink that keeps anything copies it.
struct LogRecord {
  LogLevel level = LogLevel::Info;
  std::string_view logger = kLoggerName;
  std::string_view message;
  std::span<const LogField> fields;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Must not throw and must not log (the event would come back here).
  virtual void write(const LogRecord& record) noexcept = 0;
};

// The default sink: `WARNING ostrel: <message> camera="wrist" error="..."`,
// one line per event, values quoted and escaped.
class StderrLogSink final : public LogSink {
 public:
  void write(const LogRecord& record) noexcept override;
};

// The line StderrLogSink writes, without the newline.
std::string format_log_line(const LogRecord& record);

// Installs `sink` for every later event; null restores the default. Returns
// the sink that was installed before (null when it was the default).
std::shared_ptr<LogSink> set_log_sink(std::shared_ptr<LogSink> sink);

// Hands `record` to the current sink.
void log(const LogRecord& record);

// A warning of the "ostrel" logger.
void log_warning(std::string_view message, std::initializer_list<LogField> fields);
// An info event of the "ostrel" logger.
void log_info(std::string_view message, std::initializer_list<LogField> fields = {});

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_LOG_H_
