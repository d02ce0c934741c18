#include "tovrek-core/message/header_error.hpp"

namespace tovrek::core {

std::string to_string(const HeaderError& e) {
  switch (e.kind) {
    case HeaderError::Kind::Missing: return "header field is absent";
    case HeaderError::Kind::Malformed: return "malformed header field: " + std::string(e.reason);
    case HeaderError::Kind::UnexpectedRepeat: return "header field appears more than once";
    case HeaderError::Kind::OutOfRange: return "numeric value out of range";
    case HeaderError::Kind::NotUtf8: return "not UTF-8";
  }
  return {};
}

}  // namespace tovrek::core
