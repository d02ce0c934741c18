#pragma once
// The dialog table and the dialog sets of INVITEs this end placed. A slot of
// the table either owns a dialog (every dialog the far end created) or
// points at one fork of a dialog set (a placed INVITE can fork into several
// dialogs, one per remote tag). Both tables hand out slot handles with
// generations, like the transaction tables, so a stale handle names nothing.
#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-core/endpoint/dialog.hpp"
#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-core/transaction/table.hpp"

namespace tovrek::core {

struct DialogSetHandle {
  uint32_t index = 0;
  uint32_t generation = 0;
  SlotHandle slot() const { return {index, generation}; }
  auto operator<=>(const DialogSetHandle&) const = default;
};

// The dialogs of one INVITE this end sent outside any dialog.
struct DialogSet {
  InviteClientHandle invite;      // the INVITE client transaction it belongs to
  RawMessage request;             // the INVITE as sent
  std::vector<Dialog> forks;      // one per remote tag, in the order they appeared
  bool secure_transport = false;  // the INVITE went over TLS or WSS
  bool final_received = false;    // a final response of 300 or more was applied
  bool transaction_ended = false; // the INVITE client transaction was retired
  uint32_t entries = 0;           // dialog-table entries that point at a fork
  bool answered = false;          // a 2xx arrived
  bool refused = false;           // a final response of 300 or more arrived
  bool counting_mark = false;     // counted among the held-open sets (DialogSets::held_open)

  DialogSet(InviteClientHandle invite, RawMessage request, bool secure_transport)
      : invite(invite), request(std::move(request)), secure_transport(secure_transport) {}

  // The fork with that DialogId, or null.
  Dialog* fork(const DialogId& id);
  const Dialog* fork(const DialogId& id) const;
  // Replaces the fork's stored ACK; NoSuchDialog when the set has no such fork.
  Result<void, DialogError> store_ack(const DialogId& id, RawMessage ack);
};

// What applying a response to a dialog set did.
struct SetUpdate {
  enum class Kind : uint8_t { Created, Updated, Ended, Nothing };
  Kind kind = Kind::Nothing;
  std::optional<DialogId> id;  // Created and Updated: the fork

  bool operator==(const SetUpdate&) const = default;
};

// Applies a response to the set's INVITE: a 101-299 with a To tag updates
// its fork or (when `may_create`) adds one; the first final response of 300
// or more ends every early fork. Responses after the transaction was
// retired, provisional responses after a refusal, tagless responses and a
// second refusal change nothing.
Result<SetUpdate, DialogError> dialog_from_response(DialogSet& set, const RawMessageView& response, bool may_create);

// The dialog sets, found by their INVITE client transaction. A set can
// outlive its index entry (its forks' table entries still point at it).
//
// The sets counted as held open are those whose INVITE is still waiting for
// an answer with no dialog entry to show for it: a new set counts from the
// moment it is inserted, and stops counting when it gets its first dialog
// entry, is refused or loses its transaction; it counts again when its last
// dialog entry goes while its INVITE still has no answer. The count moves
// only with a set's own mark, so one set never uncounts another.
class DialogSets {
 public:
  // Records the set of a newly placed INVITE (replacing one of the same
  // INVITE) and counts it as held open.
  DialogSetHandle insert(DialogSet set);
  std::optional<DialogSetHandle> find(InviteClientHandle invite) const;
  DialogSet* get(DialogSetHandle h) { return sets_.get(h.slot()); }
  const DialogSet* get(DialogSetHandle h) const { return sets_.get(h.slot()); }
  // The set still indexed under the INVITE, or null.
  DialogSet* of_invite(InviteClientHandle invite);
  // Takes the INVITE out of the index; the record stays.
  void unindex(InviteClientHandle invite);
  // Releases the record (its counting mark cleared first) and its index entry.
  std::optional<DialogSet> free(DialogSetHandle h);

  void set_mark(DialogSet& set);
  void clear_mark(DialogSet& set);
  // Sets whose counting mark is set.
  uint64_t held_open() const { return held_open_; }
  uint64_t live() const { return sets_.live(); }

 private:
  TransactionTable<DialogSet> sets_;
  std::map<InviteClientHandle, DialogSetHandle> by_invite_;
  uint64_t held_open_ = 0;
};

// A dialog-table entry that is a fork of a dialog set.
struct ForkRef {
  DialogSetHandle set;
  DialogId id;
};

// What the table keeps for a 2xx this end sent to an INVITE of the dialog,
// to match its ACK.
struct AckExpectation {
  std::optional<uint32_t> invite_cseq;
  std::optional<uint32_t> last_ack_cseq;
  std::optional<InviteServerHandle> invite;
};

struct DialogEntry {
  std::variant<Dialog, ForkRef> dialog;
  std::optional<Hop> next_hop;               // none: gone for sending
  std::vector<SocketAddress> alternatives;   // the host's last resolution after the address in use
  std::optional<Hop> ack_hop;                // where the stored ACK went
  uint32_t open_requests = 0;                // requests from the far end still open in it
  AckExpectation ack_expected;

  explicit DialogEntry(Dialog own) : dialog(std::move(own)) {}
  explicit DialogEntry(ForkRef fork) : dialog(std::move(fork)) {}
};

class Dialogs {
 public:
  DialogHandle insert(DialogEntry entry) {
    auto h = slots_.insert(std::move(entry));
    return {h.index, h.generation};
  }
  std::optional<DialogEntry> remove(DialogHandle h) { return slots_.remove(h.slot()); }
  DialogEntry* entry(DialogHandle h) { return slots_.get(h.slot()); }
  const DialogEntry* entry(DialogHandle h) const { return slots_.get(h.slot()); }

  // The dialog a handle names: its own, or the fork of its set whose
  // DialogId equals the kept one; none when the slot, the set or the fork is
  // gone.
  const Dialog* get(const DialogSets& sets, DialogHandle h) const;
  Dialog* get_mut(DialogSets& sets, DialogHandle h);

  uint64_t live() const { return slots_.live(); }
  const std::vector<TransactionTable<DialogEntry>::Slot>& slots() const { return slots_.slots(); }

 private:
  TransactionTable<DialogEntry> slots_;
};

}  // namespace tovrek::core
