#pragma once
// How received messages find their transaction: the client key of RFC 3261
// section 17.1.3 (branch and method), the server key of section 17.2.3 with
// its RFC 2543 fallback for requests without a magic-cookie branch, and the
// merged-request key of section 8.2.2.2.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tovrek-base/result.hpp"
#include "tovrek-core/header/via.hpp"
#include "tovrek-core/message/header_error.hpp"
#include "tovrek-core/message/method.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/transaction/siphash.hpp"

namespace tovrek::core {

struct Rfc3261Key {
  std::string branch;   // exact bytes
  std::string sent_by;  // host lower-cased, ":port" when the Via gives one
  std::string method;
  bool operator==(const Rfc3261Key&) const = default;
};

struct Rfc2543Key {
  uint32_t cseq = 0;
  std::optional<std::string> from_tag;
  std::optional<std::string> to_tag;  // never set for an ACK
  std::string request_uri;            // exact bytes
  std::string call_id;                // trimmed
  std::string method;
  std::string via;  // the whole first Via field value as it stands
  bool operator==(const Rfc2543Key&) const = default;
};

// The server key. Copies are deep: a key never borrows the message it came from.
struct TransactionKey {
  std::variant<Rfc3261Key, Rfc2543Key> value;

  bool is_rfc3261() const { return std::holds_alternative<Rfc3261Key>(value); }
  const Rfc3261Key* rfc3261() const { return std::get_if<Rfc3261Key>(&value); }
  const Rfc2543Key* rfc2543() const { return std::get_if<Rfc2543Key>(&value); }
  TransactionKey clone() const { return *this; }
  // Equal in everything but the method: how a CANCEL finds what it cancels.
  bool same_but_method(const TransactionKey& other) const;
  const std::string& method() const;
  bool operator==(const TransactionKey&) const = default;
};

struct ClientKey {
  std::string branch;
  std::string method;
  bool operator==(const ClientKey&) const = default;
};

struct MergeKey {
  std::string from_tag;  // ASCII lower-cased
  std::string call_id;   // trimmed
  uint32_t cseq = 0;
  std::string method;  // the CSeq method
  bool operator==(const MergeKey&) const = default;
};

// The key text of a method: the upper-case name, or the extension's text.
std::string method_key_text(const Method& method);

// The server key of `message` under `method` (INVITE for an ACK, and when a
// CANCEL's target is sought). Errors pass the header readers' through; a
// response without a magic-cookie branch is "not a request".
Result<TransactionKey, HeaderError> transaction_key_of(const RawMessageView& message, const Method& method);
inline Result<TransactionKey, HeaderError> transaction_key_of(const RawMessage& message, const Method& method) {
  return transaction_key_of(message.view(), method);
}

// The client key of a request this end sends: its branch and method.
Result<ClientKey, HeaderError> request_key(const RawMessageView& request);
inline Result<ClientKey, HeaderError> request_key(const RawMessage& request) { return request_key(request.view()); }

// The branch parameter, or "Via has no branch to match on".
Result<std::string, HeaderError> via_branch(const Via& via);

// None unless From reads and has a tag and Call-ID and CSeq appear once each.
std::optional<MergeKey> merge_key_of(const RawMessageView& message);
inline std::optional<MergeKey> merge_key_of(const RawMessage& message) { return merge_key_of(message.view()); }

// Hashers for the keyed indexes; each index is built with its own key.
struct KeyedHash {
  SipHashKey key;
  size_t operator()(const TransactionKey& k) const;
  size_t operator()(const ClientKey& k) const;
  size_t operator()(const MergeKey& k) const;
};

}  // namespace tovrek::core
