#pragma once
// Names of dialogs and of reliable provisional responses, as events carry
// them. The tables behind them live in the dialog and PRACK code; a handle
// whose dialog has gone names nothing, never another dialog.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "tovrek-base/result.hpp"
#include "tovrek-core/endpoint/dialog_error.hpp"

#include "tovrek-core/transaction/id.hpp"

namespace tovrek::core {

class RawMessageView;

struct DialogHandle {
  uint32_t index = 0;
  uint32_t generation = 0;
  SlotHandle slot() const { return {index, generation}; }
  auto operator<=>(const DialogHandle&) const = default;
};

// "dialog#3.1".
std::string to_string(const DialogHandle& dialog);

// What names a dialog on the wire (RFC 3261 section 12): the Call-ID (blanks
// trimmed from both ends), this end's tag and the far end's tag, absent when
// the far end sent none. Call-IDs compare byte for byte, tags ASCII
// case-insensitively; an absent remote tag equals only an absent one.
struct DialogId {
  std::string call_id;
  std::string local_tag;
  std::optional<std::string> remote_tag;

  // As the UAC sees a response: local tag from From (required), remote tag
  // from To.
  static Result<DialogId, DialogError> of_response(const RawMessageView& response);
  // As the UAS sees a request: local tag from To (required), remote tag from
  // From.
  static Result<DialogId, DialogError> of_request(const RawMessageView& request);

  bool eq(const DialogId& other) const;
  friend bool operator==(const DialogId& a, const DialogId& b) { return a.eq(b); }
};

// An order consistent with DialogId::eq, for maps keyed by DialogId.
struct DialogIdLess {
  bool operator()(const DialogId& a, const DialogId& b) const;
};

// "Call-ID abc, local tag 1, remote tag 2" (or "no remote tag").
std::string to_string(const DialogId& id);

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
