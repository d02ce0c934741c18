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
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/endpoint/prack/provisionals.hpp"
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
  // Inserts or replaces the record of a re-INVITE (answered and final clear,
  // no ACK) and points its dialog's entry of the second index at it.
  void insert(InviteClientHandle invite, DialogHandle dialog, RawMessage reinvite) {
    records_.insert_or_assign(invite, PlacedInvite{dialog, std::move(reinvite), std::nullopt, std::nullopt, false, false});
    by_dialog_.insert_or_assign(dialog, invite);
  }
  PlacedInvite* find(InviteClientHandle invite) {
    auto it = records_.find(invite);
    return it == records_.end() ? nullptr : &it->second;
  }
  const PlacedInvite* find(InviteClientHandle invite) const {
    auto it = records_.find(invite);
    return it == records_.end() ? nullptr : &it->second;
  }
  // The re-INVITE the dialog's entry names, if its record is still there.
  const PlacedInvite* of_dialog(DialogHandle dialog) const {
    auto it = by_dialog_.find(dialog);
    return it == by_dialog_.end() ? nullptr : find(it->second);
  }
  // Drops the record, and its dialog's entry when it still names this one.
  void remove(InviteClientHandle invite) {
    auto it = records_.find(invite);
    if (it == records_.end()) return;
    auto d = by_dialog_.find(it->second.dialog);
    if (d != by_dialog_.end() && d->second == invite) by_dialog_.erase(d);
    records_.erase(it);
  }
  // Drops every record of a dialog that has gone.
  void forget_dialog(DialogHandle dialog) {
    std::erase_if(records_, [&](const auto& e) { return e.second.dialog == dialog; });
    by_dialog_.erase(dialog);
  }
  // Replaces the stored ACK and hop; without a record the ACK is dropped.
  void store_ack(InviteClientHandle invite, RawMessage ack, const Hop& hop) {
    if (PlacedInvite* r = find(invite)) {
      r->ack = std::move(ack);
      r->ack_hop = hop;
    }
  }
  // Whether the dialog's re-INVITE is unanswered or unacknowledged: before a
  // 2xx, until a final response; after a 2xx, until its ACK is stored. None
  // when the dialog has no record.
  std::optional<bool> in_progress(DialogHandle dialog) const {
    const PlacedInvite* r = of_dialog(dialog);
    if (!r) return std::nullopt;
    if (!r->answered) return !r->final_seen;
    return !r->ack.has_value();
  }
  size_t size() const { return records_.size(); }

 private:
  std::map<InviteClientHandle, PlacedInvite> records_;
  std::map<DialogHandle, InviteClientHandle> by_dialog_;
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
