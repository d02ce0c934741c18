#include "tovrek-ua/xml/writer.hpp"

namespace tovrek::ua {

namespace {

using tl::make_unexpected;

// Length of the UTF-8 sequence starting at s[i] (1 for anything unexpected, so
// the walk always advances).
size_t sequence_length(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return i + n <= s.size() ? n : 1;
}

bool is_c1_control(std::string_view ch) {
  return ch.size() == 2 && static_cast<unsigned char>(ch[0]) == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
}

bool is_nonchar_fffe_ffff(std::string_view ch) { return ch == "\xEF\xBF\xBE" || ch == "\xEF\xBF\xBF"; }

// The escape both rules share for markup characters; false when `c` is none.
bool markup_escape(std::string& out, char c) {
  switch (c) {
    case '"': out += "&quot;"; return true;
    case '&': out += "&amp;"; return true;
    case '\'': out += "&apos;"; return true;
    case '<': out += "&lt;"; return true;
    case '>': out += "&gt;"; return true;
    default: return false;
  }
}

}  // namespace

Result<void, XmlRefusal> XmlWriter::escape(std::string& out, std::string_view text, bool in_attribute) {
  constexpr XmlRefusal too_long{"a value too long to read back"};
  if (text.size() > kMaxEscaped) return make_unexpected(too_long);
  size_t start = out.size();
  for (size_t i = 0; i < text.size();) {
    size_t n = sequence_length(text, i);
    std::string_view ch = text.substr(i, n);
    i += n;
    char c = ch[0];
    if (n == 1) {
      if (c == '\t') out += in_attribute ? "&#9;" : "\t";
      else if (c == '\n') out += in_attribute ? "&#10;" : "\n";
      else if (c == '\r') out += "&#13;";
      else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return make_unexpected(XmlRefusal{"a control character"});
      else if (!markup_escape(out, c)) out.push_back(c);
      continue;
    }
    if (is_c1_control(ch)) return make_unexpected(XmlRefusal{"a control character"});
    if (is_nonchar_fffe_ffff(ch)) return make_unexpected(XmlRefusal{"a character XML excludes"});
    out.append(ch);
  }
  if (out.size() - start > kMaxEscaped) return make_unexpected(too_long);
  return {};
}

Result<void, XmlRefusal> XmlWriter::escape_text(std::string& out, std::string_view text) {
  constexpr XmlRefusal cannot{"a character XML cannot carry"};
  for (size_t i = 0; i < text.size();) {
    size_t n = sequence_length(text, i);
    std::string_view ch = text.substr(i, n);
    i += n;
    char c = ch[0];
    if (n == 1) {
      if (c == '\t' || c == '\n' || c == '\r') out.push_back(c);
      else if (static_cast<unsigned char>(c) < 0x20) return make_unexpected(cannot);
      else if (!markup_escape(out, c)) out.push_back(c);
      continue;
    }
    if (is_nonchar_fffe_ffff(ch)) return make_unexpected(cannot);
    out.append(ch);
  }
  return {};
}

Result<void, XmlRefusal> XmlWriter::start_tag(std::string& out, size_t depth, std::string_view name,
                                              std::span<const XmlAttribute> attributes) {
  out.append(2 * depth, ' ');
  out.push_back('<');
  out.append(name);
  for (const auto& [attr, value] : attributes) {
    if (value.empty()) return make_unexpected(XmlRefusal{"an empty attribute"});
    out.push_back(' ');
    out.append(attr);
    out += "=\"";
    auto escaped = escape(out, value, true);
    if (!escaped) return escaped;
    out.push_back('"');
  }
  out.push_back('>');
  return {};
}

}  // namespace tovrek::ua
