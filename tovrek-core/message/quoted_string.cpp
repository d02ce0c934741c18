#include "tovrek-core/message/quoted_string.hpp"

#include "tovrek-core/message/scan.hpp"

namespace tovrek::core {

bool is_quoted_string(std::string_view text) {
  std::string_view s = scan::trim_value(text);
  if (s.size() < 2 || s.front() != '"') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      if (i + 1 >= s.size() - 1) return false;  // nothing left to escape inside the quotes
      ++i;
    } else if (s[i] == '"') {
      return i == s.size() - 1;
    }
  }
  return false;
}

}  // namespace tovrek::core
