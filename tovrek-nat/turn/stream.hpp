#pragma once
// Cuts complete STUN messages and ChannelData frames out of the bytes of a TCP
// or TLS connection to a TURN server (RFC 8656 section 4.1). A framing error
// is final: the buffer is emptied and the error repeats.
#include <cstddef>
#include <optional>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-nat/turn/errors.hpp"

namespace tovrek::nat {

class TurnStreamBuffer {
 public:
  // Appends bytes read from the connection (ignored once an error is stored);
  // bytes already taken out are discarded first.
  void append(ByteSpan bytes);
  // A complete message (a view into the buffer, valid until the next append),
  // none while more bytes are needed, or the stored error.
  Result<std::optional<ByteSpan>, TurnStreamError> next_message();

  const std::optional<TurnStreamError>& error() const { return error_; }
  // Bytes held and not yet taken out.
  size_t pending() const { return bytes_.size() - read_; }

 private:
  Bytes bytes_;
  size_t read_ = 0;
  std::optional<TurnStreamError> error_;
};

}  // namespace tovrek::nat
