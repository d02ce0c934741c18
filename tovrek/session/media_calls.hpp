#pragma once
// The calls' media records by call id, with the calls on each media address
// and how many are on each port, kept as records come, go or move their
// address, so that the calls on a socket, the last call off it and the ports
// calls hold are found without a walk over every call. A record's media
// address changes only here.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "tovrek-base/net.hpp"
#include "tovrek/session/call_entry.hpp"
#include "tovrek/session/calls_by_address.hpp"

namespace tovrek::session {

class MediaCalls {
 public:
  using Map = std::map<uint32_t, CallEntry>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  iterator begin() { return calls_.begin(); }
  iterator end() { return calls_.end(); }
  const_iterator begin() const { return calls_.begin(); }
  const_iterator end() const { return calls_.end(); }
  iterator find(uint32_t call) { return calls_.find(call); }
  const_iterator find(uint32_t call) const { return calls_.find(call); }
  bool contains(uint32_t call) const { return calls_.contains(call); }
  CallEntry& at(uint32_t call) { return calls_.at(call); }
  const CallEntry& at(uint32_t call) const { return calls_.at(call); }
  bool empty() const { return calls_.empty(); }
  size_t size() const { return calls_.size(); }

  std::pair<iterator, bool> insert_or_assign(uint32_t call, CallEntry entry);
  std::pair<iterator, bool> emplace(uint32_t call, CallEntry entry);
  iterator erase(iterator it);
  size_t erase(uint32_t call);
  void clear();
  // The record of `call` takes `address`; nothing when there is no such record.
  void set_media_address(uint32_t call, const SocketAddress& address);

  // The calls whose record has that media address, in ascending order.
  const std::set<uint32_t>& calls_at(const SocketAddress& address) const { return on_address_.at(address); }
  // How many records have that media address, or a media address on that port.
  size_t calls_on(const SocketAddress& address) const { return calls_at(address).size(); }
  size_t calls_on_port(uint16_t port) const;
  // The ports whose number of calls changed since the last take, each once.
  std::set<uint16_t> take_changed_ports() { return std::exchange(changed_ports_, {}); }

 private:
  void count_in(uint32_t call, const SocketAddress& address);
  void count_out(uint32_t call, const SocketAddress& address);

  Map calls_;
  CallsByAddress on_address_;
  std::map<uint16_t, size_t> on_port_;
  // Bounded by the port space.
  std::set<uint16_t> changed_ports_;
};

}  // namespace tovrek::session
