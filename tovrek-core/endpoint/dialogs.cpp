#include "tovrek-core/endpoint/dialogs.hpp"

namespace tovrek::core {

const Dialog* Dialogs::get(const DialogSets& sets, DialogHandle h) const {
  const DialogSlot* slot = slots_.get(h.slot());
  if (!slot) return nullptr;
  if (auto* own = std::get_if<Dialog>(slot)) return own;
  const ForkRef& ref = std::get<ForkRef>(*slot);
  const DialogSet* set = sets.get(ref.set.slot());
  if (!set) return nullptr;
  for (const Dialog& fork : set->forks)
    if (fork.id == ref.id) return &fork;
  return nullptr;
}

Dialog* Dialogs::get_mut(DialogSets& sets, DialogHandle h) {
  return const_cast<Dialog*>(get(static_cast<const DialogSets&>(sets), h));
}

}  // namespace tovrek::core
