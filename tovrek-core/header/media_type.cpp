#include "tovrek-core/header/media_type.hpp"

#include "tovrek-base/text.hpp"
#include "tovrek-core/header/text.hpp"

namespace tovrek::core {

Result<MediaType, HeaderError> MediaType::parse(std::string_view value) {
  ParamsSplit split = split_params(value);
  size_t slash = split.main.find('/');
  if (slash == std::string_view::npos) return make_unexpected(HeaderError::malformed("media type has no subtype"));
  MediaType m;
  m.type = trim_blank(split.main.substr(0, slash));
  m.subtype = trim_blank(split.main.substr(slash + 1));
  if (m.type.empty() || m.subtype.empty())
    return make_unexpected(HeaderError::malformed("media type is type/subtype"));
  for (std::string_view part : {m.type, m.subtype})
    for (char c : part)
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
        return make_unexpected(HeaderError::malformed("whitespace inside a media type"));
  m.value = value;
  m.params_text = split.params;
  return m;
}

bool MediaType::is(std::string_view t, std::string_view s) const {
  return ascii_iequals(type, t) && ascii_iequals(subtype, s);
}

}  // namespace tovrek::core
