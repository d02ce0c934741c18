#pragma once
// A media type (Content-Type): type, subtype and parameters.
#include <string_view>

#include "tovrek-base/result.hpp"
#include "tovrek-core/message/header_error.hpp"

namespace tovrek::core {

struct MediaType {
  std::string_view type;
  std::string_view subtype;
  std::string_view value;        // the whole value
  std::string_view params_text;  // after the first ";"

  static Result<MediaType, HeaderError> parse(std::string_view value);
  // Type and subtype, ASCII case-insensitive.
  bool is(std::string_view type, std::string_view subtype) const;
};

}  // namespace tovrek::core
