#pragma once
// The keyed indexes beside the transaction tables: received messages find
// their transaction through the client and server indexes, and the
// merged-request index (RFC 3261 section 8.2.2.2) tells a request that
// reached this end twice by different paths. All hash with SipHash-1-3 under
// keys the endpoint derives at creation.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-core/transaction/key.hpp"

namespace tovrek::core {

class ClientIndex {
 public:
  explicit ClientIndex(SipHashKey key = {}) : map_(16, KeyedHash{key}) {}
  // A key already present keeps its entry and takes the new handle; the old
  // handle is returned.
  std::optional<TransactionId> insert(ClientKey key, TransactionId id);
  std::optional<TransactionId> find(const ClientKey& key) const;
  void remove(const ClientKey& key) { map_.erase(key); }
  size_t size() const { return map_.size(); }

 private:
  std::unordered_map<ClientKey, TransactionId, KeyedHash> map_;
};

class ServerIndex {
 public:
  explicit ServerIndex(SipHashKey key = {}) : map_(16, KeyedHash{key}) {}
  std::optional<TransactionId> insert(TransactionKey key, TransactionId id);
  std::optional<TransactionId> find(const TransactionKey& key) const;
  void remove(const TransactionKey& key) { map_.erase(key); }
  size_t size() const { return map_.size(); }

 private:
  std::unordered_map<TransactionKey, TransactionId, KeyedHash> map_;
};

class MergedIndex {
 public:
  explicit MergedIndex(SipHashKey key = {}) : map_(16, KeyedHash{key}) {}
  // At every server transaction creation: lists the message's Request-URI
  // under its merge key (an empty text for a message that is no request).
  void record(const RawMessageView& message);
  // When a server transaction is finished: takes one listing out again.
  void forget(const RawMessageView& message);
  // Whether a tag-less request repeats From tag, Call-ID and CSeq of a live
  // server transaction with the same (or an equivalent) Request-URI.
  bool seen(const RawMessageView& request) const;
  size_t size() const { return map_.size(); }

 private:
  std::unordered_map<MergeKey, std::vector<std::string>, KeyedHash> map_;
};

}  // namespace tovrek::core
