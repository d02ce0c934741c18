#pragma once
// Cutting SIP messages out of a stream connection's bytes by their blank line
// and Content-Length, with RFC 5626 CRLF keep-alives counted between them. A
// malformed or oversize message is cut out by itself so one bad message does
// not cost the connection.
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-core/message/limits.hpp"
#include "tovrek-core/message/parse_error.hpp"
#include "tovrek-core/message/raw_message.hpp"

namespace tovrek::core {

struct FrameOutcome {
  struct NeedMore {};
  // Valid until the next push; keep it with RawMessage::to_shared.
  struct Framed {
    RawMessageView message;
  };
  // A message whose extent is known but which is refused; `head` runs from
  // its first byte through the blank line and is valid until the next push.
  struct Rejected {
    ByteSpan head;
    uint64_t total = 0;  // head plus Content-Length
    ParseError error;
  };

  std::variant<NeedMore, Framed, Rejected> value;

  bool need_more() const { return std::holds_alternative<NeedMore>(value); }
  const Framed* framed() const { return std::get_if<Framed>(&value); }
  const Rejected* rejected() const { return std::get_if<Rejected>(&value); }
};

class StreamFramer {
 public:
  enum class State : uint8_t { Head, Body };

  explicit StreamFramer(MessageLimits limits = MessageLimits::defaults()) : limits_(limits) {}

  // Appends received bytes, dropping what remains of a rejected message first.
  // Fails when a head outgrows the message limit; framing is then lost.
  Result<void, ParseError> push(ByteSpan bytes);

  State state() const { return state_; }
  uint64_t needed() const { return needed_; }
  uint64_t discard() const { return discard_; }
  uint64_t unread() const { return buffer_.size() - read_; }
  const MessageLimits& limits() const { return limits_; }
  // Keep-alive counters, read and reset by the connection's owner.
  uint32_t pings() const { return pings_; }
  uint32_t pongs() const { return pongs_; }
  uint32_t take_pings() { return std::exchange(pings_, 0); }
  uint32_t take_pongs() { return std::exchange(pongs_, 0); }
  // Whether a lone CRLF ended the bytes so far, so a CRLF at the start of
  // the next ones completes a ping.
  bool half_ping() const { return pending_crlf_; }
  // Sending a ping of our own ends that wait: the CRLF was an answer.
  void clear_half_ping() { pending_crlf_ = false; }

 private:
  friend class RawMessage;
  // Where the next "\r\n\r\n" (or else "\n\n") begins, searching from the
  // resume point; npos when neither is there.
  size_t find_head_end() const;
  size_t search_from() const;

  MessageLimits limits_;
  State state_ = State::Head;
  uint64_t needed_ = 0;
  Bytes buffer_;
  std::vector<HeaderSpan> index_;
  size_t read_ = 0;
  size_t scan_ = 0;
  uint64_t discard_ = 0;
  uint32_t pings_ = 0;
  uint32_t pongs_ = 0;
  bool pending_crlf_ = false;
};

}  // namespace tovrek::core
