#include "tovrek-core/endpoint/build.hpp"

#include <string>
#include <vector>

#include "tovrek-base/secret.hpp"
#include "tovrek-base/text.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/header/name_addr.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-core/message/assemble.hpp"
#include "tovrek-core/message/token.hpp"
#include "tovrek-core/message/writer.hpp"

namespace tovrek::core {
namespace {

bool is_sips_address(std::string_view text) {
  auto n = NameAddr::parse(text);
  return n && n->uri().scheme().kind == Scheme::Kind::Sips;
}

bool sips_request(const RequestTemplate& t) {
  if (t.target.scheme().kind == Scheme::Kind::Sips) return true;
  if (!t.route_values.empty() && is_sips_address(t.route_values.front())) return true;
  if (t.contact_value && is_sips_address(*t.contact_value)) return true;
  return t.method.as_str() == "REGISTER" && t.to_value && is_sips_address(*t.to_value);
}

bool method_is_token(const Method& m) {
  std::string_view text = m.as_str();
  return !text.empty() && !has_non_token_byte(text);
}

constexpr bool is_list_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

std::string_view trim_list_blank(std::string_view s) {
  while (!s.empty() && is_list_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_list_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The template's Supported values joined, with 100rel added when no
// element names it.
std::string invite_supported(const RequestTemplate& t) {
  std::string joined;
  for (const TemplateField& f : t.fields) {
    auto name = HeaderName::lookup(f.name);
    if (!name || *name != KnownName::Supported) continue;
    if (!joined.empty()) joined += ", ";
    joined += f.value;
  }
  ListSplitter elements(joined);
  while (auto e = elements.next())
    if (ascii_iequals(trim_list_blank(*e), "100rel")) return joined;
  if (!joined.empty()) joined += ", ";
  joined += "100rel";
  return joined;
}

Decision size_decision(DecisionReason reason, uint64_t size, uint32_t limit) {
  Decision d(reason);
  d.size = SizeLimit{size, limit};
  return d;
}

// Wipes the credential values once the request is written.
struct ExtraWipe {
  std::vector<ExtraField>& fields;
  ~ExtraWipe() {
    for (ExtraField& f : fields) secure_wipe(f.value.data(), f.value.size());
  }
};

}  // namespace

Result<RawMessage, BuildError> compact_request(Endpoint& ep, RawMessage message, const Hop& hop) {
  const EndpointConfig& config = ep.config();
  if (hop.protocol != Transport::Udp) return message;
  uint64_t size = message.bytes().size();
  bool oversize = !config.fits_datagram(size);
  switch (config.compact) {
    case CompactMode::Never: return message;
    case CompactMode::WhenOversize:
      if (!oversize) return message;
      break;
    case CompactMode::Always: break;
  }
  auto compact = message.compact({});
  if (!compact) return make_unexpected(compact.error());
  if (!config.fits_datagram(compact->bytes().size())) {
    const HeaderName allow[] = {KnownName::Allow};
    compact = message.compact(allow);
    if (!compact) return make_unexpected(compact.error());
  }
  if (oversize)
    ep.decisions_.record(decision_call_id(message.view()),
                          size_decision(DecisionReason::TransportCompactedSize, compact->bytes().size(),
                                        config.datagram_limit()));
  return std::move(*compact);
}

bool datagram_fallback(Endpoint& ep, const Hop& hop, uint64_t size, std::string_view call_id) {
  auto allowance = ep.config().datagram_without_stream_bytes;
  if (!allowance || size > *allowance) return false;
  if (!ep.no_stream_destinations().contains(hop.destination)) return false;
  if (ep.transport_for(Transport::Tcp, hop.destination)) return false;
  ep.decisions_.record(call_id, size_decision(DecisionReason::TransportKeptDatagram, size, *allowance));
  return true;
}

Result<TransportId, SendError> need_stream(Endpoint& ep, const SocketAddress& destination, uint64_t size,
                                           std::string_view call_id) {
  if (auto id = ep.transport_for(Transport::Tcp, destination)) return *id;
  uint32_t limit = ep.config().datagram_limit();
  ep.wanted_streams().insert(destination);
  ep.push_event(endpoint_event::TransportWanted{Transport::Tcp, destination, size, limit});
  ep.decisions_.record(call_id, size_decision(DecisionReason::TransportRefusedSize, size, limit));
  return make_unexpected(SendError::needs_stream_transport());
}

Result<std::optional<Hop>, SendError> stream_hop(Endpoint& ep, const Hop& hop, uint64_t size,
                                                 std::string_view call_id) {
  if (hop.protocol != Transport::Udp || ep.config().fits_datagram(size)) return std::optional<Hop>();
  if (datagram_fallback(ep, hop, size, call_id)) return std::optional<Hop>();
  auto id = need_stream(ep, hop.destination, size, call_id);
  if (!id) return make_unexpected(id.error());
  ep.decisions_.record(call_id, size_decision(DecisionReason::TransportPromotedSize, size, ep.config().datagram_limit()));
  return std::optional<Hop>(Hop{hop.destination, std::nullopt, *id, Transport::Tcp});
}

Result<BuiltRequest, SendError> build_request(Endpoint& ep, const RequestTemplate& t, const Credentials* credentials) {
  if (!t.to_value) return make_unexpected(SendError::missing_field("To"));
  if (!t.from_value) return make_unexpected(SendError::missing_field("From"));
  if (!method_is_token(t.method)) return make_unexpected(SendError::missing_field("method"));
  auto transport = ep.transport(t.transport);
  if (!transport) return make_unexpected(SendError::unknown_transport());
  if (transport->kind != Transport::Tls && transport->kind != Transport::Wss && sips_request(t))
    return make_unexpected(SendError::sips_needs_tls());

  RequestStamp stamp;
  auto from = NameAddr::parse(*t.from_value);
  if (!(from && from->tag())) stamp.from_tag = ep.random_token();
  if (!t.call_id_value) stamp.call_id = ep.random_token();
  std::string_view call_id = t.call_id_value ? std::string_view(*t.call_id_value) : std::string_view(stamp.call_id);
  std::string branch = ep.new_branch();

  std::optional<AuthorizationFields> auth;
  std::optional<std::string> to_uri;
  ExtraWipe wipe{stamp.extra};
  if (credentials) {
    auto to = NameAddr::parse(*t.to_value);
    if (to) {
      to_uri = std::string(to->uri().text());
      if (const ChallengeRecord* record = ep.challenge_cache().find(*to_uri)) {
        auth = record->authorization_fields(*credentials, t.method, t.target.text(), call_id);
        for (AuthorizationField& f : auth->fields) stamp.extra.push_back({f.name, std::move(f.value)});
      }
    }
  }
  if (t.method == Method::Tag::Invite) stamp.supported = invite_supported(t);
  stamp.cseq = t.cseq_value.value_or(1);

  Hop hop{t.next_hop, std::nullopt, t.transport, transport->kind};
  auto write = [&](TransportId id, Transport kind, const SocketAddress& local) -> Result<RawMessage, SendError> {
    stamp.via = ep.via_value(id, kind, local, branch);
    auto assembled = assemble_request(t, stamp);
    if (!assembled) return make_unexpected(SendError::build_failed(assembled.error()));
    auto written = write_request(std::move(*assembled));
    if (!written) return make_unexpected(SendError::build_failed(written.error()));
    return std::move(*written);
  };

  auto message = write(t.transport, transport->kind, transport->local);
  if (!message) return make_unexpected(message.error());
  {
    Decision selected(DecisionReason::TransportSelected);
    selected.address = hop.destination;
    selected.protocol = hop.protocol;
    ep.decisions_.record(call_id, std::move(selected));
  }
  auto compacted = compact_request(ep, std::move(*message), hop);
  if (!compacted) return make_unexpected(SendError::build_failed(compacted.error()));
  RawMessage out = std::move(*compacted);

  auto moved = stream_hop(ep, hop, out.bytes().size(), call_id);
  if (!moved) return make_unexpected(moved.error());
  if (*moved) {
    hop = **moved;
    auto stream = ep.transport(hop.transport);
    SocketAddress local = stream ? stream->local : hop.destination;
    auto again = write(hop.transport, hop.protocol, local);
    if (!again) return make_unexpected(again.error());
    out = std::move(*again);
  }
  if (auth && to_uri) ep.challenge_cache().count_nonces(*to_uri, auth->used);
  return BuiltRequest{std::move(out), hop};
}

}  // namespace tovrek::core
