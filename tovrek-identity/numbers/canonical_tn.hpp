#pragma once
// Telephone numbers in the canonical form PASSporTs carry (RFC 8224 section
// 8.3): 1 to 15 characters, each a decimal digit, '*' or '#'.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovrek::identity {

class CanonicalTn {
 public:
  static constexpr size_t max_length = 15;

  // Accepts a text only when it already is canonical (no digit required; no '+').
  static std::optional<CanonicalTn> parse(std::string_view text);

  const std::string& text() const { return text_; }
  bool operator==(const CanonicalTn&) const = default;

 private:
  explicit CanonicalTn(std::string text) : text_(std::move(text)) {}
  friend std::optional<CanonicalTn> canonical_tn(std::string_view text);
  std::string text_;
};

// Canonicalises a number as written by people or in a SIP URI: drops a leading
// '+' and the visual separators space ( ) - . and needs at least one digit.
std::optional<CanonicalTn> canonical_tn(std::string_view text);

inline std::string to_string(const CanonicalTn& tn) { return tn.text(); }

// Whether text is 1 to 15 characters, each a digit, '*' or '#'.
bool is_canonical_tn_text(std::string_view text);

}  // namespace tovrek::identity
