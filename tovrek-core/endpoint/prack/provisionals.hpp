#pragma once
// The table of reliable provisional responses (RFC 3262): one record for each
// reliable 101-199 this end sent and has not released, and one for each it
// received and has not acknowledged with PRACK yet. Records are found by
// their dialog (every record) and by their INVITE server transaction (sent
// records only), each list in the order the records were inserted.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tovrek-base/time.hpp"
#include "tovrek-core/transaction/deadlines.hpp"
#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-core/transaction/table.hpp"

namespace tovrek::core {

struct ReliableProvisionalRecord {
  // Sent records only: when the INVITE is answered 500 for want of a PRACK.
  // Its presence is what marks a sent record.
  std::optional<Instant> give_up;
  std::optional<DeadlineKey> timer;      // the armed retransmission entry
  std::optional<RawMessage> response;    // sent: the 1xx as sent
  std::optional<InviteServerHandle> invite;  // sent: the INVITE's transaction
  uint32_t retransmissions = 0;          // sent: saturating
  bool acknowledged = false;             // sent: a matching PRACK arrived
  bool final_sent = false;               // sent: the INVITE was answered finally
  Hop hop;
  std::string method;  // the CSeq method text of the 1xx ("INVITE")
  DialogHandle dialog;
  uint32_t rseq = 0;
  uint32_t cseq = 0;

  bool sent() const { return give_up.has_value(); }
};

class ReliableProvisionals {
 public:
  SlotHandle insert(ReliableProvisionalRecord record);
  // Takes a record out of the table and both indexes; none when stale.
  std::optional<ReliableProvisionalRecord> remove(SlotHandle h);
  ReliableProvisionalRecord* get(SlotHandle h) { return slots_.get(h); }
  const ReliableProvisionalRecord* get(SlotHandle h) const { return slots_.get(h); }

  // Copies of the lists, so callers may remove while they walk them.
  std::vector<SlotHandle> of_invite(InviteServerHandle invite) const;
  std::vector<SlotHandle> of_dialog(DialogHandle dialog) const;
  // Whether a sent record of the INVITE still waits for its PRACK.
  bool unacknowledged(InviteServerHandle invite) const;
  uint64_t live() const { return slots_.live(); }

  // The RSeq the INVITE's next reliable response carries; made by its first.
  std::map<InviteServerHandle, uint32_t>& next_rseq() { return next_rseq_; }
  // The RSeq last accepted in a dialog this end placed.
  std::map<DialogHandle, uint32_t>& last_rseq() { return last_rseq_; }
  const std::map<InviteServerHandle, uint32_t>& next_rseq() const { return next_rseq_; }
  const std::map<DialogHandle, uint32_t>& last_rseq() const { return last_rseq_; }

 private:
  TransactionTable<ReliableProvisionalRecord> slots_;
  std::map<DialogHandle, std::vector<SlotHandle>> by_dialog_;
  std::map<InviteServerHandle, std::vector<SlotHandle>> by_invite_;
  std::map<InviteServerHandle, uint32_t> next_rseq_;
  std::map<DialogHandle, uint32_t> last_rseq_;
};

}  // namespace tovrek::core
