// SRTP and SRTCP packets from the network. The first byte picks the suite, an
// MKI and whether RTP is authenticated; the rest is the packet. Unprotecting
// never reads or writes past the packet, and refuses forged input; a packet
// protected here from the same bytes comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tovrek-rtp/srtp/session.hpp"

using namespace tovrek;
using namespace tovrek::rtp;

namespace {

SrtpMasterKey key_for(SrtpSuite suite, uint8_t seed) {
  const core::SrtpSuiteInfo info = core::srtp_suite_info(suite);
  std::vector<uint8_t> key(info.key_len, seed), salt(info.salt_len, static_cast<uint8_t>(seed + 1));
  return SrtpMasterKey::make(key, salt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const auto suite = static_cast<SrtpSuite>(selector % core::kSrtpSuiteCount);
  SrtpParams params;
  params.suite = suite;
  if (selector & 0x10) params.mki = SrtpMki::make(0x0A0B, 2);
  params.authenticate_rtp = (selector & 0x20) == 0;
  params.encrypt_rtcp = (selector & 0x40) == 0;
  if (selector & 0x80) params.kdr = 2;
  const std::vector<uint8_t> packet(data + 1, data + size);

  SrtpSession session(params, key_for(suite, 1), params, key_for(suite, 1));
  std::vector<uint8_t> rtp_copy = packet;
  auto rtp = session.unprotect_rtp(rtp_copy);
  if (rtp && *rtp > rtp_copy.size()) std::abort();
  std::vector<uint8_t> rtcp_copy = packet;
  auto rtcp = session.unprotect_rtcp(rtcp_copy);
  if (rtcp && *rtcp > rtcp_copy.size()) std::abort();
  if (!rtp) (void)to_string(rtp.error());

  // Protect the bytes as a clear packet, then unprotect them with a fresh receiver.
  std::vector<uint8_t> buffer(packet.size() + 64);
  std::copy(packet.begin(), packet.end(), buffer.begin());
  SrtpContext sender(params, key_for(suite, 2));
  SrtpReceiver receiver(params, key_for(suite, 2));
  if (auto sealed = sender.protect_rtp(buffer, packet.size())) {
    std::vector<uint8_t> wire(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*sealed));
    auto clear = receiver.unprotect_rtp(wire);
    if (!clear || *clear != packet.size() || !std::equal(packet.begin(), packet.end(), wire.begin())) std::abort();
  }
  std::copy(packet.begin(), packet.end(), buffer.begin());
  if (auto sealed = sender.protect_rtcp(buffer, packet.size())) {
    std::vector<uint8_t> wire(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*sealed));
    auto clear = receiver.unprotect_rtcp(wire);
    if (!clear || *clear != packet.size() || !std::equal(packet.begin(), packet.end(), wire.begin())) std::abort();
  }
  return 0;
}
