#pragma once
// The writing operations under the XML documents the user agent sends: two
// escaping rules and an indented start tag. Each document writer emits its own
// fixed markup around these; every operation appends to a caller's buffer, and on
// a refusal the caller discards the whole buffer.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <span>

#include "tovrek-base/result.hpp"

namespace tovrek::ua {

// Why a value could not be written: one fixed sentence.
struct XmlRefusal {
  std::string_view sentence;
  bool operator==(const XmlRefusal&) const = default;
};
inline std::string to_string(const XmlRefusal& r) { return std::string(r.sentence); }

using XmlAttribute = std::pair<std::string_view, std::string_view>;

struct XmlWriter {
  // The checked escape: refuses control characters and anything whose escaped
  // form the reader could not take back (over 1024 bytes).
  static Result<void, XmlRefusal> escape(std::string& out, std::string_view text, bool in_attribute);
  // The presence escape: refuses only what XML cannot carry; no length limit.
  static Result<void, XmlRefusal> escape_text(std::string& out, std::string_view text);
  // Two spaces per depth, `<`, the name, each attribute (values by the checked
  // escape) and `>`; no line end.
  static Result<void, XmlRefusal> start_tag(std::string& out, size_t depth, std::string_view name,
                                            std::span<const XmlAttribute> attributes);

  static constexpr size_t kMaxEscaped = 1024;
};

}  // namespace tovrek::ua
