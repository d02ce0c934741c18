#pragma once
// The events a poll prepared, parked until the one poll that holds the
// delivery role hands them to the host. At most 4096 wait; the newest beyond
// that are handed back to the caller, which counts them, refuses what they
// left waiting for the host, and drops them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovrek-ffi/include/tovrek.h"

namespace tovrek::ffi {

// One parked event and everything its pointers point into. The text lives
// on the heap so that the event's pointers into it survive the entry's moves.
struct OutboxEntry {
  TovrekEvent event{};
  std::unique_ptr<const std::string> text;
  std::array<std::shared_ptr<const void>, 3> records;
  // What waits for the host's answer to this event: a received call to
  // ring, answer or refuse, or a transfer or referral to take or refuse (by
  // the agent's id of the call or referral).
  struct Awaited {
    enum class Kind : uint8_t { Call, Transfer };
    Kind kind = Kind::Call;
    uint32_t id = 0;
  };
  std::optional<Awaited> awaited;
};

class EventOutbox {
 public:
  static constexpr size_t kCeiling = 4096;

  struct Parked {
    size_t dropped = 0;
    bool delivery_role = false;  // this caller delivers, and must call deliver()
  };
  // Moves in the entries that fit, in order, and leaves the rest in
  // `entries`; takes the delivery role when nobody holds it.
  Parked park(std::vector<OutboxEntry>& entries);

  struct Delivered {
    size_t delivered = 0;
    size_t still_held = 0;  // parked by others meanwhile
  };
  // For the role holder: hands every held entry to `callback` outside the
  // mutex, then gives the role up, also when a callback throws.
  Delivered deliver(TovrekEventCallback callback, void* user_data);

  size_t held() const;

 private:
  mutable std::mutex mutex_;
  std::deque<OutboxEntry> queue_;
  // What the role holder is handing out, swapped with the queue; kept
  // between deliveries so that neither deque is made anew per poll. Only
  // the role holder touches it.
  std::deque<OutboxEntry> batch_;
  bool delivering_ = false;
};

}  // namespace tovrek::ffi
