#pragma once
// The destination identities of a PASSporT: telephone numbers and URIs, in
// the order given.
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-identity/numbers/canonical_tn.hpp"

namespace tovrek::identity {

struct PassportDest {
  std::vector<std::string> tn;
  std::vector<std::string> uri;

  static PassportDest from_tn(const CanonicalTn& number);
  // The URI is stored in its normalize_uri form.
  static PassportDest from_uri(std::string_view uri);

  bool empty() const { return tn.empty() && uri.empty(); }
  bool contains_tn(const CanonicalTn& number) const;
  // Compares normalised forms, normalising the entries one by one.
  bool contains_uri(std::string_view uri) const;

  bool operator==(const PassportDest&) const = default;
};

}  // namespace tovrek::identity
