/*
 * Tells whether two kept sends stand for the same request, and which dialog a kept send belongs
 * to, by looking at the kind each variant holds.
 */
#include "tovrek-ua/call/call_records.hpp"

namespace tovrek::ua {

bool same_deferred_send(const DeferredSend& a, const DeferredSend& b) {
  // Different kinds are never equal, and std::get below would throw on a mismatch.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b);
        // Only the identifying fields count: two NOTIFYs for one dialog and event are equal
        // whatever else they carry. A kind not named here is compared by its call.
        if constexpr (std::is_same_v<T, deferred::DialogAck> || std::is_same_v<T, deferred::DialogBye>)
          return x.dialog == y.dialog;
        else if constexpr (std::is_same_v<T, deferred::InviteAck>)
          return x.invite == y.invite;
        else if constexpr (std::is_same_v<T, deferred::Prack>)
          return x.provisional == y.provisional;
        else if constexpr (std::is_same_v<T, deferred::CallNotify>)
          return x.dialog == y.dialog && x.event == y.event;
        else if constexpr (std::is_same_v<T, deferred::Resubscription>)
          return x.subscription == y.subscription;
        else
          return x.call == y.call;
      },
      a);
}

// Kinds not tested here, such as InviteAck and Resubscription, give none.
std::optional<core::DialogHandle> deferred_dialog(const DeferredSend& entry) {
  if (const auto* e = std::get_if<deferred::DialogAck>(&entry)) return e->dialog;
  if (const auto* e = std::get_if<deferred::Prack>(&entry)) return e->provisional.dialog;
  if (const auto* e = std::get_if<deferred::CallNotify>(&entry)) return e->dialog;
  if (const auto* e = std::get_if<deferred::DialogBye>(&entry)) return e->dialog;
  if (const auto* e = std::get_if<deferred::CallBye>(&entry)) return e->dialog;
  return std::nullopt;
}

}  // namespace tovrek::ua
