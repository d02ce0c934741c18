#pragma once
// Challenges of 401 and 407 responses: reading Digest and Bearer challenges,
// keeping them per To URI (one entry per protection space, the pair of proxy
// flag and realm), and turning what is kept into the Authorization and
// Proxy-Authorization fields of later requests. Each digest nonce keeps its
// own client nonce and count; nonces and tokens a server refused are
// remembered so that refused credentials are never sent twice.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-core/auth/digest.hpp"
#include "tovrek-core/header/auth.hpp"
#include "tovrek-core/message/header_name.hpp"
#include "tovrek-core/message/method.hpp"
#include "tovrek-core/message/raw_message.hpp"

namespace tovrek::core {

struct BearerError {
  enum class Kind : uint8_t { InvalidRequest, InvalidToken, InsufficientScope, InvalidScope, Other };
  Kind kind = Kind::Other;
  SharedText text;  // the code as the server wrote it (every kind)
};

// "invalid_request", ..., or the server's own text for Other.
std::string to_string(const BearerError& error);

struct BearerChallenge {
  SharedText realm;  // empty when the challenge named none
  std::optional<SharedText> scope;
  std::optional<SharedText> authz_server;  // https URIs only
  std::optional<BearerError> error;
  bool proxy = false;
};

// Why the user agent declines to answer a challenge with an account's secret.
enum class DeclineReason : uint8_t { NotTheAccountsServer, NotTheAccountsRealm };

// A Digest challenge; none when it cannot be answered: another scheme, an
// unknown algorithm, a newer algorithm without qop "auth", a realm or nonce
// missing or not UTF-8.
std::optional<DigestChallenge> parse_challenge(const AuthHeader& field, bool proxy);
// A Bearer challenge; none for another scheme.
std::optional<BearerChallenge> parse_bearer_challenge(const AuthHeader& field, bool proxy);

struct PresentedCredentials {
  std::string realm;
  bool proxy = false;
  std::string nonce;
  bool operator==(const PresentedCredentials&) const = default;
};

// The realm and nonce of every Authorization, then every Proxy-Authorization
// field of a request that carries both.
std::vector<PresentedCredentials> presented_credentials(const RawMessageView& request);

struct DigestEntry {
  SharedText cnonce;
  SharedText call_id;
  DigestChallenge challenge;
  uint32_t nc = 0;
  bool rejected = false;
};

struct BearerEntry {
  BearerChallenge challenge;
  SharedText call_id;
  bool token_presented = false;
  std::array<uint8_t, 32> token_fingerprint{};
  bool rejected = false;
};

struct UsedNonce {
  SharedText realm;
  SharedText nonce;
  bool proxy = false;
};

struct AuthorizationField {
  HeaderName name;
  std::string value;
};

// Header fields to add to a request and the nonces they used. Values may hold
// a bearer token: they are wiped when dropped.
struct AuthorizationFields {
  std::vector<AuthorizationField> fields;
  std::vector<UsedNonce> used;

  AuthorizationFields() = default;
  AuthorizationFields(AuthorizationFields&&) = default;
  AuthorizationFields& operator=(AuthorizationFields&&) = default;
  ~AuthorizationFields();
};

class ChallengeRecord {
 public:
  explicit ChallengeRecord(std::string to_uri) : to_uri_(std::move(to_uri)) {}

  // Records every challenge of a 401 or 407 answering `request`; true (give
  // up) when nothing in it can be answered: no Bearer challenge, and every
  // digest challenge repeats a nonce the server already refused.
  bool absorb(const RawMessageView& response, const RawMessageView& request, std::string_view fresh_cnonce);
  // Marks the protection spaces of the response's challenges refused.
  void reject(const RawMessageView& response);
  // The credentials for a request to this To URI; changes nothing.
  AuthorizationFields authorization_fields(const Credentials& credentials, const Method& method,
                                           std::string_view request_uri, std::string_view call_id) const;

  const std::string& to_uri() const { return to_uri_; }
  const std::vector<DigestEntry>& digests() const { return digests_; }
  const std::vector<BearerEntry>& bearers() const { return bearers_; }
  std::vector<DigestEntry>& digests() { return digests_; }
  std::vector<BearerEntry>& bearers() { return bearers_; }

 private:
  std::string to_uri_;
  std::vector<DigestEntry> digests_;
  std::vector<BearerEntry> bearers_;
};

// At most 32 records in creation order, found by exact To URI text; the
// 33rd pushes out the oldest.
class ChallengeCache {
 public:
  static constexpr size_t kMaxRecords = 32;

  ChallengeRecord* find(std::string_view to_uri);
  const ChallengeRecord* find(std::string_view to_uri) const;
  ChallengeRecord& insert(std::string_view to_uri);
  // One more use for each entry whose nonce went out (saturating).
  void count_nonces(std::string_view to_uri, const std::vector<UsedNonce>& used);

  const std::deque<ChallengeRecord>& records() const { return records_; }

 private:
  std::deque<ChallengeRecord> records_;
};

}  // namespace tovrek::core
