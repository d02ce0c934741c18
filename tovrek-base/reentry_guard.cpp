#include "tovrek-base/reentry_guard.hpp"

#include <algorithm>
#include <vector>

namespace tovrek {
namespace {
std::vector<const void*>& list() {
  thread_local std::vector<const void*> entries;
  return entries;
}
}  // namespace

bool ReentryGuard::enter(const void* record) {
  auto& l = list();
  if (std::find(l.begin(), l.end(), record) != l.end()) return false;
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

bool ReentryGuard::inside(const void* record) {
  auto& l = list();
  return std::find(l.begin(), l.end(), record) != l.end();
}

}  // namespace tovrek
