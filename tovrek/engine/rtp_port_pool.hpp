#pragma once
// The ports a stack hands out for the media sockets the host binds: an even
// RTP port with the odd RTCP port above it. The pool binds nothing; it
// remembers what it handed out, counts the ports the calls use as taken, and
// takes a reservation back by itself once a call used it and none does now.
// Touched only with the stack mutex held.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tovrek-base/result.hpp"

namespace tovrek::engine {

struct Engine;

struct RtpPortRangeError {
  enum class Kind : uint8_t { EndsBeforeStart, NoPair };
  Kind kind = Kind::EndsBeforeStart;
  uint16_t first = 0;
  uint16_t last = 0;
  bool operator==(const RtpPortRangeError&) const = default;
};
std::string to_string(const RtpPortRangeError& e);

// The stack's range, inclusive at both ends; it holds at least one pair.
class RtpPortRange {
 public:
  static Result<RtpPortRange, RtpPortRangeError> make(uint16_t first, uint16_t last);

  uint16_t first() const { return first_; }
  uint16_t last() const { return last_; }
  // `first` rounded up to even: the lowest port handed out.
  uint32_t start() const { return uint32_t{first_} + first_ % 2; }
  uint32_t pairs() const { return (uint32_t{last_} + 1 - start()) / 2; }
  // Whether `port` is the even port of one of the range's pairs.
  bool holds_pair_at(uint32_t port) const { return port % 2 == 0 && port >= start() && port < last_; }

 private:
  RtpPortRange(uint16_t first, uint16_t last) : first_(first), last_(last) {}
  uint16_t first_;
  uint16_t last_;
};

struct RtpPortReserveError {
  enum class Kind : uint8_t { NoRange, Exhausted };
  Kind kind = Kind::NoRange;
  uint32_t pairs = 0;
  uint16_t first = 0;
  uint16_t last = 0;
  bool operator==(const RtpPortReserveError&) const = default;
};
std::string to_string(const RtpPortReserveError& e);

struct RtpPortPool {
  std::optional<RtpPortRange> range;
  uint16_t cursor = 0;  // the pair the next search starts at
  // Even port to whether a call has been seen on it.
  std::map<uint16_t, bool> reservations;
  // A bit per pair of the range, set while neither a reservation nor a call
  // holds the pair; built at the first reserve, then kept as the ports the
  // calls use change, so nothing walks every call.
  std::vector<uint64_t> free_pairs;
};

// The even port of a free pair, reserved; the search starts after the pair
// handed out last and wraps.
Result<uint16_t, RtpPortReserveError> rtp_port_reserve(Engine& engine);
// False when the port was not reserved.
bool rtp_port_release(Engine& engine, uint32_t port);
// Marks the reservations calls use and drops those a call used and none uses
// now, looking only at the ports whose calls came or went since it last ran.
// The stack runs it with its timers and before each step of its events; a
// reserve runs it first too.
void rtp_port_pool_sweep(Engine& engine);

// The pool's line of the stack's state text; none without a range.
std::optional<std::string> rtp_ports_line(const RtpPortPool& pool);
// Why a call may not take a media address on `port`: the range hands out
// only its own pairs. None when it may, or when there is no range.
std::optional<std::string> media_port_refusal(const RtpPortPool& pool, uint32_t port);

}  // namespace tovrek::engine
