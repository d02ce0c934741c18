#pragma once
// Puts received handshake fragments back together within fixed limits: the
// largest message, the most disjoint ranges per message, the body bytes held
// in all, and how far beyond the next expected message_seq is buffered.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-dtls/error.hpp"

namespace tovrek::dtls {

struct ReassemblyLimits {
  size_t max_message_length = 16384;
  size_t max_fragment_ranges = 32;
  size_t reassembly_budget = 32768;
  uint16_t message_window = 8;
};

struct PendingMessage {
  uint8_t msg_type = 0;
  uint16_t message_seq = 0;
  Bytes body;                                     // zero-filled until received
  std::vector<std::pair<size_t, size_t>> ranges;  // sorted, merged [begin, end)

  bool complete() const { return body.empty() || (ranges.size() == 1 && ranges[0] == std::pair<size_t, size_t>{0, body.size()}); }
};

struct HandshakeFragment {
  uint8_t msg_type = 0;
  uint32_t length = 0;
  uint16_t message_seq = 0;
  uint32_t fragment_offset = 0;
  uint32_t fragment_length = 0;
  ByteSpan data;
};

enum class ReassemblyOutcome : uint8_t { Stored, Old, Beyond };

class ReassemblyBuffer {
 public:
  explicit ReassemblyBuffer(ReassemblyLimits limits = {}) : limits_(limits) {}

  DtlsResult<ReassemblyOutcome> insert(const HandshakeFragment& fragment);
  // The complete message with the next expected message_seq, removed, the
  // expectation advanced.
  std::optional<PendingMessage> take_next();
  // The complete message of that type with that message_seq, removed; the
  // expectation stays.
  std::optional<PendingMessage> take_complete(uint8_t msg_type, uint16_t message_seq);

  uint16_t next_expected() const { return next_; }
  size_t held() const { return held_; }
  size_t pending() const { return pending_.size(); }
  void clear() {
    pending_.clear();
    held_ = 0;
  }
  // Drops everything pending and expects next_expected from now on.
  void restart(uint16_t next_expected) {
    clear();
    next_ = next_expected;
  }

 private:
  ReassemblyLimits limits_;
  std::vector<PendingMessage> pending_;
  size_t held_ = 0;
  uint16_t next_ = 0;
};

}  // namespace tovrek::dtls
