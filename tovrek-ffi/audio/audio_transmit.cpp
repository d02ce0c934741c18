/*
 * Carries encoded packets from the engine to the host's callback and supplies the stack's clock.
 * The wrapper formats the destination, fills a C record around it and passes that to the shared
 * target, which drops it once ended. The target's mutex covers both the live check and the
 * callback, so end cannot slip between them.
 */
#include "tovrek-ffi/audio/audio_transmit.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>

#include "tovrek-ffi/runtime/frame_list.hpp"

namespace tovrek::ffi {

void write_socket_address(std::string& out, const SocketAddress& address) {
  // INET6_ADDRSTRLEN is the longer of the two text limits, so one buffer serves both families.
  std::array<char, INET6_ADDRSTRLEN> text{};
  const IpAddress& ip = address.ip();
  if (ip.is_v4()) {
    auto octets = ip.v4_octets();
    inet_ntop(AF_INET, octets.data(), text.data(), text.size());
  } else {
    inet_ntop(AF_INET6, ip.v6_octets().data(), text.data(), text.size());
  }
  // A 16-bit port takes at most five digits, as in 65535, so the conversion always fits.
  std::array<char, 8> port{};
  auto written = std::to_chars(port.data(), port.data() + port.size(), address.port());
  out.clear();
  // The brackets keep the port's colon apart from those of an IPv6 address, as in [::1]:5060.
  if (ip.is_v6()) out.push_back('[');
  out.append(text.data());
  if (ip.is_v6()) out.push_back(']');
  out.push_back(':');
  out.append(port.data(), written.ptr);
}

void AudioTransmitWrapper::transmit(uint64_t call, const audio::OutgoingAudioPacket& packet) {
  write_socket_address(destination_, packet.destination);
  TovrekAudioTransmit record{};
  record.size = sizeof(TovrekAudioTransmit);
  record.call = call;
  // Shifted by one: a transport of 0 is handed over as 1.
  record.protocol = uint32_t{packet.transport} + 1;
  record.reserved = 0;
  // The record borrows both the text and the payload. The next packet rewrites destination_, so
  // the host must copy what it wants to keep before its callback returns.
  record.destination = destination_.data();
  record.destination_len = destination_.size();
  record.payload = packet.payload.data();
  record.payload_len = packet.payload.size();
  target_->call(record);
}

void AudioTransmitTarget::call(const TovrekAudioTransmit& record) {
  std::lock_guard lock(mutex_);
  if (!live_) return;
  // Marks this thread for the length of the callback only; the mark goes when the scope is left.
  const AudioCallbackFlag::Scope inside;
  callback_(&record, user_data_);
}

void AudioTransmitTarget::end() {
  std::lock_guard lock(mutex_);
  live_ = false;
}

audio::StackClock stack_clock(std::shared_ptr<const ClockCell> cell) {
  return [cell = std::move(cell)] { return cell->host_now(monotonic_now()); };
}

}  // namespace tovrek::ffi
