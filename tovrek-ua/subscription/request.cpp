/*
 * Walks the Privacy fields of a header list piece by piece, split at semicolons, until one asks
 * for more than none.
 */
#include "tovrek-ua/subscription/request.hpp"

#include "tovrek-base/text.hpp"
#include "tovrek-core/header/text.hpp"

namespace tovrek::ua {

bool privacy_from_headers(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (!ascii_iequals(name, "Privacy")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t cut = rest.find(';');
      std::string_view piece = core::trim_blank(rest.substr(0, cut));
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
      // With "none; id" the first piece is passed over and the second gives true.
      if (!piece.empty() && !ascii_iequals(piece, "none")) return true;
    }
  }
  return false;
}

}  // namespace tovrek::ua
