#include "tovrek-core/message/header_name.hpp"

#include <array>

#include "tovrek-base/text.hpp"
#include "tovrek-core/message/fold.hpp"
#include "tovrek-core/message/token.hpp"

namespace tovrek::core {
namespace {

struct HeaderNameEntry {
  std::string_view text;
  char compact;
};

constexpr std::array<HeaderNameEntry, kKnownHeaderNames> kHeaderNames{{
    {"Accept", 0},
    {"Accept-Contact", 'a'},
    {"Allow", 0},
    {"Allow-Events", 'u'},
    {"Authorization", 0},
    {"Call-ID", 'i'},
    {"Contact", 'm'},
    {"Content-Encoding", 'e'},
    {"Content-Length", 'l'},
    {"Content-Type", 'c'},
    {"CSeq", 0},
    {"Date", 0},
    {"Event", 'o'},
    {"Expires", 0},
    {"From", 'f'},
    {"Identity", 'y'},
    {"Max-Forwards", 0},
    {"Min-Expires", 0},
    {"Min-SE", 0},
    {"Proxy-Authenticate", 0},
    {"Proxy-Authorization", 0},
    {"Proxy-Require", 0},
    {"RAck", 0},
    {"Record-Route", 0},
    {"Refer-To", 'r'},
    {"Referred-By", 'b'},
    {"Reject-Contact", 'j'},
    {"Replaces", 0},
    {"Request-Disposition", 'd'},
    {"Require", 0},
    {"Retry-After", 0},
    {"Route", 0},
    {"RSeq", 0},
    {"Session-Expires", 'x'},
    {"Subject", 's'},
    {"Subscription-State", 0},
    {"Supported", 'k'},
    {"To", 't'},
    {"Unsupported", 0},
    {"User-Agent", 0},
    {"Via", 'v'},
    {"Warning", 0},
    {"WWW-Authenticate", 0},
}};

// Compact letter to tag, built once from the table.
constexpr std::array<uint8_t, 26> kCompact = [] {
  std::array<uint8_t, 26> t{};
  for (auto& v : t) v = kOtherHeaderTag;
  for (uint8_t i = 0; i < kKnownHeaderNames; ++i)
    if (kHeaderNames[i].compact) t[static_cast<size_t>(kHeaderNames[i].compact - 'a')] = i;
  return t;
}();

}  // namespace

HeaderName HeaderName::other(std::string text) {
  HeaderName n;
  n.owned_ = std::make_shared<const std::string>(std::move(text));
  n.other_ = *n.owned_;
  return n;
}

std::optional<HeaderName> HeaderName::lookup(std::string_view name) {
  if (name.empty() || has_non_token_byte(name)) return std::nullopt;
  if (name.size() == 1) {
    char c = ascii_lower(name[0]);
    if (c >= 'a' && c <= 'z' && kCompact[static_cast<size_t>(c - 'a')] != kOtherHeaderTag)
      return HeaderName(static_cast<KnownName>(kCompact[static_cast<size_t>(c - 'a')]));
  } else {
    for (uint8_t i = 0; i < kKnownHeaderNames; ++i)
      if (kHeaderNames[i].text.size() == name.size() && fold_equal(kHeaderNames[i].text, name))
        return HeaderName(static_cast<KnownName>(i));
  }
  HeaderName n;
  n.other_ = name;
  return n;
}

std::string_view HeaderName::text() const { return is_other() ? other_ : kHeaderNames[tag_].text; }

char HeaderName::compact() const { return is_other() ? '\0' : kHeaderNames[tag_].compact; }

HeaderName HeaderName::to_owned() const {
  if (!is_other() || owned_) return *this;
  return other(std::string(other_));
}

bool operator==(const HeaderName& a, const HeaderName& b) {
  if (a.tag_ != b.tag_) return false;
  return !a.is_other() || fold_equal(a.other_, b.other_);
}

std::string to_string(const HeaderName& name) { return std::string(name.text()); }

std::string_view canonical_text(KnownName name) { return kHeaderNames[static_cast<size_t>(name)].text; }

bool is_content_length_name(std::string_view name) {
  return (name.size() == 1 && (name[0] == 'l' || name[0] == 'L')) || fold_equal(name, "Content-Length");
}

}  // namespace tovrek::core
