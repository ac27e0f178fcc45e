#include "convert.h"

namespace ostrel::py {

std::nullptr_t raise_error(const types::MappingError& e) { return raise_value_error(e.message()); }

std::nullptr_t raise_error(const types::TypesError& e) { return raise_value_error(e.message()); }

std::optional<v0::RobotDescription> parse_robot_json(std::string_view text) {
  auto robot = types::message_from_json<v0::RobotDescription>(text);
  if (!robot) {
    raise_error(robot.error());
    return std::nullopt;
  }
  return std::move(*robot);
}

}  // namespace ostrel::py
