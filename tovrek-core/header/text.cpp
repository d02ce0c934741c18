#include "tovrek-core/header/text.hpp"

#include "tovrek-core/message/fold.hpp"
#include "tovrek-core/message/scan.hpp"

namespace tovrek::core {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view trim_blank(std::string_view t) {
  size_t a = 0, b = t.size();
  while (a < b && scan::is_value_blank(t[a])) ++a;
  while (b > a && scan::is_value_blank(t[b - 1])) --b;
  return t.substr(a, b - a);
}

size_t find_outside_quotes(std::string_view t, char sep, size_t from) {
  bool quoted = false, angle = false;
  for (size_t i = from; i < t.size(); ++i) {
    char c = t[i];
    if (quoted) {
      if (c == '\\') ++i;  // the next byte is ordinary
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    else if (angle) { if (c == '>') angle = false; }
    else if (c == '<') angle = true;
    else if (c == sep) return i;
  }
  return std::string_view::npos;
}

Result<Decimal, HeaderError> parse_delta_seconds(std::string_view text) {
  std::string_view t = trim_blank(text);
  if (t.empty()) return make_unexpected(HeaderError::malformed("expected digits"));
  Decimal d;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return make_unexpected(HeaderError::malformed("expected digits"));
    if (d.fits) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > UINT32_MAX) d.fits = false;
    }
    if (d.digits < UINT32_MAX) ++d.digits;
  }
  d.value = d.fits ? static_cast<uint32_t>(v) : 0;
  return d;
}

ParamsSplit split_params(std::string_view value) {
  size_t semi = find_outside_quotes(value, ';');
  if (semi == std::string_view::npos) return {trim_blank(value), {}};
  return {trim_blank(value.substr(0, semi)), value.substr(semi + 1)};
}

std::optional<Param> Params::next() {
  while (!done_) {
    std::string_view piece;
    size_t semi = find_outside_quotes(rest_, ';');
    if (semi == std::string_view::npos) {
      piece = rest_;
      rest_ = {};
      done_ = true;
    } else {
      piece = rest_.substr(0, semi);
      rest_ = rest_.substr(semi + 1);
    }
    piece = trim_blank(piece);
    if (piece.empty()) continue;
    size_t eq = find_outside_quotes(piece, '=');
    if (eq == std::string_view::npos) return Param{piece, std::nullopt};
    return Param{trim_blank(piece.substr(0, eq)), trim_blank(piece.substr(eq + 1))};
  }
  return std::nullopt;
}

std::optional<CowText> Params::find(std::string_view text, std::string_view name) {
  Params p(text);
  while (auto param = p.next()) {
    if (!fold_equal(param->name, name)) continue;
    if (!param->value) return CowText(std::string_view{});
    return unquote(*param->value);
  }
  return std::nullopt;
}

bool Params::has(std::string_view text, std::string_view name) {
  Params p(text);
  while (auto param = p.next())
    if (fold_equal(param->name, name)) return true;
  return false;
}

std::optional<std::string_view> ListSplitter::next() {
  if (done_) return std::nullopt;
  size_t comma = find_outside_quotes(rest_, ',');
  std::string_view element;
  if (comma == std::string_view::npos) {
    element = rest_;
    rest_ = {};
    done_ = true;
  } else {
    element = rest_.substr(0, comma);
    rest_ = rest_.substr(comma + 1);
  }
  return trim_blank(element);
}

CowText unfold(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return CowText(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      while (i + 1 < text.size() && scan::is_value_blank(text[i + 1])) ++i;
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return CowText(std::move(out));
}

CowText unquote(std::string_view text) {
  std::string_view t = trim_blank(text);
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return CowText(t);
  std::string_view inner = t.substr(1, t.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return CowText(inner);
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
    out.push_back(inner[i]);
  }
  return CowText(std::move(out));
}

CowText percent_decode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return CowText(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return CowText(std::move(out));
}

std::string_view strip_brackets(std::string_view t) {
  while (!t.empty() && (t.front() == '[' || t.front() == ']')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '[' || t.back() == ']')) t.remove_suffix(1);
  return t;
}

}  // namespace tovrek::core
