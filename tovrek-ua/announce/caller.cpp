/*
 * Compares two URIs by user and host when both split into sip parts, and by full equivalence as
 * soon as either does not.
 */
#include "tovrek-ua/announce/caller.hpp"

#include "tovrek-base/text.hpp"
#include "tovrek-core/header/text.hpp"

namespace tovrek::ua {
namespace {

bool same_user(const std::optional<std::string_view>& a, const std::optional<std::string_view>& b) {
  // A missing user differs from an empty one. Escapes are decoded before comparing, so "%61lice"
  // equals "alice", and case counts.
  if (a.has_value() != b.has_value()) return false;
  return !a || core::percent_decode(*a).view() == core::percent_decode(*b).view();
}

bool same_caller_host(const core::UriHost& a, const core::UriHost& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == core::UriHost::Kind::Name) return ascii_iequals(a.name, b.name);
  return a.address == b.address;
}

}  // namespace

bool uri_matches(const core::Uri& a, const core::Uri& b) {
  std::optional<core::SipUri> x = a.parts(), y = b.parts();
  if (!x || !y) return core::Uri::equivalent(a, b);
  return same_user(x->user, y->user) && same_caller_host(x->host, y->host);
}

}  // namespace tovrek::ua
