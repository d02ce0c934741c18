#include "tovrek-core/message/build_error.hpp"

#include <fmt/format.h>

namespace tovrek::core {

std::string to_string(const BuildError& e) {
  switch (e.kind) {
    case BuildError::Kind::MissingField: return fmt::format("{} is required", e.text);
    case BuildError::Kind::IllegalValue: return fmt::format("illegal value: {}", e.text);
    case BuildError::Kind::OwnedField: return fmt::format("{} is written here and is not taken by name", e.text);
    case BuildError::Kind::NotWellFormed:
      return fmt::format("the built message does not parse: {}", to_string(e.parse_error));
  }
  return {};
}

}  // namespace tovrek::core
