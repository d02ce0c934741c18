#include "tovrek-identity/numbers/passport_dest.hpp"

#include "tovrek-identity/numbers/normalize_uri.hpp"

namespace tovrek::identity {

PassportDest PassportDest::from_tn(const CanonicalTn& number) { return PassportDest{{number.text()}, {}}; }

PassportDest PassportDest::from_uri(std::string_view uri) { return PassportDest{{}, {normalize_uri(uri)}}; }

bool PassportDest::contains_tn(const CanonicalTn& number) const {
  for (const std::string& t : tn)
    if (t == number.text()) return true;
  return false;
}

bool PassportDest::contains_uri(std::string_view wanted) const {
  const std::string needle = normalize_uri(wanted);
  for (const std::string& u : uri)
    if (normalize_uri(u) == needle) return true;
  return false;
}

}  // namespace tovrek::identity
