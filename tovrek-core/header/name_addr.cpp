// Reading a name-addr: display name, angle brackets, addr-spec, in that order.
#include "tovrek-core/header/name_addr.hpp"

#include "tovrek-base/text.hpp"
#include "tovrek-core/message/scan.hpp"
#include "tovrek-core/message/token.hpp"

namespace tovrek::core {
namespace {

// The end (one past the closing quote) of the quoted display name at the start of `a`.
Result<size_t, HeaderError> quoted_end(std::string_view a) {
  size_t i = 1;
  while (i < a.size()) {
    auto c = static_cast<unsigned char>(a[i]);
    if (c == '\r' || c == '\n') {
      if (c == '\r') {
        if (i + 1 >= a.size() || a[i + 1] != '\n')
          return make_unexpected(HeaderError::malformed("bare CR or LF in a quoted string"));
        ++i;
      }
      ++i;
      if (i >= a.size() || (a[i] != ' ' && a[i] != '\t'))
        return make_unexpected(HeaderError::malformed("bare CR or LF in a quoted string"));
      continue;
    }
    if ((c < 32 && c != '\t') || c == 127)
      return make_unexpected(HeaderError::malformed("control byte in a quoted string"));
    if (c == '\\') {
      if (i + 1 >= a.size()) return make_unexpected(HeaderError::malformed("quoted string ends in a backslash"));
      auto n = static_cast<unsigned char>(a[i + 1]);
      if (n == '\r' || n == '\n' || n >= 128)
        return make_unexpected(HeaderError::malformed("CR and LF cannot be escaped"));
      i += 2;
      continue;
    }
    if (c == '"') return i + 1;
    ++i;
  }
  return make_unexpected(HeaderError::malformed("unterminated quoted string"));
}

bool is_token_run(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!is_token_byte(c) && !scan::is_value_blank(c)) return false;
  return true;
}

}  // namespace

Result<NameAddr, HeaderError> NameAddr::parse(std::string_view value) {
  ParamsSplit split = split_params(value);
  std::string_view a = split.main;
  if (a.empty()) return make_unexpected(HeaderError::malformed("empty address"));

  std::optional<std::string_view> display;
  size_t open = std::string_view::npos;  // the "<", when there is one
  if (a.front() == '"') {
    auto end = quoted_end(a);
    if (!end) return make_unexpected(end.error());
    display = a.substr(0, *end);
    size_t i = *end;
    while (i < a.size() && scan::is_value_blank(a[i])) ++i;
    if (i >= a.size() || a[i] != '<')
      return make_unexpected(HeaderError::malformed("a display name needs angle brackets"));
    open = i;
  } else if (a.front() == '<') {
    open = 0;
  } else {
    open = a.find('<');
    if (open != std::string_view::npos) {
      std::string_view name = trim_blank(a.substr(0, open));
      if (!is_token_run(name))
        return make_unexpected(HeaderError::malformed("display name is neither a token run nor a quoted string"));
      display = name;
    } else if (a.find(',') != std::string_view::npos || a.find('?') != std::string_view::npos) {
      return make_unexpected(
          HeaderError::malformed("an addr-spec with a comma or a question mark needs angle brackets"));
    }
  }

  std::string_view spec;
  bool bracketed = open != std::string_view::npos;
  if (bracketed) {
    size_t close = a.find('>', open + 1);
    if (close == std::string_view::npos) return make_unexpected(HeaderError::malformed("name-addr has no closing >"));
    if (close + 1 != a.size()) return make_unexpected(HeaderError::malformed("trailing bytes after the addr-spec"));
    spec = a.substr(open + 1, close - open - 1);
  } else {
    spec = a;
  }
  if (spec.empty()) return make_unexpected(HeaderError::malformed("no addr-spec"));
  for (char c : spec)
    if (scan::is_value_blank(c)) return make_unexpected(HeaderError::malformed("whitespace inside the addr-spec"));
  if (!is_utf8(spec)) return make_unexpected(HeaderError::malformed("addr-spec"));
  auto uri = Uri::parse(spec);
  if (!uri) return make_unexpected(HeaderError::malformed("addr-spec"));

  NameAddr n(std::move(*uri));
  n.display_ = display;
  n.addr_spec_ = spec;
  n.bracketed_ = bracketed;
  n.value_ = value;
  n.params_ = split.params;
  return n;
}

std::optional<std::string> NameAddr::display_name() const {
  if (!display_) return std::nullopt;
  CowText unfolded = unfold(*display_);
  return std::string(unquote(unfolded.view()).view());
}

std::optional<Result<uint16_t, HeaderError>> NameAddr::qvalue() const {
  Params p(params_);
  std::optional<Param> q;
  while (auto param = p.next())
    if (ascii_iequals(param->name, "q")) {
      q = param;
      break;
    }
  if (!q) return std::nullopt;
  using R = Result<uint16_t, HeaderError>;
  if (!q->value) return R(make_unexpected(HeaderError::malformed("qvalue is 0 or 1")));
  CowText text = unquote(*q->value);
  std::string_view v = trim_blank(text.view());
  size_t dot = v.find('.');
  std::string_view whole = v.substr(0, dot);
  if (whole != "0" && whole != "1") return R(make_unexpected(HeaderError::malformed("qvalue is 0 or 1")));
  unsigned thousandths = whole == "1" ? 1000 : 0;
  if (dot != std::string_view::npos) {
    std::string_view frac = v.substr(dot + 1);
    if (frac.size() > 3) return R(make_unexpected(HeaderError::malformed("qvalue takes at most three decimals")));
    unsigned scale = 100, f = 0;
    for (char c : frac) {
      if (c < '0' || c > '9') return R(make_unexpected(HeaderError::malformed("qvalue takes at most three decimals")));
      f += static_cast<unsigned>(c - '0') * scale;
      scale /= 10;
    }
    if (whole == "1" && f != 0) return R(make_unexpected(HeaderError::malformed("qvalue is at most 1.000")));
    thousandths += f;
  }
  return R(static_cast<uint16_t>(thousandths));
}

std::optional<Result<Decimal, HeaderError>> NameAddr::expires() const {
  Params p(params_);
  while (auto param = p.next()) {
    if (!ascii_iequals(param->name, "expires")) continue;
    using R = Result<Decimal, HeaderError>;
    if (!param->value) return R(make_unexpected(HeaderError::malformed("expected digits")));
    CowText text = unquote(*param->value);
    auto d = parse_delta_seconds(text.view());
    if (!d) return R(make_unexpected(d.error()));
    return R(*d);
  }
  return std::nullopt;
}

Result<void, HeaderError> check_tag(const NameAddr& address) {
  auto tag = address.tag();
  if (!tag) return {};
  std::string_view t = tag->view();
  if (t.empty() || has_non_token_byte(t)) return make_unexpected(HeaderError::malformed("a tag is a token"));
  return {};
}

Result<NameAddr, HeaderError> parse_route_entry(std::string_view element) {
  auto n = NameAddr::parse(element);
  if (!n) return n;
  if (!n->bracketed()) return make_unexpected(HeaderError::malformed("a route entry has to be in angle brackets"));
  return n;
}

std::optional<Result<Uri, HeaderError>> RouteUris::next() {
  auto element = list_.next();
  if (!element) return std::nullopt;
  using R = Result<Uri, HeaderError>;
  auto entry = parse_route_entry(*element);
  if (!entry) return R(make_unexpected(entry.error()));
  return R(entry->uri());
}

}  // namespace tovrek::core
