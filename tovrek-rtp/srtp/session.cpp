#include "tovrek-rtp/srtp/session.hpp"

namespace tovrek::rtp {

SrtpSession::SrtpSession(SrtpParams local, SrtpMasterKey local_key, SrtpParams remote, SrtpMasterKey remote_key)
    : send_(local, std::move(local_key)), receive_(remote, std::move(remote_key)) {}

Result<size_t, SrtpError> SrtpSession::unprotect_rtp(std::span<uint8_t> packet) {
  auto current = receive_.unprotect_rtp(packet);
  if (current) {
    drop_previous();
    return current;
  }
  if (!previous_) return current;
  if (previous_budget_ > 0) --previous_budget_;
  auto old = previous_->unprotect_rtp(packet);
  if (previous_budget_ == 0) previous_.reset();
  if (old) return old;
  return current;
}

Result<size_t, SrtpError> SrtpSession::unprotect_rtcp(std::span<uint8_t> packet) {
  auto current = receive_.unprotect_rtcp(packet);
  if (current) {
    drop_previous();
    return current;
  }
  if (!previous_) return current;
  auto old = previous_->unprotect_rtcp(packet);
  if (old) return old;
  return current;
}

void SrtpSession::drop_previous() {
  // A previous receiver is held only with budget left, so a spent budget
  // says there is none without reading the flag behind it.
  if (previous_budget_ == 0) return;
  previous_.reset();
  previous_budget_ = 0;
}

void SrtpSession::rekey_receive(SrtpParams params, SrtpMasterKey master, bool keep) {
  if (keep || same_master_key(master, receive_.context().keys_master())) {
    receive_.rekey_in_place(params, std::move(master));
    return;
  }
  // The replaced previous receiver, if any, is dropped here and wipes its keys.
  previous_.emplace(std::move(receive_));
  previous_budget_ = kRekeyGraceBudget;
  receive_ = SrtpReceiver(params, std::move(master));
}

}  // namespace tovrek::rtp
