#pragma once
// What the call usage tells the announcements of its calls: one ended.
#include "tovrek-ua/ids.hpp"

namespace tovrek::ua {

class AnnouncedCalls {
 public:
  // The call ended: its note goes at the next tick.
  virtual void call_ended(CallHandle call) = 0;

 protected:
  ~AnnouncedCalls() = default;
};

}  // namespace tovrek::ua
