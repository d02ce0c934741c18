// How each TURN request is written: its own attributes, then the long-term
// credentials and integrity once a challenge gave a key, then FINGERPRINT.
#include <algorithm>

#include "tovrek-nat/turn/client.hpp"

namespace tovrek::nat {

uint16_t TurnRequest::method() const {
  switch (kind) {
    case Kind::Allocate: return turn_method::Allocate;
    case Kind::Refresh: return turn_method::Refresh;
    case Kind::CreatePermission: return turn_method::CreatePermission;
    case Kind::ChannelBind: return turn_method::ChannelBind;
  }
  return 0;
}

namespace {

// Big-endian, as STUN values are on the wire: 600 becomes 00 00 02 58.
Bytes u32_value(uint32_t v) {
  Bytes b(4);
  store_be32(b.data(), v);
  return b;
}

}  // namespace

// Builds the message from the settings, the request and the stored challenge, and changes none of
// them, so the same request can be written again under a new id.
Result<Bytes, StunWriteError> TurnClient::write_request(const TurnRequest& request, const TransactionId& id) const {
  StunWriter w(StunClass::Request, request.method(), id);
  if (settings_.software) TOVREK_TRY(w.add_attribute(attr::Software, *settings_.software));
  switch (request.kind) {
    case TurnRequest::Kind::Allocate: {
      // Protocol number 17 is UDP; the other three bytes are reserved and stay zero.
      const uint8_t udp[4] = {17, 0, 0, 0};
      TOVREK_TRY(w.add_attribute(attr::RequestedTransport, ByteSpan(udp, 4)));
      if (settings_.requested_lifetime) {
        // Clamped before the cast, since a lifetime of 2^32 seconds would otherwise wrap to 0.
        uint64_t secs = std::min<uint64_t>(settings_.requested_lifetime->secs(), 0xFFFFFFFF);
        TOVREK_TRY(w.add_attribute(attr::Lifetime, u32_value(static_cast<uint32_t>(secs))));
      }
      if (settings_.dont_fragment && !df_refused_) TOVREK_TRY(w.add_attribute(attr::DontFragment, {}));
      if (!options_dropped_) {
        // The token wins over EVEN-PORT, because the two may not appear in one request.
        if (settings_.reservation_token) {
          TOVREK_TRY(w.add_attribute(attr::ReservationToken, *settings_.reservation_token));
        } else if (settings_.even_port != EvenPortOption::None) {
          // The top bit asks the server to reserve the next higher port as well.
          uint8_t v = settings_.even_port == EvenPortOption::ReserveSet ? 0x80 : 0x00;
          TOVREK_TRY(w.add_attribute(attr::EvenPort, ByteSpan(&v, 1)));
        }
      }
      switch (settings_.address_family) {
        case AddressFamilyOption::None: break;
        case AddressFamilyOption::Ipv4:
        case AddressFamilyOption::Ipv6: {
          uint8_t f[4] = {static_cast<uint8_t>(settings_.address_family == AddressFamilyOption::Ipv4 ? 1 : 2), 0, 0, 0};
          TOVREK_TRY(w.add_attribute(attr::RequestedAddressFamily, ByteSpan(f, 4)));
          break;
        }
        case AddressFamilyOption::Ipv4AndIpv6: {
          // Code 2 is IPv6, the one value this attribute takes; the IPv4 relay comes from the
          // default when no family is requested.
          const uint8_t f[4] = {2, 0, 0, 0};
          TOVREK_TRY(w.add_attribute(attr::AdditionalAddressFamily, ByteSpan(f, 4)));
          break;
        }
      }
      break;
    }
    case TurnRequest::Kind::Refresh:
      // A lifetime of 0 is written too; it asks the server to delete the allocation.
      if (request.lifetime) TOVREK_TRY(w.add_attribute(attr::Lifetime, u32_value(*request.lifetime)));
      break;
    case TurnRequest::Kind::CreatePermission:
      // Permissions cover an address whatever its port, so the port is sent as 0.
      for (const IpAddress& a : request.addresses) TOVREK_TRY(w.add_xor_address(attr::XorPeerAddress, SocketAddress(a, 0)));
      break;
    case TurnRequest::Kind::ChannelBind: {
      uint8_t c[4] = {0, 0, 0, 0};
      store_be16(c, request.channel);
      TOVREK_TRY(w.add_attribute(attr::ChannelNumber, ByteSpan(c, 4)));
      TOVREK_TRY(w.add_xor_address(attr::XorPeerAddress, request.peer));
      break;
    }
  }
  // Username, realm and nonce come before the integrity attribute because its HMAC covers what
  // precedes it.
  if (key_ && settings_.username) {
    TOVREK_TRY(w.add_attribute(attr::Username, settings_.username->span()));
    TOVREK_TRY(w.add_attribute(attr::Realm, realm_));
    TOVREK_TRY(w.add_attribute(attr::Nonce, nonce_));
    // A chosen algorithm means sending the stored list beside the choice and signing with SHA-256;
    // without one the older SHA-1 integrity is used.
    if (algorithm_) {
      TOVREK_TRY(w.add_attribute(attr::PasswordAlgorithms, password_algorithms_ ? ByteSpan(*password_algorithms_) : ByteSpan()));
      uint8_t a[4] = {0, 0, 0, 0};
      store_be16(a, static_cast<uint16_t>(*algorithm_));
      TOVREK_TRY(w.add_attribute(attr::PasswordAlgorithm, ByteSpan(a, 4)));
      TOVREK_TRY(w.add_message_integrity_sha256(key_->bytes()));
    } else {
      TOVREK_TRY(w.add_message_integrity(key_->bytes()));
    }
  }
  // Must come last: the checksum covers everything before it.
  if (settings_.fingerprint) TOVREK_TRY(w.finish_fingerprint());
  return w.take();
}

}  // namespace tovrek::nat
