#pragma once
// The memory of PASSporTs that passed verification, so the same PASSporT
// arriving again within its freshness window is refused as a replay. Bounded:
// the oldest entry leaves when a new one would exceed the bound.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tovrek-base/result.hpp"
#include "tovrek-identity/verify_error.hpp"

namespace tovrek::identity {

// Which request a PASSporT arrived in: Call-ID, From tag and CSeq number
// joined by line feeds, and a number the caller keeps with the waiting call.
struct RequestKey {
  std::string text;
  uint32_t number = 0;
  bool operator==(const RequestKey&) const = default;
};

struct ReplayEntry {
  std::string orig;
  std::vector<std::string> dest_tn;
  std::vector<std::string> dest_uri;
  std::array<uint8_t, 64> signature{};  // r then s, 32 octets each, big-endian
  uint64_t iat = 0;
  std::optional<RequestKey> request_key;

  // The same PASSporT: equal iat, signature, orig and destination lists.
  bool same_passport(const ReplayEntry& other) const;
};

class ReplayCache {
 public:
  static constexpr uint64_t kDefaultBound = 1024;

  ReplayCache() : ReplayCache(kDefaultBound) {}
  explicit ReplayCache(uint64_t bound) : bound_(bound < 1 ? 1 : bound) {}

  // Forgets entries whose iat plus freshness lies before now, then admits the
  // entry unless it repeats a remembered PASSporT (Stale with Replayed). A
  // repeat is admitted only when every remembered copy came in a request with
  // the same key text but another key number.
  Result<void, VerifyError> admit(ReplayEntry entry, uint64_t freshness_seconds, uint64_t now);

  uint64_t bound() const { return bound_; }
  size_t size() const { return entries_.size(); }

 private:
  std::deque<ReplayEntry> entries_;  // oldest at the front
  uint64_t bound_;
};

}  // namespace tovrek::identity
