#pragma once
// Records the endpoint keeps beside its transactions: re-INVITEs it placed,
// reliable provisional responses, failed requests held for failover,
// requests held for credentials, and the capture of received stream
// messages for the diagnostic trace.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-core/endpoint/hop.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-core/transaction/table.hpp"

namespace tovrek::core {

// One re-INVITE this end sent (initial INVITEs live in their dialog set).
struct PlacedInvite {
  DialogHandle dialog;
  RawMessage reinvite;                // as sent
  std::optional<RawMessage> ack;      // the last ACK sent for its 2xx
  std::optional<Hop> ack_hop;
  bool answered = false;
  bool final_seen = false;
};

class PlacedInvites {
 public:
  void insert(InviteClientHandle invite, PlacedInvite record) { records_.insert_or_assign(invite, std::move(record)); }
  PlacedInvite* find(InviteClientHandle invite) {
    auto it = records_.find(invite);
    return it == records_.end() ? nullptr : &it->second;
  }
  void remove(InviteClientHandle invite) { records_.erase(invite); }
  // Replaces the stored ACK and hop; without a record the ACK is dropped.
  void store_ack(InviteClientHandle invite, RawMessage ack, const Hop& hop) {
    if (PlacedInvite* r = find(invite)) {
      r->ack = std::move(ack);
      r->ack_hop = hop;
    }
  }
  size_t size() const { return records_.size(); }

 private:
  std::map<InviteClientHandle, PlacedInvite> records_;
};

// A reliable provisional response sent or received, with its PRACK state.
struct ReliableProvisionalRecord {
  DialogHandle dialog;
  std::optional<TransactionId> transaction;
  uint32_t rseq = 0;
  std::optional<RawMessage> response;
  std::optional<Instant> give_up;
  bool acknowledged = false;
};
using ReliableProvisionals = TransactionTable<ReliableProvisionalRecord>;

// A failed request held for a retry on another address.
struct HeldRequest {
  TransactionId transaction;
  RawMessage request;
  Hop hop;
};
struct FailoverList {
  static constexpr size_t kCapacity = 32;
  std::vector<HeldRequest> held;
};

// Requests held until the user agent hands credentials, and the answers
// already tried (so a rejected answer is not repeated forever).
struct ChallengeAnswers {
  static constexpr size_t kCapacity = 32;
  std::vector<HeldRequest> awaiting_credentials;
  std::vector<TransactionId> attempts;
};

// One framed stream message kept for the diagnostic trace.
struct CapturedMessage {
  std::optional<SocketAddress> remote;
  SharedBytes bytes;
  TransportId transport = 0;
};

// At most 1024 entries; a full capture drops its oldest entry first.
class TraceCapture {
 public:
  static constexpr size_t kCapacity = 1024;
  void push(CapturedMessage m) {
    if (entries_.size() == kCapacity) entries_.pop_front();
    entries_.push_back(std::move(m));
  }
  std::optional<CapturedMessage> pop() {
    if (entries_.empty()) return std::nullopt;
    CapturedMessage m = std::move(entries_.front());
    entries_.pop_front();
    return m;
  }
  size_t size() const { return entries_.size(); }

 private:
  std::deque<CapturedMessage> entries_;
};

}  // namespace tovrek::core
