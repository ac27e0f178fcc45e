/*
 * Forwards each runtime log record to Python's logging module and falls back to stderr when that
 * cannot be done. PythonLogSink::write takes the interpreter lock through with_interpreter and
 * calls emit, which looks up the logger the record names and calls its log method with the mapped
 * level, the message and the fields as extra. install_log_bridge makes a new sink the runtime's
 * sink.
 */
#include "log_bridge.h"

#include <Python.h>

#include <exception>
#include <memory>

#include "ostrel/runtime/log.h"
#include "py.h"
#include "verbs.h"

namespace ostrel::py {

namespace {

// The logging module's level numbers.
int python_level(runtime::LogLevel level) {
  switch (level) {
    case runtime::LogLevel::Debug:
      return 10;
    case runtime::LogLevel::Info:
      return 20;
    case runtime::LogLevel::Warning:
      return 30;
    case runtime::LogLevel::Error:
      return 40;
  }
  // Reached only for a value outside the four cases above; such a record is logged at WARNING
  // (30).
  return 30;
}

// logging.getLogger(record.logger).log(level, message, extra={fields}).
// False with a Python exception set when any step fails.
bool emit(const runtime::LogRecord& record) {
  PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
  if (!logging) return false;
  PyRef get_logger = PyRef::steal(PyObject_GetAttrString(logging.get(), "getLogger"));
  if (!get_logger) return false;
  PyRef name = to_str(record.logger);
  if (!name) return false;
  PyRef logger = PyRef::steal(PyObject_CallFunctionObjArgs(get_logger.get(), name.get(), nullptr));
  if (!logger) return false;
  PyRef log = PyRef::steal(PyObject_GetAttrString(logger.get(), "log"));
  if (!log) return false;

  // Every field value is converted to str. A later field with the same key overwrites the earlier
  // one in the dict.
  PyRef extra = PyRef::steal(PyDict_New());
  if (!extra) return false;
  for (const runtime::LogField& field : record.fields) {
    PyRef value = to_str(field.value);
    if (!value) return false;
    const std::string key(field.key);
    if (PyDict_SetItemString(extra.get(), key.c_str(), value.get()) != 0) return false;
  }
  PyRef level = PyRef::steal(PyLong_FromLong(python_level(record.level)));
  PyRef message = to_str(record.message);
  if (!level || !message) return false;
  PyRef args = PyRef::steal(PyTuple_Pack(2, level.get(), message.get()));
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "extra", extra.get()) != 0) return false;
  PyRef result = PyRef::steal(PyObject_Call(log.get(), args.get(), kwargs.get()));
  return static_cast<bool>(result);
}

class PythonLogSink final : public runtime::LogSink {
 public:
  void write(const runtime::LogRecord& record) noexcept override {
    bool sent = false;
    // Only std::exception is caught: with_interpreter parks a thread that the
    // interpreter's exit stops inside a handler.
    with_interpreter([&] {
      try {
        sent = emit(record);
      } catch (const std::exception&) {
        sent = false;
      }
      // A failed emit leaves a Python exception set on this thread; it is cleared before
      // with_interpreter gives the lock back.
      if (!sent) PyErr_Clear();
    });
    // Also reached when with_interpreter ran nothing because the interpreter is finalising or not
    // initialised, since sent then stays false.
    if (!sent) fallback_.write(record);
  }

 private:
  runtime::StderrLogSink fallback_;
};

}  // namespace

void install_log_bridge() { runtime::set_log_sink(std::make_shared<PythonLogSink>()); }

}  // namespace ostrel::py
