#include "tovrek-identity/json/reader.hpp"

#include "tovrek-base/hex.hpp"
#include "tovrek-base/text.hpp"

namespace tovrek::identity {
namespace {

bool is_ws(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_ws(ByteSpan in, size_t& pos) {
  while (pos < in.size() && is_ws(in[pos])) ++pos;
}

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Four hex digits at in[pos] as a UTF-16 code unit.
std::optional<uint32_t> read_hex4(ByteSpan in, size_t pos) {
  if (pos + 4 > in.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    int h = hex_digit_value(static_cast<char>(in[pos + i]));
    if (h < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(h);
  }
  return v;
}

std::optional<JsonValue> parse_number(ByteSpan in, size_t& pos) {
  size_t p = pos;
  if (p < in.size() && in[p] == '-') ++p;
  if (p >= in.size() || !is_digit(in[p])) return std::nullopt;
  if (in[p] == '0') {
    ++p;
  } else {
    while (p < in.size() && is_digit(in[p])) ++p;
  }
  if (p < in.size() && in[p] == '.') {
    ++p;
    if (p >= in.size() || !is_digit(in[p])) return std::nullopt;
    while (p < in.size() && is_digit(in[p])) ++p;
  }
  if (p < in.size() && (in[p] == 'e' || in[p] == 'E')) {
    ++p;
    if (p < in.size() && (in[p] == '+' || in[p] == '-')) ++p;
    if (p >= in.size() || !is_digit(in[p])) return std::nullopt;
    while (p < in.size() && is_digit(in[p])) ++p;
  }
  JsonValue v = JsonValue::number(std::string(as_text(in.subspan(pos, p - pos))));
  pos = p;
  return v;
}

bool literal(ByteSpan in, size_t& pos, std::string_view word) {
  if (in.size() - pos < word.size() || as_text(in.subspan(pos, word.size())) != word) return false;
  pos += word.size();
  return true;
}

std::optional<JsonValue> parse_array(ByteSpan in, size_t& pos, size_t depth) {
  ++pos;  // '['
  JsonValue::Array elements;
  skip_ws(in, pos);
  if (pos < in.size() && in[pos] == ']') {
    ++pos;
    return JsonValue::array(std::move(elements));
  }
  for (;;) {
    skip_ws(in, pos);
    auto v = parse_json(in, pos, depth + 1);
    if (!v) return std::nullopt;
    elements.push_back(std::move(*v));
    skip_ws(in, pos);
    if (pos >= in.size()) return std::nullopt;
    if (in[pos] == ',') {
      ++pos;
      continue;
    }
    if (in[pos] != ']') return std::nullopt;
    ++pos;
    return JsonValue::array(std::move(elements));
  }
}

std::optional<JsonValue> parse_object(ByteSpan in, size_t& pos, size_t depth) {
  ++pos;  // '{'
  JsonValue::Object members;
  skip_ws(in, pos);
  if (pos < in.size() && in[pos] == '}') {
    ++pos;
    return JsonValue::object(std::move(members));
  }
  for (;;) {
    skip_ws(in, pos);
    if (pos >= in.size() || in[pos] != '"') return std::nullopt;
    auto name = parse_json_string(in, pos);
    if (!name) return std::nullopt;
    for (const JsonMember& m : members)
      if (m.name == *name) return std::nullopt;
    skip_ws(in, pos);
    if (pos >= in.size() || in[pos] != ':') return std::nullopt;
    ++pos;
    skip_ws(in, pos);
    auto v = parse_json(in, pos, depth + 1);
    if (!v) return std::nullopt;
    members.push_back(JsonMember{std::move(*name), std::move(*v)});
    skip_ws(in, pos);
    if (pos >= in.size()) return std::nullopt;
    if (in[pos] == ',') {
      ++pos;
      continue;
    }
    if (in[pos] != '}') return std::nullopt;
    ++pos;
    return JsonValue::object(std::move(members));
  }
}

}  // namespace

std::optional<std::string> parse_json_string(ByteSpan in, size_t& pos) {
  if (pos >= in.size() || in[pos] != '"') return std::nullopt;
  size_t p = pos + 1;
  std::string out;
  for (;;) {
    if (p >= in.size()) return std::nullopt;
    const uint8_t c = in[p];
    if (c == '"') break;
    if (c < 0x20) return std::nullopt;
    if (c != '\\') {
      out += static_cast<char>(c);
      ++p;
      continue;
    }
    if (p + 1 >= in.size()) return std::nullopt;
    const uint8_t e = in[p + 1];
    p += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto unit = read_hex4(in, p);
        if (!unit) return std::nullopt;
        p += 4;
        uint32_t cp = *unit;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (p + 2 > in.size() || in[p] != '\\' || in[p + 1] != 'u') return std::nullopt;
          auto low = read_hex4(in, p + 2);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return std::nullopt;
    }
  }
  if (!is_utf8(out)) return std::nullopt;
  pos = p + 1;
  return out;
}

std::optional<JsonValue> parse_json(ByteSpan in, size_t& pos, size_t depth) {
  if (pos >= in.size()) return std::nullopt;
  size_t p = pos;
  std::optional<JsonValue> v;
  const uint8_t c = in[p];
  if (c == '[' || c == '{') {
    if (depth >= kJsonMaxDepth) return std::nullopt;
    v = c == '[' ? parse_array(in, p, depth) : parse_object(in, p, depth);
  } else if (c == '"') {
    auto s = parse_json_string(in, p);
    if (s) v = JsonValue::string(std::move(*s));
  } else if (c == 'n') {
    if (literal(in, p, "null")) v = JsonValue::null();
  } else if (c == 't') {
    if (literal(in, p, "true")) v = JsonValue::boolean(true);
  } else if (c == 'f') {
    if (literal(in, p, "false")) v = JsonValue::boolean(false);
  } else if (c == '-' || is_digit(c)) {
    v = parse_number(in, p);
  }
  if (v) pos = p;
  return v;
}

std::optional<JsonValue> parse_json_document(ByteSpan input) {
  size_t pos = 0;
  skip_ws(input, pos);
  auto v = parse_json(input, pos, 0);
  if (!v) return std::nullopt;
  skip_ws(input, pos);
  if (pos != input.size()) return std::nullopt;
  return v;
}

}  // namespace tovrek::identity
