#pragma once
// The session description (RFC 8866) as the stack exchanges it. Every line but
// v=, o=, c=, t= and m= is kept as its raw text, in the order it came; typed
// views such as Rtpmap or a direction are read from the attributes on demand.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-core/sdp/error.hpp"

namespace tovrek::core::sdp {

struct SessionDescription;
struct MediaOffer;
struct StreamAnswer;
struct NegotiatedStream;

enum class Direction : uint8_t { SendRecv, SendOnly, RecvOnly, Inactive };

// "sendrecv", "sendonly", "recvonly", "inactive".
std::string_view direction_name(Direction d);
inline std::string to_string(Direction d) { return std::string(direction_name(d)); }

// The bounds the reader enforces on one body.
struct SdpLimits {
  uint32_t body_bytes = 16384;
  uint32_t line_bytes = 2048;
  uint16_t max_media = 16;
  uint16_t max_attributes = 256;
  uint16_t max_section_attributes = 64;
  uint16_t max_formats = 64;

  // Reads a body with the default limits.
  static Result<SessionDescription, SdpError> default_parse(std::string_view body);
  static Result<SessionDescription, SdpError> default_parse(ByteSpan body);
  bool operator==(const SdpLimits&) const = default;
};

// a=name or a=name:value; a present value may be empty (a=x:).
struct Attribute {
  std::string name;
  std::optional<std::string> value;

  static Attribute make(std::string_view name, std::string_view value) {
    return Attribute{std::string(name), std::string(value)};
  }
  static Attribute flag(std::string_view name) { return Attribute{std::string(name), std::nullopt}; }

  // The direction a valueless sendrecv, sendonly, recvonly or inactive names.
  std::optional<Direction> direction() const;
  bool operator==(const Attribute&) const = default;
};

struct Origin {
  std::string username;
  uint64_t session_id = 0;
  uint64_t session_version = 0;
  std::string net_type;
  std::string addr_type;
  std::string address;

  // "-", the two numbers, IN, IP4 or IP6 by family, the address's standard text.
  static Origin make(uint64_t session_id, uint64_t session_version, const IpAddress& address);
  bool operator==(const Origin&) const = default;
};

struct Connection {
  std::string net_type;
  std::string addr_type;
  std::string address;  // whole, so a multicast address keeps its /ttl

  static Connection make(const IpAddress& address);
  // The address before its first "/" as an IP address; none for a host name.
  std::optional<IpAddress> ip_addr() const;
  // The hold convention of old: c= 0.0.0.0 (or ::).
  bool is_unspecified() const;
  bool operator==(const Connection&) const = default;
};

struct Time {
  uint64_t start = 0;
  uint64_t stop = 0;
  std::vector<std::string> repeats;  // the r= lines that followed this t=
  bool operator==(const Time&) const = default;
};

// One a=rtpmap value: "<pt> <encoding>/<rate>[/<parameters>]".
struct Rtpmap {
  uint8_t payload_type = 0;
  std::string encoding;
  uint32_t clock_rate = 0;
  std::optional<std::string> parameters;

  static std::optional<Rtpmap> parse(std::string_view value);
  std::string to_value() const;
  bool operator==(const Rtpmap&) const = default;
};

// The static payload types of RFC 3551 tables 4 and 5.
struct StaticPayloadType {
  static std::optional<Rtpmap> name(uint8_t payload_type);
};

struct MediaDescription {
  std::string media;
  uint16_t port = 0;  // 0: refused or disabled
  std::optional<uint16_t> port_count;
  std::string protocol;
  std::vector<std::string> formats;
  std::optional<std::string> title;
  std::optional<Connection> connection;
  std::vector<std::string> bandwidths;
  std::optional<std::string> key;
  std::vector<Attribute> attributes;

  static MediaDescription make(std::string_view media, uint16_t port, std::string_view protocol,
                               std::vector<std::string> formats);

  // The first attribute of exactly this name (byte for byte), or null.
  const Attribute* attribute(std::string_view name) const;
  bool has_attribute(std::string_view name) const { return attribute(name) != nullptr; }
  // For each name: the media level decides when it has the attribute (its value,
  // none when valueless); otherwise the session level the same way.
  std::pair<std::optional<std::string_view>, std::optional<std::string_view>> attribute_or_session(
      const SessionDescription& session, std::string_view first, std::string_view second) const;
  // The first media-level direction name (value not looked at), else the
  // session's direction, else SendRecv.
  Direction direction(const SessionDescription& session) const;
  // The parameters of the first "fmtp" for this payload type, possibly empty.
  std::optional<std::string_view> fmtp(uint8_t payload_type) const;
  // The first readable "rtpmap" for this payload type; the static table is not consulted.
  std::optional<Rtpmap> rtpmap(uint8_t payload_type) const;
  // A "/"-separated component of the protocol is SAVP or SAVPF (any case).
  bool is_secure() const;
  bool has_rtcp_mux() const { return has_attribute("rtcp-mux"); }
  // A re-offered DTLS stream always says actpass.
  void reoffer_setup();

  // The text of this section (the writer).
  void fmt(std::string& out) const;

  // Offer and answer (offer_answer.hpp) and the agreed result (negotiate.hpp).
  static MediaDescription offer(const MediaOffer& offer, std::string_view media, uint16_t port, Direction direction);
  static StreamAnswer answer_with_formats(const MediaDescription& offered, uint16_t port,
                                          const std::vector<std::string>& accepted);
  static Result<std::optional<NegotiatedStream>, SdpError> negotiated(const SessionDescription& ours,
                                                                      const SessionDescription& peer, size_t index);

  bool operator==(const MediaDescription&) const = default;
};

struct SessionDescription {
  Origin origin;
  std::string session_name;
  std::optional<std::string> information;
  std::optional<std::string> uri;
  std::vector<std::string> emails;
  std::vector<std::string> phones;
  std::optional<Connection> connection;
  std::vector<std::string> bandwidths;
  std::vector<Time> times;
  std::optional<std::string> zone;
  std::optional<std::string> key;
  std::vector<Attribute> attributes;
  std::vector<MediaDescription> media;

  // Session name "-" and one t=0 0: every line the reader requires.
  static SessionDescription make(Origin origin, std::optional<Connection> connection);
  static Result<SessionDescription, SdpError> parse(std::string_view body, const SdpLimits& limits);
  static Result<SessionDescription, SdpError> parse(ByteSpan body, const SdpLimits& limits) {
    return parse(as_text(body), limits);
  }

  const Attribute* attribute(std::string_view name) const;
  std::optional<Direction> direction() const;

  // The writer: RFC 8866 order, CRLF line ends, texts byte for byte. Not a text
  // form for logs (it carries a=crypto keys), so no free to_string is defined.
  void fmt(std::string& out) const;
  std::string to_string() const;

  // The answer to an offer (offer_answer.hpp).
  static Result<SessionDescription, SdpError> answer(const SessionDescription& offer, Origin origin,
                                                     std::optional<Connection> connection,
                                                     std::vector<std::optional<StreamAnswer>> streams);

  bool operator==(const SessionDescription&) const = default;
};

// A description read once and handed on: every holder sees the same
// immutable value, so passing it along copies a pointer, not the lines.
using SharedDescription = std::shared_ptr<const SessionDescription>;

// Attributes of this name whose value's first token (ended by a space or "/")
// reads as the payload type.
std::vector<const Attribute*> attributes_for_format(const std::vector<Attribute>& attributes, std::string_view name,
                                                    uint8_t payload_type);
// The payload-type number a format or token stands for (optional "+", at most 255).
std::optional<uint8_t> read_payload_type(std::string_view text);
// Whether RTCP XR VoIP metrics are asked for: the media level decides when it has rtcp-xr.
bool xr_voip_metrics(const SessionDescription& session, const MediaDescription& media);
// The number of a b= text "<modifier>:<number>" with exactly this modifier.
std::optional<uint64_t> bandwidth_value(std::string_view modifier, std::string_view text);
// RFC 3556: the first RS and the first RR found (media level first) are both 0.
bool rtcp_disabled(const std::vector<std::string>& session_bandwidths, const std::vector<std::string>& media_bandwidths);
// ASCII case-insensitive comparisons of encoding names, suite names and keywords.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);
inline bool name_eq_ignore_case(const std::string& stored, std::string_view given) {
  return eq_ignore_ascii_case(stored, given);
}

}  // namespace tovrek::core::sdp
