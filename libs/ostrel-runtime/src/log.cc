#include "ostrel/runtime/log.h"

#include <cstdio>
#include <utility>

#include "ostrel/types/debug.h"
#include "ostrel/types/mutex.h"

namespace ostrel::runtime {

namespace {

// The installed sink; null means the default. A mutex rather than an atomic
// shared pointer: events are rare, and the lock is held only to copy or swap
// the pointer, never across a write.
types::Mutex sink_mu;
std::shared_ptr<LogSink>& installed_sink() REQUIRES(sink_mu) {
  static std::shared_ptr<LogSink>* sink = new std::shared_ptr<LogSink>();  // never destroyed: threads may log at exit
  return *sink;
}

StderrLogSink& default_sink() {
  static StderrLogSink* sink = new StderrLogSink();
  return *sink;
}

}  // namespace

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warning:
      return "WARNING";
    case LogLevel::Error:
      return "ERROR";
  }
  return "UNKNOWN";
}

std::string format_log_line(const LogRecord& record) {
  std::string line(level_name(record.level));
  line += ' ';
  line += record.logger;
  line += ": ";
  line += record.message;
  for (const LogField& field : record.fields) {
    line += ' ';
    line += field.key;
    line += '=';
    types::append_debug_quote(line, field.value);
  }
  return line;
}

void StderrLogSink::write(const LogRecord& record) noexcept {
  try {
    std::string line = format_log_line(record);
    line += '\n';
    // One fwrite per event, so lines of concurrent events do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    // Out of memory while formatting: the event is lost, the thread is not.
  }
}

std::shared_ptr<LogSink> set_log_sink(std::shared_ptr<LogSink> sink) {
  types::MutexLock lock(sink_mu);
  std::swap(installed_sink(), sink);
  return sink;
}

void log(const LogRecord& record) {
  std::shared_ptr<LogSink> sink;
  {
    types::MutexLock lock(sink_mu);
    sink = installed_sink();
  }
  if (sink) {
    sink->write(record);
  } else {
    default_sink().write(record);
  }
}

void log_warning(std::string_view message, std::initializer_list<LogField> fields) {
  log(LogRecord{.level = LogLevel::Warning, .logger = kLoggerName, .message = message, .fields = fields});
}

void log_info(std::string_view message, std::initializer_list<LogField> fields) {
  log(LogRecord{.level = LogLevel::Info, .logger = kLoggerName, .message = message, .fields = fields});
}

}  // namespace ostrel::runtime
