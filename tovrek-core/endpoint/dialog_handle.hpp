#pragma once
// Names of dialogs and of reliable provisional responses, as events carry
// them. The tables behind them live in the dialog and PRACK code; a handle
// whose dialog has gone names nothing, never another dialog.
#include <compare>
#include <cstdint>
#include <string>

#include "tovrek-core/transaction/id.hpp"

namespace tovrek::core {

struct DialogHandle {
  uint32_t index = 0;
  uint32_t generation = 0;
  SlotHandle slot() const { return {index, generation}; }
  auto operator<=>(const DialogHandle&) const = default;
};

// "dialog#3.1".
std::string to_string(const DialogHandle& dialog);

// What names a dialog on the wire (RFC 3261 section 12): Call-ID, this
// end's tag and the far end's tag.
struct DialogId {
  std::string call_id;
  std::string local_tag;
  std::string remote_tag;
  bool operator==(const DialogId&) const = default;
};

// One reliable provisional response: its dialog, its record and its RSeq.
struct ProvisionalId {
  DialogHandle dialog;
  SlotHandle record;
  uint32_t rseq = 0;
  auto operator<=>(const ProvisionalId&) const = default;
};

// "dialog#3.1 rseq 42".
std::string to_string(const ProvisionalId& id);

}  // namespace tovrek::core
