#pragma once
// Which header field: one of the 43 known names (tags 0 to 42, in ASCII
// case-insensitive alphabetical order) or Other (tag 43) with its own text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovrek::core {

enum class KnownName : uint8_t {
  Accept, AcceptContact, Allow, AllowEvents, Authorization, CallId, Contact, ContentEncoding, ContentLength,
  ContentType, CSeq, Date, Event, Expires, From, Identity, MaxForwards, MinExpires, MinSe, ProxyAuthenticate,
  ProxyAuthorization, ProxyRequire, RAck, RecordRoute, ReferTo, ReferredBy, RejectContact, Replaces,
  RequestDisposition, Require, RetryAfter, Route, RSeq, SessionExpires, Subject, SubscriptionState, Supported, To,
  Unsupported, UserAgent, Via, Warning, WwwAuthenticate,
};

inline constexpr uint8_t kKnownHeaderNames = 43;
inline constexpr uint8_t kOtherHeaderTag = 43;

class HeaderName {
 public:
  HeaderName(KnownName known) : tag_(static_cast<uint8_t>(known)) {}  // NOLINT: names convert freely
  // An Other name that owns its text.
  static HeaderName other(std::string text);

  // A field name as written: known full names and the 19 compact letters
  // (ASCII case-insensitive), any other token as Other. None for an empty
  // name or one with a non-token byte. An Other result borrows `name` until
  // it is stored with `to_owned`.
  static std::optional<HeaderName> lookup(std::string_view name);

  uint8_t tag() const { return tag_; }
  bool is_other() const { return tag_ == kOtherHeaderTag; }
  std::optional<KnownName> known() const {
    if (is_other()) return std::nullopt;
    return static_cast<KnownName>(tag_);
  }
  // The canonical text of a known name; the stored text of Other.
  std::string_view text() const;
  // The compact letter of a known name that has one, or '\0'.
  char compact() const;
  // Copies a borrowed Other text so the name outlives the bytes it came from.
  HeaderName to_owned() const;

  friend bool operator==(const HeaderName& a, const HeaderName& b);
  friend bool operator==(const HeaderName& a, KnownName b) { return a.tag_ == static_cast<uint8_t>(b); }

 private:
  HeaderName() = default;
  uint8_t tag_ = kOtherHeaderTag;
  std::string_view other_;
  std::shared_ptr<const std::string> owned_;
};

std::string to_string(const HeaderName& name);
std::string_view canonical_text(KnownName name);

// "Content-Length" or its compact "l", ASCII case-insensitive.
bool is_content_length_name(std::string_view name);

}  // namespace tovrek::core
