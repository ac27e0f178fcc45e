#include "ostrel/types/shared_str.h"

#include <ostream>
#include <utility>

namespace ostrel::types {

SharedStr::SharedStr(std::string text) {
  if (!text.empty()) text_ = std::make_shared<const std::string>(std::move(text));
}

SharedStr::SharedStr(std::string_view text) {
  if (!text.empty()) text_ = std::make_shared<const std::string>(text);
}

SharedStr::SharedStr(const char* text) : SharedStr(std::string_view(text ? text : "")) {}

const std::string& SharedStr::str() const {
  static const std::string kEmpty;
  return text_ ? *text_ : kEmpty;
}

std::ostream& operator<<(std::ostream& os, const SharedStr& s) { return os << s.view(); }

}  // namespace ostrel::types
