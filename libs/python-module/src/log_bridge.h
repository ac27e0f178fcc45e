// Routes the runtime's log events (ostrel/runtime/log.h) into Python's
// logging module: each event becomes a record of the logger it names
// ("ostrel") at its level, with its fields as record attributes (extra=),
// so integrators see the camera uplink's warnings where they look for them.
//
// install_log_bridge() is called once at module initialisation. From the
// moment the exit hook starts shutting sessions down (interpreter_usable()
// turns false), or if logging itself fails, an event goes to stderr instead.
//
// Thread safety: the sink runs on the runtime's threads and takes the
// interpreter lock for each event; it holds no Python object between events.
#ifndef OSTREL_PYTHON_MODULE_LOG_BRIDGE_H_
#define OSTREL_PYTHON_MODULE_LOG_BRIDGE_H_

namespace ostrel::py {

void install_log_bridge();

}  // namespace ostrel::py

#endif  // OSTREL_PYTHON_MODULE_LOG_BRIDGE_H_
