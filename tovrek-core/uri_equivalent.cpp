// URI comparison as RFC 3261 section 19.1.4 has it.
#include <array>

#include "tovrek-base/hex.hpp"
#include "tovrek-base/text.hpp"
#include "tovrek-core/message/fold.hpp"
#include "tovrek-core/uri.hpp"

namespace tovrek::core {
namespace {

constexpr bool is_unreserved(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '!': case '~': case '*': case '\'': case '(': case ')': return true;
    default: return false;
  }
}

bool norm_equal(std::string_view a, std::string_view b) {
  // Text without escapes is its own normal form: skip the copies.
  if (a.find('%') == std::string_view::npos && b.find('%') == std::string_view::npos) return a == b;
  return normalize_escapes(a) == normalize_escapes(b);
}

bool optional_equal(const std::optional<std::string_view>& a, const std::optional<std::string_view>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || norm_equal(*a, *b);
}

bool host_equal(const UriHost& a, const UriHost& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == UriHost::Kind::Name) return ascii_iequals(a.name, b.name);
  return a.address == b.address;
}

bool is_significant_param(std::string_view name) {
  for (std::string_view s : {"user", "ttl", "method", "maddr", "transport"})
    if (escaped_iequals(name, s)) return true;
  return false;
}

// Every parameter of `a` matched in `b` with an equal value, or ignorable.
bool params_covered(std::string_view a, std::string_view b) {
  auto it = Uri::params_iter(a);
  while (auto p = it.next()) {
    std::optional<UriParam> match;
    auto jt = Uri::params_iter(b);
    while (auto q = jt.next())
      if (escaped_iequals(p->name, q->name)) {
        match = q;
        break;
      }
    if (match) {
      if (!escaped_iequals(p->value.value_or(""), match->value.value_or(""))) return false;
    } else if (is_significant_param(p->name)) {
      return false;
    }
  }
  return true;
}

// Every header of `a` present in `b` with the same value, occurrence by occurrence.
bool headers_covered(std::string_view a, std::string_view b) {
  auto it = Uri::headers_iter(a);
  size_t index = 0;
  while (auto h = it.next()) {
    size_t before = 0;
    auto kt = Uri::headers_iter(a);
    for (size_t k = 0; k < index; ++k)
      if (escaped_iequals(kt.next()->name, h->name)) ++before;
    ++index;
    std::optional<UriHeader> match;
    auto jt = Uri::headers_iter(b);
    size_t seen = 0;
    while (auto q = jt.next())
      if (escaped_iequals(q->name, h->name) && seen++ == before) {
        match = q;
        break;
      }
    if (!match || !norm_equal(h->value, match->value)) return false;
  }
  return true;
}

}  // namespace

std::string normalize_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    int hi = i + 1 < text.size() ? hex_digit_value(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      out += "%25";
      continue;
    }
    auto byte = static_cast<unsigned char>(hi << 4 | lo);
    if (is_unreserved(byte)) {
      out.push_back(static_cast<char>(byte));
    } else {
      out.push_back('%');
      out.push_back(ascii_upper(text[i + 1]));
      out.push_back(ascii_upper(text[i + 2]));
    }
    i += 2;
  }
  return out;
}

bool escaped_iequals(std::string_view a, std::string_view b) {
  // Names are short and rarely escaped: skip the copies when neither is.
  if (a.find('%') == std::string_view::npos && b.find('%') == std::string_view::npos) return fold_equal(a, b);
  return fold_equal(normalize_escapes(a), normalize_escapes(b));
}

bool Uri::equivalent(const Uri& a, const Uri& b) {
  // The kept layout refuses most pairs before any part is compared: a
  // request is held against every account this way.
  if (a.sip_layout_ && b.sip_layout_ &&
      (a.sips_ != b.sips_ || a.has_user_ != b.has_user_ || a.has_password_ != b.has_password_ ||
       a.has_port_ != b.has_port_ || (a.has_port_ && a.port_ != b.port_) || a.host_kind_ != b.host_kind_))
    return false;
  UriParts pa = a.split(), pb = b.split();
  auto* oa = std::get_if<OpaqueUri>(&pa);
  auto* ob = std::get_if<OpaqueUri>(&pb);
  if (oa && ob) return oa->scheme == ob->scheme && oa->rest == ob->rest;
  if (oa || ob) return false;
  const SipUri& x = std::get<SipUri>(pa);
  const SipUri& y = std::get<SipUri>(pb);
  if (x.sips != y.sips) return false;
  if (!optional_equal(x.user, y.user) || !optional_equal(x.password, y.password)) return false;
  if (!host_equal(x.host, y.host)) return false;
  if (x.port != y.port) return false;
  if (!params_covered(x.params, y.params) || !params_covered(y.params, x.params)) return false;
  return headers_covered(x.headers, y.headers) && headers_covered(y.headers, x.headers);
}

}  // namespace tovrek::core
