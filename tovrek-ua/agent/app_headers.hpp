#pragma once
// The rule for header fields the application adds to requests: the value
// may not carry a line break (a field nobody wrote), and the name may not
// be one the stack writes itself (a second copy the two ends read
// differently). It refuses; it never repairs.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "tovrek-base/result.hpp"
#include "tovrek-core/message/header_name.hpp"

namespace tovrek::ua {

struct AppHeaderError {
  enum class Kind : uint8_t { NotAName, ControlByte, WrittenByTheStack };
  Kind kind = Kind::NotAName;
  size_t offset = 0;     // ControlByte: index of the first control byte of the value
  std::string_view name;  // WrittenByTheStack: the canonical name (static text)
  bool operator==(const AppHeaderError&) const = default;
};

std::string to_string(const AppHeaderError& error);

// Whether the field goes on a REGISTER or on any other request.
enum class HeaderForm : uint8_t { Register, Other };

// The field's name, or why it is refused. A bad name is reported before a
// bad value, a bad value before a name the stack writes. An Other name in
// the result borrows `name`.
Result<core::HeaderName, AppHeaderError> check_app_headers(std::string_view name, std::string_view value,
                                                            HeaderForm form);

}  // namespace tovrek::ua
