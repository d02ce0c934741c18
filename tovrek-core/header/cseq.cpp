#include "tovrek-core/header/cseq.hpp"

#include <array>

#include "tovrek-core/header/text.hpp"
#include "tovrek-core/message/scan.hpp"

namespace tovrek::core {
namespace {

// Splits into at most N+1 whitespace-separated words; returns the count seen.
template <size_t N>
size_t words(std::string_view t, std::array<std::string_view, N>& out) {
  size_t n = 0, i = 0;
  while (i < t.size()) {
    while (i < t.size() && scan::is_value_blank(t[i])) ++i;
    if (i >= t.size()) break;
    size_t s = i;
    while (i < t.size() && !scan::is_value_blank(t[i])) ++i;
    if (n < N) out[n] = t.substr(s, i - s);
    ++n;
    if (n > N) break;
  }
  return n;
}

}  // namespace

Result<uint32_t, HeaderError> parse_u32_digits(std::string_view d) {
  if (d.empty()) return make_unexpected(HeaderError::malformed("expected digits"));
  uint64_t v = 0;
  bool fits = true;
  for (char c : d) {
    if (c < '0' || c > '9') return make_unexpected(HeaderError::malformed("expected digits"));
    if (fits) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > UINT32_MAX) fits = false;
    }
  }
  if (!fits) return make_unexpected(HeaderError::out_of_range());
  return static_cast<uint32_t>(v);
}

Result<CSeq, HeaderError> CSeq::parse(std::string_view value) {
  std::array<std::string_view, 2> w;
  if (words(value, w) != 2) return make_unexpected(HeaderError::malformed("CSeq is a number and a method"));
  auto n = parse_u32_digits(w[0]);
  if (!n) return make_unexpected(n.error());
  auto m = Method::parse(w[1]);
  if (!m) return make_unexpected(HeaderError::malformed("CSeq method is not a token"));
  return CSeq{*n, *m};
}

Result<RAck, HeaderError> RAck::parse(std::string_view value) {
  std::array<std::string_view, 3> w;
  if (words(value, w) != 3) return make_unexpected(HeaderError::malformed("RAck is two numbers and a method"));
  auto r = parse_u32_digits(w[0]);
  if (!r) return make_unexpected(r.error());
  auto c = parse_u32_digits(w[1]);
  if (!c) return make_unexpected(c.error());
  auto m = Method::parse(w[2]);
  if (!m) return make_unexpected(HeaderError::malformed("RAck method is not a token"));
  return RAck{*r, *c, *m};
}

}  // namespace tovrek::core
