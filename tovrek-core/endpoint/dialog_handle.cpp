/*
 * Builds the identity of a dialog from a message and defines how identities compare. Requests and
 * responses share one helper and differ only in which of From and To holds this end's tag.
 * Equality and the map order have to agree: both take the Call-ID byte for byte and fold ASCII
 * case in the tags, so a change to one needs the same change to the other.
 */
#include "tovrek-core/endpoint/dialog_handle.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tovrek-base/text.hpp"
#include "tovrek-core/endpoint/dialog_fields.hpp"
#include "tovrek-core/message/raw_message.hpp"

namespace tovrek::core {

std::string to_string(const DialogHandle& dialog) {
  return fmt::format("dialog#{}.{}", dialog.index, dialog.generation);
}

std::string to_string(const ProvisionalId& id) { return fmt::format("{} rseq {}", to_string(id.dialog), id.rseq); }

namespace {

// Local tag from `ours`, remote tag from `theirs`.
Result<DialogId, DialogError> id_of(const RawMessageView& m, KnownName ours, KnownName theirs) {
  auto call_id = dialog_fields::call_id(m);
  if (!call_id) return make_unexpected(call_id.error());
  auto local = dialog_fields::address(m, ours);
  if (!local) return make_unexpected(local.error());
  auto local_tag = local->tag();
  if (!local_tag) return make_unexpected(DialogError::of(DialogError::Kind::MissingTag));
  auto remote = dialog_fields::address(m, theirs);
  if (!remote) return make_unexpected(remote.error());
  // The views are copied into strings here, so the id does not depend on how long the message
  // lives.
  DialogId id{std::string(*call_id), std::string(local_tag->view()), std::nullopt};
  if (auto t = remote->tag()) id.remote_tag = std::string(t->view());
  return id;
}

// -1, 0, 1 comparing ASCII case-folded bytes, shorter first on a tie.
int fold_compare(std::string_view a, std::string_view b) {
  // `aB` and `Ab` give 0; `ab` against `ABC` gives -1, because the two common bytes tie and the
  // first is shorter.
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char x = ascii_lower(a[i]), y = ascii_lower(b[i]);
    // Comparing as unsigned keeps bytes above 0x7F in the same order whether or not char is
    // signed.
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

Result<DialogId, DialogError> DialogId::of_response(const RawMessageView& response) {
  return id_of(response, KnownName::From, KnownName::To);
}

Result<DialogId, DialogError> DialogId::of_request(const RawMessageView& request) {
  return id_of(request, KnownName::To, KnownName::From);
}

bool DialogId::eq(const DialogId& o) const {
  if (call_id != o.call_id) return false;
  if (local_tag.size() != o.local_tag.size() || !ascii_iequals(local_tag, o.local_tag)) return false;
  if (remote_tag.has_value() != o.remote_tag.has_value()) return false;
  // By now both remote tags are present or both absent, so testing one is enough before reading
  // both.
  return !remote_tag || (remote_tag->size() == o.remote_tag->size() && ascii_iequals(*remote_tag, *o.remote_tag));
}

bool DialogIdLess::operator()(const DialogId& a, const DialogId& b) const {
  if (a.call_id != b.call_id) return a.call_id < b.call_id;
  if (int c = fold_compare(a.local_tag, b.local_tag); c != 0) return c < 0;
  // With the same Call-ID and local tag, the id without a remote tag sorts first.
  if (a.remote_tag.has_value() != b.remote_tag.has_value()) return !a.remote_tag.has_value();
  // Two absent tags give false, as a strict order requires for equal ids.
  return a.remote_tag && fold_compare(*a.remote_tag, *b.remote_tag) < 0;
}

std::string to_string(const DialogId& id) {
  return fmt::format("Call-ID {}, local tag {}, {}", id.call_id, id.local_tag,
                     id.remote_tag ? "remote tag " + *id.remote_tag : std::string("no remote tag"));
}

}  // namespace tovrek::core
