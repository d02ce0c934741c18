/*
 * Keeps the call records in step with two indexes, calls by media address and record counts by
 * port. Each record is counted out under its old address before it changes or goes, and counted in
 * under its new one afterwards. Ports that gain a first call or lose their last gather in
 * changed_ports_ until they are taken.
 */
#include "tovrek/session/media_calls.hpp"

namespace tovrek::session {
namespace {

template <class Counts, class Key>
size_t count_of(const Counts& counts, const Key& key) {
  // Uses find because operator[] would add a zero entry, and a port is listed only while it has
  // calls.
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

template <class Counts, class Key>
void decrement(Counts& counts, const Key& key) {
  auto it = counts.find(key);
  if (it == counts.end()) return;
  if (--it->second == 0) counts.erase(it);
}

}  // namespace

std::pair<MediaCalls::iterator, bool> MediaCalls::insert_or_assign(uint32_t call, CallEntry entry) {
  auto it = calls_.find(call);
  if (it != calls_.end()) {
    // Has to read the old address before the assignment below replaces it.
    count_out(call, it->second.media_address);
    it->second = std::move(entry);
    count_in(call, it->second.media_address);
    return {it, false};
  }
  return emplace(call, std::move(entry));
}

std::pair<MediaCalls::iterator, bool> MediaCalls::emplace(uint32_t call, CallEntry entry) {
  auto placed = calls_.emplace(call, std::move(entry));
  // A call id already present keeps its record, so nothing is counted.
  if (placed.second) count_in(call, placed.first->second.media_address);
  return placed;
}

MediaCalls::iterator MediaCalls::erase(iterator it) {
  count_out(it->first, it->second.media_address);
  return calls_.erase(it);
}

size_t MediaCalls::erase(uint32_t call) {
  auto it = calls_.find(call);
  if (it == calls_.end()) return 0;
  erase(it);
  return 1;
}

void MediaCalls::clear() {
  // Listed ports all have calls, so each one loses its last here.
  for (const auto& [port, count] : on_port_) changed_ports_.insert(port);
  calls_.clear();
  on_address_.clear();
  on_port_.clear();
}

void MediaCalls::set_media_address(uint32_t call, const SocketAddress& address) {
  auto it = calls_.find(call);
  if (it == calls_.end() || it->second.media_address == address) return;
  count_out(call, it->second.media_address);
  it->second.media_address = address;
  count_in(call, address);
}

size_t MediaCalls::calls_on_port(uint16_t port) const { return count_of(on_port_, port); }

void MediaCalls::count_in(uint32_t call, const SocketAddress& address) {
  on_address_.insert(address, call);
  if (on_port_[address.port()]++ == 0) changed_ports_.insert(address.port());
}

// Moving a port's sole call to another address on port 5004 marks 5004 here and again in count_in;
// the set keeps it once, though the count is back at 1.
void MediaCalls::count_out(uint32_t call, const SocketAddress& address) {
  on_address_.erase(address, call);
  decrement(on_port_, address.port());
  if (calls_on_port(address.port()) == 0) changed_ports_.insert(address.port());
}

}  // namespace tovrek::session
