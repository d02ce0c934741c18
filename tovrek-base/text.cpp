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

Utf8Step decode_utf8_step(std::string_view text, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char b = p[at];
  if (b < 0x80) return {b, 1};
  // The range of the second byte excludes overlong forms, surrogates and
  // values above U+10FFFF; later bytes are plain continuations.
  size_t need = 0;
  char32_t c = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1, c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2, c = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3, c = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {std::nullopt, 1};
  }
  size_t j = 1;
  for (; j <= need && at + j < text.size(); ++j) {
    const unsigned char t = p[at + j];
    if (t < lo || t > hi) return {std::nullopt, j};
    c = (c << 6) | (t & 0x3F);
    lo = 0x80, hi = 0xBF;
  }
  if (j <= need) return {std::nullopt, j};
  return {c, need + 1};
}

bool is_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_step(text, i);
    if (!step.scalar) return false;
    i += step.length;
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
