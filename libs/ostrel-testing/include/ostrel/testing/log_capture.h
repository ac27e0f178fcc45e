// LogCapture: collects the runtime's log events while it lives, for tests
// that check what was logged; the default sink comes back when it goes.
//
// Thread safety: events may be written from any thread; one LogCapture at a
// time (the sink is process-wide).
#ifndef OSTREL_TESTING_LOG_CAPTURE_H_
#define OSTREL_TESTING_LOG_CAPTURE_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/runtime/log.h"
#include "ostrel/types/mutex.h"

namespace ostrel::runtime::testing {

class CapturingSink final : public LogSink {
 public:
  struct Event {
    LogLevel level;
    std::string logger;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string line;  // as the default sink writes it
  };
  void write(const LogRecord& record) noexcept override {
    Event e{record.level, std::string(record.logger), std::string(record.message), {}, format_log_line(record)};
    for (const LogField& f : record.fields) e.fields.emplace_back(std::string(f.key), f.value);
    types::MutexLock lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<Event> events() const {
    types::MutexLock lock(mu_);
    return events_;
  }

 private:
  mutable types::Mutex mu_;
  std::vector<Event> events_ GUARDED_BY(mu_);
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CapturingSink>()) { set_log_sink(sink_); }
  ~LogCapture() { set_log_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<CapturingSink::Event> events() const { return sink_->events(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const CapturingSink::Event& e : events()) out.push_back(e.line);
    return out;
  }

 private:
  std::shared_ptr<CapturingSink> sink_;
};

}  // namespace ostrel::runtime::testing

#endif  // OSTREL_TESTING_LOG_CAPTURE_H_
