#include "tovrek-ua/xml/reader.hpp"

#include <utility>

#include "tovrek-base/text.hpp"

namespace tovrek::ua {

std::string to_string(const XmlError& e) {
  switch (e.kind) {
    case XmlError::Kind::Malformed: return "Malformed(" + quoted(e.text) + ")";
    case XmlError::Kind::Refused: return "Refused(" + quoted(e.text) + ")";
    case XmlError::Kind::TooLarge: return "TooLarge(" + quoted(e.text) + ")";
    case XmlError::Kind::NotUtf8: return "NotUtf8";
  }
  return "NotUtf8";
}

std::string_view trim_wide_space(std::string_view s) {
  while (!s.empty() && is_wide_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_wide_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view local_name(std::string_view name) {
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

namespace {

using tl::make_unexpected;

// Offset of the first '>' at or after `from` outside a quoted stretch.
std::optional<size_t> tag_end(std::string_view s, size_t from) {
  char quote = 0;
  for (size_t i = from; i < s.size(); ++i) {
    char c = s[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::nullopt;
}

bool is_xml_char(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

int digit_value(char c, uint32_t base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (base == 16 && c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (base == 16 && c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v;
}

// Whether raw bytes hold a character XML forbids: a C0 control other than tab,
// line feed and carriage return (and form feed, which this reader takes as
// white space), or U+FFFE / U+FFFF. Surrogates and values above U+10FFFF are
// not UTF-8 and are left to the UTF-8 check.
bool has_forbidden_byte(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 && !is_wide_space(static_cast<char>(c))) return true;
    if (c == 0xEF && i + 2 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(bytes[i + 2]) & 0xFE) == 0xBE)
      return true;
  }
  return false;
}

// A numeric reference's name (after '#'); none when it is not acceptable.
std::optional<uint32_t> character_reference(std::string_view name) {
  uint32_t base = 10;
  std::string_view digits = name.substr(1);
  if (!digits.empty() && digits.front() == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    value = value * base + static_cast<uint64_t>(d);
    if (value > UINT32_MAX) return std::nullopt;
  }
  auto cp = static_cast<uint32_t>(value);
  if (!is_xml_char(cp)) return std::nullopt;  // also excludes surrogates and values above U+10FFFF
  return cp;
}

}  // namespace

Result<std::optional<XmlToken>, XmlError> XmlReader::next_token(std::string_view& cursor) {
  size_t skipped = 0;
  auto skip = [&](size_t n) -> bool {
    cursor.remove_prefix(n);
    return ++skipped < kMaxSkipped;
  };
  while (true) {
    if (cursor.empty()) return std::optional<XmlToken>{};
    if (cursor.front() == '<') {
      if (cursor.size() == 1) return make_unexpected(XmlError::malformed("a tag that never opens"));
      char second = cursor[1];
      if (second == '?') {
        size_t close = cursor.find("?>", 1);
        if (close == std::string_view::npos) return make_unexpected(XmlError::malformed("a processing instruction"));
        if (!skip(close + 2)) return make_unexpected(XmlError::too_large("element count"));
        continue;
      }
      if (second == '!') {
        if (cursor.substr(2, 2) != "--") return make_unexpected(XmlError::refused("a declaration or CDATA section"));
        size_t close = cursor.find("-->", 2);
        if (close == std::string_view::npos) return make_unexpected(XmlError::malformed("a comment"));
        if (!skip(close + 3)) return make_unexpected(XmlError::too_large("element count"));
        continue;
      }
      if (second == '/') {
        auto gt = tag_end(cursor, 1);
        if (!gt) return make_unexpected(XmlError::malformed("a tag that never ends"));
        XmlToken tok{XmlToken::Kind::End, trim_wide_space(cursor.substr(2, *gt - 2)), {}, {}};
        cursor.remove_prefix(*gt + 1);
        return std::optional<XmlToken>{tok};
      }
      auto gt = tag_end(cursor, 1);
      if (!gt) return make_unexpected(XmlError::malformed("a tag that never ends"));
      std::string_view content = cursor.substr(1, *gt - 1);
      XmlToken::Kind kind = XmlToken::Kind::Start;
      if (!content.empty() && content.back() == '/') {
        kind = XmlToken::Kind::Empty;
        content.remove_suffix(1);
      }
      size_t name_end = 0;
      while (name_end < content.size() && !is_wide_space(content[name_end])) ++name_end;
      if (name_end == 0) return make_unexpected(XmlError::malformed("a tag with no name"));
      XmlToken tok{kind, content.substr(0, name_end), content.substr(name_end), {}};
      cursor.remove_prefix(*gt + 1);
      return std::optional<XmlToken>{tok};
    }
    size_t lt = cursor.find('<');
    std::string_view run = cursor.substr(0, lt);
    bool blank = true;
    for (char c : run) {
      if (!is_xml_space(c)) {
        blank = false;
        break;
      }
    }
    if (blank) {
      if (!skip(run.size())) return make_unexpected(XmlError::too_large("element count"));
      continue;
    }
    if (run.size() > kMaxTextRun) return make_unexpected(XmlError::too_large("element content"));
    cursor.remove_prefix(run.size());
    return std::optional<XmlToken>{XmlToken{XmlToken::Kind::Text, {}, {}, run}};
  }
}

Result<XmlElement, XmlError> XmlReader::document(ByteSpan bytes, const XmlLimits& limits) {
  if (bytes.size() > limits.max_bytes) return make_unexpected(XmlError::too_large("document"));
  std::string_view cursor = as_text(bytes);
  if (cursor.starts_with("\xEF\xBB\xBF")) cursor.remove_prefix(3);
  if (limits.max_tokens == 0) return make_unexpected(XmlError::too_large("element count"));

  std::vector<XmlElement> open;
  std::optional<XmlElement> root;
  auto complete = [&](XmlElement&& element) {
    if (open.empty()) root = std::move(element);
    else open.back().children.push_back(std::move(element));
  };
  for (size_t step = 0; step < limits.max_tokens; ++step) {
    auto token = next_token(cursor);
    if (!token) return make_unexpected(token.error());
    if (!*token) {
      if (!open.empty()) return make_unexpected(XmlError::malformed("an element never closed"));
      if (!root) return make_unexpected(XmlError::malformed("no root element"));
      return std::move(*root);
    }
    const XmlToken& tok = **token;
    switch (tok.kind) {
      case XmlToken::Kind::Start:
      case XmlToken::Kind::Empty: {
        if (root) return make_unexpected(XmlError::malformed("markup after the root element"));
        if (open.size() >= limits.max_depth) return make_unexpected(XmlError::too_large("nesting"));
        XmlElement element{local_name(tok.name), tok.attributes, {}, {}};
        if (tok.kind == XmlToken::Kind::Start) open.push_back(std::move(element));
        else complete(std::move(element));
        break;
      }
      case XmlToken::Kind::End: {
        if (open.empty()) return make_unexpected(XmlError::malformed("closing tag does not match"));
        XmlElement element = std::move(open.back());
        open.pop_back();
        if (element.name != local_name(tok.name)) return make_unexpected(XmlError::malformed("closing tag does not match"));
        complete(std::move(element));
        break;
      }
      case XmlToken::Kind::Text: {
        if (open.empty()) return make_unexpected(XmlError::malformed("text outside the root element"));
        auto resolved = reference(tok.text);
        if (!resolved) return make_unexpected(resolved.error());
        std::string& text = open.back().text;
        text += *resolved;
        if (text.size() > limits.max_text) return make_unexpected(XmlError::too_large("element content"));
        break;
      }
    }
  }
  return make_unexpected(XmlError::too_large("element count"));
}

Result<std::optional<std::string>, XmlError> XmlReader::attributes(std::string_view text, std::string_view name) {
  size_t pos = 0;
  size_t examined = 0;
  while (true) {
    while (pos < text.size() && is_wide_space(text[pos])) ++pos;
    if (pos == text.size()) return std::optional<std::string>{};
    size_t eq = text.find('=', pos);
    if (eq == std::string_view::npos) return make_unexpected(XmlError::malformed("attribute without a value"));
    std::string_view attr_name = trim_wide_space(text.substr(pos, eq - pos));
    size_t p = eq + 1;
    while (p < text.size() && is_wide_space(text[p])) ++p;
    if (p == text.size() || (text[p] != '"' && text[p] != '\''))
      return make_unexpected(XmlError::malformed("attribute value is not quoted"));
    size_t close = text.find(text[p], p + 1);
    if (close == std::string_view::npos) return make_unexpected(XmlError::malformed("attribute value never closes"));
    std::string_view value = text.substr(p + 1, close - p - 1);
    if (value.size() > kMaxAttributeValue) return make_unexpected(XmlError::too_large("attribute value"));
    if (ascii_iequals(local_name(attr_name), name)) {
      auto resolved = reference(value);
      if (!resolved) return make_unexpected(resolved.error());
      return std::optional<std::string>{std::move(*resolved)};
    }
    if (++examined == kMaxAttributesExamined) return make_unexpected(XmlError::too_large("attribute count"));
    pos = close + 1;
  }
}

Result<std::optional<std::string>, XmlError> XmlReader::attribute(std::string_view text, std::string_view name) {
  auto value = attributes(text, name);
  if (value && *value && !is_utf8(**value)) return make_unexpected(XmlError::not_utf8());
  return value;
}

Result<std::string, XmlError> XmlReader::reference(std::string_view bytes) {
  if (bytes.size() > kMaxReferenceInput) return make_unexpected(XmlError::too_large("value"));
  // Written raw, a character that is refused as a reference is refused alike.
  if (has_forbidden_byte(bytes)) return make_unexpected(XmlError::refused("a character reference"));
  size_t amp = bytes.find('&');
  if (amp == std::string_view::npos) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  size_t count = 0;
  while (amp != std::string_view::npos) {
    out.append(bytes.substr(pos, amp - pos));
    if (++count > kMaxReferences) return make_unexpected(XmlError::too_large("references"));
    size_t semi = bytes.find(';', amp + 1);
    if (semi == std::string_view::npos || semi - amp > kMaxReferenceName + 1)
      return make_unexpected(XmlError::malformed("a reference that never ends"));
    std::string_view ref = bytes.substr(amp + 1, semi - amp - 1);
    if (ref == "lt") out.push_back('<');
    else if (ref == "gt") out.push_back('>');
    else if (ref == "amp") out.push_back('&');
    else if (ref == "apos") out.push_back('\'');
    else if (ref == "quot") out.push_back('"');
    else if (!ref.empty() && ref.front() == '#') {
      auto cp = character_reference(ref);
      if (!cp) return make_unexpected(XmlError::refused("a character reference"));
      append_utf8(out, *cp);
    } else {
      return make_unexpected(XmlError::refused("an entity reference"));
    }
    pos = semi + 1;
    amp = bytes.find('&', pos);
  }
  out.append(bytes.substr(pos));
  return out;
}

Result<ElementState, XmlError> XmlReader::state_attribute(std::string_view text) {
  auto value = attributes(text, "state");
  if (!value) return make_unexpected(value.error());
  if (!*value) return ElementState::Full;
  if (ascii_iequals(**value, "full")) return ElementState::Full;
  if (ascii_iequals(**value, "partial")) return ElementState::Partial;
  if (ascii_iequals(**value, "deleted")) return ElementState::Deleted;
  return make_unexpected(XmlError::malformed("state is not full, partial or deleted"));
}

const XmlElement* XmlElement::child(std::string_view child_name) const {
  for (const auto& c : children)
    if (c.name == child_name) return &c;
  return nullptr;
}

Result<std::string, XmlError> XmlElement::trimmed_text() const {
  std::string_view t = trim_wide_space(text);
  if (!is_utf8(t)) return make_unexpected(XmlError::not_utf8());
  return std::string(t);
}

Result<std::optional<std::string>, XmlError> XmlElement::child_text(std::string_view child_name) const {
  const XmlElement* c = child(child_name);
  if (c == nullptr) return std::optional<std::string>{};
  auto t = c->trimmed_text();
  if (!t) return make_unexpected(t.error());
  return std::optional<std::string>{std::move(*t)};
}

}  // namespace tovrek::ua
