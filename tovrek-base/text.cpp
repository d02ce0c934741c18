#include "tovrek-base/text.hpp"

#include <fmt/format.h>

namespace tovrek {

namespace {
template <typename Out>
void put_utf8(char32_t c, Out& out) {
  using V = typename Out::value_type;
  if (c < 0x80) {
    out.push_back(static_cast<V>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<V>(0xC0 | (c >> 6)));
    out.push_back(static_cast<V>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<V>(0xE0 | (c >> 12)));
    out.push_back(static_cast<V>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<V>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<V>(0xF0 | (c >> 18)));
    out.push_back(static_cast<V>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<V>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<V>(0x80 | (c & 0x3F)));
  }
}
}  // namespace

void append_utf8(std::string& out, char32_t scalar) { put_utf8(scalar, out); }
void append_utf8(Bytes& out, char32_t scalar) { put_utf8(scalar, out); }

bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::optional<size_t> first_control_byte(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return i;
  }
  return std::nullopt;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tovrek
