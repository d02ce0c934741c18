#include "tovrek-core/uri_params.hpp"

namespace tovrek::core {
namespace {

// Takes the piece before the next separator; a trailing separator yields
// nothing more.
std::string_view take(std::string_view& rest, char sep) {
  size_t cut = rest.find(sep);
  std::string_view piece = rest.substr(0, cut);
  rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
  return piece;
}

}  // namespace

std::optional<UriParam> UriParamIter::next() {
  if (rest_.empty()) return std::nullopt;
  std::string_view piece = take(rest_, ';');
  size_t eq = piece.find('=');
  if (eq == std::string_view::npos) return UriParam{piece, std::nullopt};
  return UriParam{piece.substr(0, eq), piece.substr(eq + 1)};
}

std::optional<UriHeader> UriHeaderIter::next() {
  if (rest_.empty()) return std::nullopt;
  std::string_view piece = take(rest_, '&');
  size_t eq = piece.find('=');
  if (eq == std::string_view::npos) return UriHeader{piece, {}};
  return UriHeader{piece.substr(0, eq), piece.substr(eq + 1)};
}

}  // namespace tovrek::core
