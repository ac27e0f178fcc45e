#include "testing_hooks.h"

#include "session.h"

namespace ostrel::py {

std::span<const PyMethodDef> testing_methods() { return {}; }

}  // namespace ostrel::py
