#pragma once
// Offer and answer (RFC 3264): how the media layer's choices become an offered
// m= section, and how per-stream decisions become a whole answer to an offer.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tovrek-core/sdp/crypto.hpp"
#include "tovrek-core/sdp/model.hpp"

namespace tovrek::core::sdp {

// One codec format to offer: an rtpmap and optional format parameters.
struct OfferedFormat {
  uint8_t payload_type = 0;
  std::string encoding;
  uint32_t clock_rate = 0;
  std::optional<std::string> parameters;
  std::optional<std::string> fmtp;

  OfferedFormat with_fmtp(std::string text) && {
    fmtp = std::move(text);
    return std::move(*this);
  }
  Rtpmap rtpmap() const { return Rtpmap{payload_type, encoding, clock_rate, parameters}; }
};

// How an offered stream is keyed; it decides the protocol of the m= line.
struct OfferKeying {
  struct Plain {};                                  // RTP/AVP
  struct Sdes { std::vector<CryptoFields> keys; };  // RTP/SAVP, one a=crypto each
  struct SdesBestEffort { std::vector<CryptoFields> keys; };  // RTP/AVP, one a=crypto each
  struct Dtls { std::string fingerprint; std::string setup; };  // UDP/TLS/RTP/SAVP
  std::variant<Plain, Sdes, SdesBestEffort, Dtls> value;

  std::string_view protocol() const;
};

struct MediaOffer {
  std::vector<OfferedFormat> formats;  // in preference order
  OfferKeying keying;
  bool telephone_events = false;
  bool rtcp_mux = false;
  bool rtcp_xr = false;

  // Replaces the keying; the old one's key material is wiped as it is dropped.
  MediaOffer with_keying(OfferKeying k) && {
    keying = std::move(k);
    return std::move(*this);
  }
};

// What this end decided for one offered stream it accepts.
struct StreamAnswer {
  std::vector<std::string> formats;  // in the order to be written
  std::vector<Attribute> attributes;
  std::optional<Connection> connection;
  uint16_t port = 0;
  Direction direction = Direction::SendRecv;

  StreamAnswer with_attribute(Attribute a) && {
    attributes.push_back(std::move(a));
    return std::move(*this);
  }
};

// (payload type, clock rate) of each telephone-event format the offer carries:
// one per clock rate of its formats, numbered from the lowest free dynamic type.
std::vector<std::pair<uint8_t, uint32_t>> telephone_event_payloads(const MediaOffer& offer);
// The formats that read as payload-type numbers, in order.
std::vector<uint8_t> payload_types(const std::vector<std::string>& formats);
// The answered direction for an offered one and what this end wants.
Direction answer_direction(Direction offered, Direction wanted);

}  // namespace tovrek::core::sdp
