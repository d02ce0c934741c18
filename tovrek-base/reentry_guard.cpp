#include "tovrek-base/reentry_guard.hpp"

#include <vector>

namespace tovrek {
namespace {
std::vector<const void*>& list() {
  thread_local std::vector<const void*> entries;
  return entries;
}

// A thread is inside few records at once, mostly none: a plain scan.
bool listed(const std::vector<const void*>& l, const void* record) {
  for (const void* entry : l) {
    if (entry == record) return true;
  }
  return false;
}
}  // namespace

bool ReentryGuard::enter(const void* record) {
  auto& l = list();
  if (listed(l, record)) return false;
  l.push_back(record);
  return true;
}

void ReentryGuard::leave(const void* record) {
  auto& l = list();
  // Searched from the newest end; the last element takes the freed place.
  for (size_t i = l.size(); i-- > 0;) {
    if (l[i] == record) {
      l[i] = l.back();
      l.pop_back();
      return;
    }
  }
}

bool ReentryGuard::inside(const void* record) { return listed(list(), record); }

}  // namespace tovrek
