#pragma once
// The dialog table and the dialog sets of INVITEs this end placed. A slot of
// the table either holds a dialog the far end created, or points at one fork
// of a dialog set (a placed INVITE can fork into several early dialogs).
// Both tables hand out slot handles with generations, like the transaction
// tables.
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-core/endpoint/hop.hpp"
#include "tovrek-core/transaction/table.hpp"

namespace tovrek::core {

enum class DialogState : uint8_t { Early, Confirmed, Terminated };

struct Dialog {
  DialogId id;
  DialogState state = DialogState::Early;
  std::optional<Hop> hop;  // where its requests go, once known
};

// The early and confirmed dialogs of one placed INVITE.
struct DialogSet {
  std::vector<Dialog> forks;
};

struct DialogSetHandle {
  uint32_t index = 0;
  uint32_t generation = 0;
  SlotHandle slot() const { return {index, generation}; }
  auto operator<=>(const DialogSetHandle&) const = default;
};

using DialogSets = TransactionTable<DialogSet>;

// A dialog slot: its own dialog, or a fork of a set named by the set and the
// fork's DialogId.
struct ForkRef {
  DialogSetHandle set;
  DialogId id;
};
using DialogSlot = std::variant<Dialog, ForkRef>;

class Dialogs {
 public:
  DialogHandle insert(DialogSlot slot) {
    auto h = slots_.insert(std::move(slot));
    return {h.index, h.generation};
  }
  std::optional<DialogSlot> remove(DialogHandle h) { return slots_.remove(h.slot()); }

  // The dialog a handle names: its own, or the first fork of its set whose
  // DialogId matches; none when the slot, the set or the fork is gone.
  const Dialog* get(const DialogSets& sets, DialogHandle h) const;
  Dialog* get_mut(DialogSets& sets, DialogHandle h);

  uint64_t live() const { return slots_.live(); }

 private:
  TransactionTable<DialogSlot> slots_;
};

}  // namespace tovrek::core
