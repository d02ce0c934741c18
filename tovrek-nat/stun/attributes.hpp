#pragma once
// STUN (RFC 8489) numbers shared by the codec, the responders, the ICE agent and
// the TURN client: magic cookie, classes, the Binding method, attribute types.
#include <array>
#include <cstddef>
#include <cstdint>

namespace tovrek::nat {

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr size_t kStunHeaderSize = 20;
// The largest value of the 16-bit length fields (message and attribute).
inline constexpr size_t kStunMaxLengthField = 65535;
inline constexpr uint32_t kFingerprintXor = 0x5354554E;

using TransactionId = std::array<uint8_t, 12>;

enum class StunClass : uint8_t { Request = 0, Indication = 1, SuccessResponse = 2, ErrorResponse = 3 };

inline constexpr uint16_t kMethodBinding = 0x001;

// The 14-bit message type of a class and a 12-bit method (bits interleaved).
constexpr uint16_t stun_message_type(StunClass c, uint16_t m) {
  uint16_t cls = static_cast<uint16_t>(c);
  return static_cast<uint16_t>((m & 0x000F) | (m & 0x0070) << 1 | (m & 0x0F80) << 2 | (cls & 1) << 4 |
                               (cls & 2) << 7);
}
constexpr uint16_t stun_method_of(uint16_t t) {
  return static_cast<uint16_t>((t & 0x000F) | (t >> 1 & 0x0070) | (t >> 2 & 0x0F80));
}
constexpr StunClass stun_class_of(uint16_t t) { return static_cast<StunClass>((t >> 4 & 1) | (t >> 7 & 2)); }

namespace attr {
inline constexpr uint16_t MappedAddress = 0x0001;
inline constexpr uint16_t Username = 0x0006;
inline constexpr uint16_t MessageIntegrity = 0x0008;
inline constexpr uint16_t ErrorCode = 0x0009;
inline constexpr uint16_t UnknownAttributes = 0x000A;
inline constexpr uint16_t ChannelNumber = 0x000C;
inline constexpr uint16_t Lifetime = 0x000D;
inline constexpr uint16_t XorPeerAddress = 0x0012;
inline constexpr uint16_t Data = 0x0013;
inline constexpr uint16_t Realm = 0x0014;
inline constexpr uint16_t Nonce = 0x0015;
inline constexpr uint16_t XorRelayedAddress = 0x0016;
inline constexpr uint16_t RequestedAddressFamily = 0x0017;
inline constexpr uint16_t EvenPort = 0x0018;
inline constexpr uint16_t RequestedTransport = 0x0019;
inline constexpr uint16_t DontFragment = 0x001A;
inline constexpr uint16_t MessageIntegritySha256 = 0x001C;
inline constexpr uint16_t PasswordAlgorithm = 0x001D;
inline constexpr uint16_t XorMappedAddress = 0x0020;
inline constexpr uint16_t ReservationToken = 0x0022;
inline constexpr uint16_t Priority = 0x0024;
inline constexpr uint16_t UseCandidate = 0x0025;
inline constexpr uint16_t AdditionalAddressFamily = 0x8000;
inline constexpr uint16_t AddressErrorCode = 0x8001;
inline constexpr uint16_t PasswordAlgorithms = 0x8002;
inline constexpr uint16_t Icmp = 0x8004;
inline constexpr uint16_t Software = 0x8022;
inline constexpr uint16_t AlternateServer = 0x8023;
inline constexpr uint16_t Fingerprint = 0x8028;
inline constexpr uint16_t IceControlled = 0x8029;
inline constexpr uint16_t IceControlling = 0x802A;
}  // namespace attr

// Comprehension-required types (below 0x8000) this end understands.
constexpr bool is_known_required_attribute(uint16_t type) {
  switch (type) {
    case attr::MappedAddress: case attr::Username: case attr::MessageIntegrity: case attr::ErrorCode:
    case attr::UnknownAttributes: case attr::ChannelNumber: case attr::Lifetime: case attr::XorPeerAddress:
    case attr::Data: case attr::Realm: case attr::Nonce: case attr::XorRelayedAddress:
    case attr::RequestedAddressFamily: case attr::EvenPort: case attr::RequestedTransport:
    case attr::DontFragment: case attr::MessageIntegritySha256: case attr::PasswordAlgorithm:
    case attr::XorMappedAddress: case attr::ReservationToken: case attr::Priority: case attr::UseCandidate:
      return true;
    default:
      return false;
  }
}

}  // namespace tovrek::nat
