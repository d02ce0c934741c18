// The endpoint's input entry: datagrams parsed whole, stream bytes framed by
// Content-Length with CRLF keep-alives answered, and the transport map kept
// up to date as transports are bound, closed and fail.
#include <string>
#include <utility>

#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/header/via.hpp"

namespace tovrek::core {
namespace {

// A connected transport's peer, else its own address: where keep-alive
// answers go and what decisions about the transport name.
SocketAddress peer_or_local(const TransportRecord& record) { return record.remote.value_or(record.local); }

// Accepts 1 to 253 ASCII letters, digits, hyphens and dots. The text "host-1.example" passes,
// while "host-1.example:5060" fails at the colon, which rules out IPv6 literals too.
bool is_host_text(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// The answer leaves on the transport the message came in on; only the destination address is
// worked out, from the topmost Via and the source.
Hop InboundOrigin::reply_hop(const RawMessageView& message) const {
  ReplyDestination to = Via::parse_top(message, source, kind, kind != Transport::Udp);
  return Hop{to.address, local, transport, kind};
}

// Sets the clock before any handler runs, then dispatches on the kind of input. Only datagrams and
// stream bytes can return an error; a closed and a failed transport end the same way, in
// transport_lost.
Result<void, InputError> Endpoint::receive_message(const TransportInput& input, Instant now) {
  set_now(now);
  struct Visit {
    Endpoint& e;
    Instant now;
    Result<void, InputError> operator()(const transport_input::Datagram& d) { return e.receive_datagram(d, now); }
    Result<void, InputError> operator()(const transport_input::StreamBytes& s) { return e.receive_stream(s, now); }
    Result<void, InputError> operator()(const transport_input::StreamClosed& c) {
      e.transport_lost(c.transport);
      return {};
    }
    Result<void, InputError> operator()(const transport_input::Bound& b) {
      e.bind_transport(b, now);
      return {};
    }
    Result<void, InputError> operator()(const transport_input::Failed& f) {
      e.transport_lost(f.transport);
      return {};
    }
  };
  return std::visit(Visit{*this, now}, input);
}

Result<void, InputError> Endpoint::receive_datagram(const transport_input::Datagram& input, Instant now) {
  const TransportRecord* record = transport_record(input.transport);
  if (!record) return make_unexpected(InputError::no_such_transport());
  const Transport kind = record->kind;
  if (kind == Transport::Tcp || kind == Transport::Tls) return make_unexpected(InputError::wrong_transport());
  // Copied now, because handling the message may change the transport map and the record pointer
  // is not used after this point.
  const SocketAddress local_address = record->local;
  const InboundOrigin origin{input.source, input.local, input.transport, kind};

  // The scratch index is taken for the parse and put back after, so a
  // handler that parses again finds it free.
  std::vector<HeaderSpan> index = std::move(scratch_);
  auto parsed = RawMessage::parse(input.bytes, index, config_.strict_line_endings, config_.message_limits);
  if (!parsed) {
    ParseError error = parsed.error();
    // Restored before the refusal goes out, so this path keeps the buffer too.
    scratch_ = std::move(index);
    reject_unreadable_request(input.bytes, input.bytes.size(), error, origin);
    return make_unexpected(InputError::malformed(error));
  }
  const RawMessageView& message = *parsed;
  if (message.kind().is_request())
    handle_inbound_request(message, origin.reply_hop(message), now);
  else
    handle_inbound_response(message, input.transport, kind, local_address, now);
  // The larger buffer wins: if a nested parse left one with room for 64 spans and this one has
  // room for 32, the nested one stays.
  if (scratch_.capacity() < index.capacity()) scratch_ = std::move(index);
  return {};
}

// Feeds the bytes to the transport's framer and handles each complete message in turn. The framer
// is moved out of the record while handlers run, as they may close or rebind the transport;
// afterwards the record is looked up afresh instead of trusting the old pointer.
Result<void, InputError> Endpoint::receive_stream(const transport_input::StreamBytes& input, Instant now) {
  TransportRecord* record = transport_record_mut(input.transport);
  if (!record) return make_unexpected(InputError::no_such_transport());
  if (!record->framer) return make_unexpected(InputError::wrong_transport());
  StreamFramer framer = std::move(*record->framer);
  record->framer.reset();
  const Transport kind = record->kind;
  const SocketAddress local = record->local;
  const SocketAddress peer = peer_or_local(*record);
  const std::optional<SocketAddress> remote = record->remote;
  const InboundOrigin origin{peer, std::nullopt, input.transport, kind};

  std::optional<ParseError> broken;
  bool paused = false;
  // Notes the failure and sets broken, but leaves the transport alone until the keep-alives have
  // been dealt with.
  auto framing_error = [&](const ParseError& error) {
    Decision d(DecisionReason::MessageDroppedUnreadable);
    d.address = peer;
    d.protocol = kind;
    if (error.kind == ParseError::Kind::MessageTooLarge) d.size = SizeLimit{framer.unread(), error.limit};
    decisions_.record(std::nullopt, std::move(d));
    broken = error;
  };

  if (auto pushed = framer.push(input.bytes); !pushed) {
    framing_error(pushed.error());
  } else {
    // Runs until the framer needs more bytes, framing fails, or one-by-one mode stops it. Given
    // two and a half messages, it handles two and leaves the half in the framer for the next call.
    for (;;) {
      auto outcome = RawMessage::frame(framer, config_.strict_line_endings);
      if (!outcome) {
        framing_error(outcome.error());
        break;
      }
      if (outcome->need_more()) break;
      if (const auto* framed = outcome->framed()) {
        const RawMessageView& message = framed->message;
        if (trace_) {
          // The capture gets its own copy, cut at the end of the body, since it outlives the
          // framed view.
          ByteSpan b = message.bytes().subspan(0, std::min<size_t>(message.body().end, message.bytes().size()));
          trace_->push(CapturedMessage{remote, std::make_shared<const Bytes>(b.begin(), b.end()), input.transport});
        }
        if (message.kind().is_request())
          handle_inbound_request(message, origin.reply_hop(message), now);
        else
          handle_inbound_response(message, input.transport, kind, local, now);
      } else {
        // One unreadable message with a known extent does not break the stream: it is refused and
        // the loop goes on to the next.
        const auto* rejected = outcome->rejected();
        reject_unreadable_request(rejected->head, rejected->total, rejected->error, origin);
      }
      // Stops after a single message, handled or refused; whatever is left stays in the framer,
      // and the next call takes it up.
      if (one_by_one_) {
        paused = true;
        break;
      }
    }
  }

  // Keep-alives counted before a failure are still answered.
  if (uint32_t pings = framer.take_pings(); pings > 0) {
    std::string crlfs;
    crlfs.reserve(size_t{pings} * 2);
    // One CRLF for each ping, sent together: three pings give a single six-byte message.
    for (uint32_t i = 0; i < pings; ++i) crlfs += "\r\n";
    push_transmit(OutboundMessage{peer, std::nullopt, std::make_shared<const Bytes>(crlfs.begin(), crlfs.end()),
                                  input.transport, kind});
  }
  if (framer.take_pongs() > 0) {
    if (TransportRecord* r = transport_record_mut(input.transport)) {
      r->pong_seen = true;
      // The awaited pong has come, so its deadline must go, or it would still fire on a live
      // connection.
      if (r->pong_wait) {
        deadlines_.remove(*r->pong_wait);
        r->pong_wait.reset();
      }
    }
  }

  // After a framing error the start of the next message cannot be found, so the connection is
  // given up and the framer dropped with it.
  if (broken) {
    transport_lost(input.transport);
    return make_unexpected(InputError::malformed(*broken));
  }
  // The framer goes back only if the record still exists and has none. A transport rebound
  // meanwhile has a new framer, which must not be overwritten with bytes of the old connection.
  if (TransportRecord* r = transport_record_mut(input.transport); r && !r->framer) {
    r->framer = std::move(framer);
    r->paused = paused;
  }
  return {};
}

bool Endpoint::stream_paused(TransportId id) const {
  const TransportRecord* record = transport_record(id);
  return record && record->paused;
}

void Endpoint::bind_transport(const transport_input::Bound& input, Instant now) {
  TransportRecord record;
  record.kind = input.kind;
  record.local = input.local;
  record.remote = input.remote;
  // Having a framer is what marks a transport as a stream: receive_stream turns away a record
  // without one.
  if (input.kind == Transport::Tcp || input.kind == Transport::Tls) record.framer.emplace(config_.message_limits);
  insert_transport(input.transport, std::move(record));
  // A non-UDP transport with a peer clears only that peer's entries; one without a peer clears
  // both collections entirely.
  if (input.kind != Transport::Udp) {
    if (!input.remote) {
      wanted_streams_.clear();
      no_stream_.clear();
    } else {
      wanted_streams_.erase(*input.remote);
      no_stream_.erase(*input.remote);
    }
  }
  // Comes after the insertion, so the new transport is in the map when keep-alives are scheduled.
  schedule_keepalives(now);
}

// Returns false and keeps the earlier host text when the transport is unknown or the text is not a
// plain host.
bool Endpoint::set_transport_host(TransportId id, std::string_view text) {
  TransportRecord* record = transport_record_mut(id);
  if (!record || !is_host_text(text)) return false;
  record->advertised_sent_by = std::string(text);
  return true;
}

// Empties the capture, oldest message first, which also frees its room; the result is empty when
// tracing is off.
std::vector<CapturedMessage> Endpoint::take_stream_messages() {
  std::vector<CapturedMessage> out;
  if (!trace_) return out;
  out.reserve(trace_->size());
  while (auto m = trace_->pop()) out.push_back(std::move(*m));
  return out;
}

}  // namespace tovrek::core
