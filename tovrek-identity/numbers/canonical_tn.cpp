#include "tovrek-identity/numbers/canonical_tn.hpp"

namespace tovrek::identity {
namespace {

bool is_tn_char(char c) { return (c >= '0' && c <= '9') || c == '*' || c == '#'; }

}  // namespace

bool is_canonical_tn_text(std::string_view text) {
  if (text.empty() || text.size() > CanonicalTn::max_length) return false;
  for (char c : text)
    if (!is_tn_char(c)) return false;
  return true;
}

std::optional<CanonicalTn> CanonicalTn::parse(std::string_view text) {
  if (!is_canonical_tn_text(text)) return std::nullopt;
  return CanonicalTn(std::string(text));
}

std::optional<CanonicalTn> canonical_tn(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::string kept;
  bool digit = false;
  for (char c : text) {
    if (is_tn_char(c)) {
      if (kept.size() == CanonicalTn::max_length) return std::nullopt;
      kept += c;
      digit = digit || (c >= '0' && c <= '9');
    } else if (c != ' ' && c != '(' && c != ')' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  return CanonicalTn(std::move(kept));
}

}  // namespace tovrek::identity
