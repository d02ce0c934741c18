// Authority of a signing certificate over the calling number.
#include <optional>
#include <string_view>

#include "tovrek-identity/x509/extensions.hpp"

namespace tovrek::identity {
namespace {

// A decimal number of at most 19 digits (fits 64 bits); anything else is none.
std::optional<uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

std::optional<TnCoverage> TnAuthList::covers(std::string_view orig, bool accept_service_provider_codes) const {
  for (const TnEntry& entry : entries)
    if (auto* one = std::get_if<TnEntry::One>(&entry.value); one && one->number == orig)
      return TnCoverage{TnCoverage::Kind::One, {}};
  // Leading zeros are significant: a range only holds numbers written with as
  // many digits as its start.
  if (const auto number = decimal(orig)) {
    for (const TnEntry& entry : entries) {
      auto* range = std::get_if<TnEntry::Range>(&entry.value);
      if (!range || range->start.size() != orig.size()) continue;
      const auto start = decimal(range->start);
      if (start && *start <= *number && *number - *start < range->count)
        return TnCoverage{TnCoverage::Kind::Range, {}};
    }
  }
  if (accept_service_provider_codes)
    for (const TnEntry& entry : entries)
      if (auto* spc = std::get_if<TnEntry::Spc>(&entry.value)) return TnCoverage{TnCoverage::Kind::Spc, spc->code};
  return std::nullopt;
}

}  // namespace tovrek::identity
