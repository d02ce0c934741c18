#pragma once
// A URI as read: the text exactly as received, plus the 32-bit offsets of its
// parts, found once. Views into a Uri borrow its text and must not outlive it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-core/uri_error.hpp"
#include "tovrek-core/uri_host.hpp"
#include "tovrek-core/uri_params.hpp"

namespace tovrek::core {

struct Scheme {
  enum class Kind : uint8_t { Sip, Sips, Tel, Other };
  Kind kind = Kind::Sip;
  std::string_view other;  // the scheme as written, for Other

  // "sip", "sips", "tel" ASCII case-insensitively; anything else is Other.
  static Scheme classify(std::string_view text);
  bool operator==(const Scheme& b) const;
};

std::string to_string(const Scheme& scheme);

// Where a next-hop lookup starts.
struct Host {
  enum class Kind : uint8_t { Name, Ip };
  Kind kind = Kind::Name;
  std::string name;
  IpAddress ip;
  bool operator==(const Host&) const = default;
};

std::string to_string(const Host& host);

// The parts of a sip or sips URI; every text borrows from the Uri.
struct SipUri {
  bool sips = false;
  std::optional<std::string_view> user;
  std::optional<std::string_view> password;
  UriHost host;
  std::optional<uint16_t> port;
  std::string_view params;
  std::string_view headers;

  bool has_lr() const { return has_param("lr"); }
  // A parameter of that name, ASCII case-insensitive, escapes read as the
  // characters they stand for.
  bool has_param(std::string_view name) const;
  // The first maddr parameter's value (empty without "="), or none.
  std::optional<std::string_view> maddr() const;
  Host lookup_host() const;
};

std::string to_string(const SipUri& uri);

// A URI of any other scheme: the scheme and everything after its colon.
struct OpaqueUri {
  Scheme scheme;
  std::string_view rest;
};

using UriParts = std::variant<SipUri, OpaqueUri>;

std::string to_string(const UriParts& parts);

class Uri {
 public:
  // Copies the text into a new shared string.
  static Result<Uri, UriError> parse(std::string_view text);
  // The same, after a UTF-8 check.
  static Result<Uri, UriError> parse_bytes(ByteSpan bytes);
  // Reads a text this end built.
  static Result<Uri, UriError> from_owned_text(std::string text);
  // The same grammar without copying: the result borrows `text` and must not
  // outlive it (copies of it borrow too).
  static Result<Uri, UriError> read_in_place(std::string_view text);
  // The same, after a UTF-8 check.
  static Result<Uri, UriError> read_in_place_bytes(ByteSpan bytes);

  UriParts split() const;
  std::optional<SipUri> parts() const;
  Scheme scheme() const;
  std::string_view text() const { return {text_.get(), size_}; }

  // RFC 3261 section 19.1.4 comparison.
  static bool equivalent(const Uri& a, const Uri& b);
  // The URI without its method parameter and its headers.
  Uri without_method_and_headers() const;

  static UriParamIter params_iter(std::string_view params) { return UriParamIter(params); }
  static UriHeaderIter headers_iter(std::string_view headers) { return UriHeaderIter(headers); }

 private:
  struct Span {
    uint32_t start = 0;
    uint32_t end = 0;
  };
  Uri() = default;
  static Uri opaque_fallback(std::string_view text);
  std::string_view at(Span s) const { return text().substr(s.start, s.end - s.start); }
  friend class UriReader;

  // One allocation holds the text; copies share it.
  std::shared_ptr<const char[]> text_;
  uint32_t size_ = 0;
  bool sip_layout_ = false;
  bool sips_ = false;
  Scheme::Kind scheme_kind_ = Scheme::Kind::Other;
  uint32_t colon_ = 0;  // the colon ending the scheme
  bool has_user_ = false;
  bool has_password_ = false;
  bool has_port_ = false;
  Span user_, password_, host_, params_, headers_;
  UriHost::Kind host_kind_ = UriHost::Kind::Name;
  IpAddress ip_;
  uint16_t port_ = 0;
};

// The kept text, byte for byte.
std::string to_string(const Uri& uri);
// Uri("sip:...").
std::string debug_string(const Uri& uri);

// Escapes in one form for comparison: escaped unreserved characters decoded,
// other escapes upper-cased, a lone "%" written as %25.
std::string normalize_escapes(std::string_view text);
// ASCII case-insensitive equality once escapes are in that one form: how
// parameter and header names compare (";%6C%72" is ";lr").
bool escaped_iequals(std::string_view a, std::string_view b);

}  // namespace tovrek::core
