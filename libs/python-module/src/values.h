// The module's three value classes: GateInfo, AgentResult and Chunk.
//
// Each is a closed record of Python objects with read-only attributes, made
// only by this module (no constructor reachable from Python). The attribute
// values are built when the record is made and never change.
//
// Everything here needs the interpreter lock.
#ifndef OSTREL_PYTHON_MODULE_VALUES_H_
#define OSTREL_PYTHON_MODULE_VALUES_H_

#include <Python.h>

#include <cstdint>
#include <optional>

#include "ostrel/fsm/enums.h"
#include "ostrel/gate/gate.h"
#include "ostrel/runtime/session.h"
#include "ostrel/types/provenance.h"
#include "ostrel/types/shared_str.h"
#include "py.h"

namespace ostrel::py {

PyType_Spec* gate_info_spec();
PyType_Spec* agent_result_spec();
PyType_Spec* chunk_spec();

// What one gate tick decided, kept by the Episode without Python objects so
// that a tick allocates none; the GateInfo is made when it is read.
struct GateSummary {
  std::uint8_t kind = 0;  // GateDecision's alternative: pass, substitute, blend, noop, hold
  std::optional<types::Provenance> provenance;
  std::optional<float> progress;
  std::optional<double> gripper;
  std::optional<types::SharedStr> part;

  static GateSummary of(const gate::GateDecision& decision);
  // Overwrites this summary with `decision`'s, in place.
  void assign(const gate::GateDecision& decision);
};

PyRef new_gate_info(const GateSummary& summary);
PyRef new_agent_result(const runtime::AgentOutcome& outcome);
// steps: a list of (values, gripper, offset_ns) tuples; provenance: a str.
PyRef new_chunk(PyRef steps, PyRef provenance, std::uint64_t seq);

// "success", "failure", "abort" or "aborted_retake"; null for None.
const char* outcome_name(fsm::TerminalOutcome outcome);

}  // namespace ostrel::py

#endif  // OSTREL_PYTHON_MODULE_VALUES_H_
