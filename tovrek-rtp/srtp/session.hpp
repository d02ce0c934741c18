#pragma once
// A stream's SRTP: the sending context from this end's master key and the
// receiver from the far end's, with receive rekeying. A rekey to a new far-end
// key keeps the old receiver for a grace period: packets the new one refuses
// are tried on the old one until the new one accepts a packet or 250 SRTP
// packets have been refused. Dropping the session wipes every key it holds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tovrek-base/result.hpp"
#include "tovrek-rtp/srtp/context.hpp"
#include "tovrek-rtp/srtp/receiver.hpp"

namespace tovrek::rtp {

inline constexpr uint32_t kRekeyGraceBudget = 250;

class SrtpSession {
 public:
  SrtpSession(SrtpParams local, SrtpMasterKey local_key, SrtpParams remote, SrtpMasterKey remote_key);

  SrtpContext& send() { return send_; }
  const SrtpContext& send() const { return send_; }
  SrtpReceiver& receive() { return receive_; }
  const SrtpReceiver& receive() const { return receive_; }
  bool has_previous() const { return previous_.has_value(); }
  uint32_t previous_budget() const { return previous_budget_; }

  Result<size_t, SrtpError> protect_rtp(std::span<uint8_t> buffer, size_t length) {
    return send_.protect_rtp(buffer, length);
  }
  Result<size_t, SrtpError> protect_rtcp(std::span<uint8_t> buffer, size_t length) {
    return send_.protect_rtcp(buffer, length);
  }
  Result<size_t, SrtpError> unprotect_rtp(std::span<uint8_t> packet);
  // As unprotect_rtp, except that refused SRTCP packets use up none of the grace budget.
  Result<size_t, SrtpError> unprotect_rtcp(std::span<uint8_t> packet);

  void rekey_receive(SrtpParams params, SrtpMasterKey master, bool keep);

 private:
  void drop_previous();

  // Every accepted packet reads the budget: it sits just ahead of the
  // receiver's first line, behind the sending context's cold tail.
  SrtpContext send_;
  uint32_t previous_budget_ = 0;
  SrtpReceiver receive_;
  std::optional<SrtpReceiver> previous_;
};

}  // namespace tovrek::rtp
