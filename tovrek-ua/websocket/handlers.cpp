// The WebSocket layer inside the agent: a link is made when the host binds
// a WS or WSS connection, reads the server's handshake answer, unframes
// what arrives, frames what leaves and pings an idle server.
#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "tovrek-base/base64.hpp"
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {
namespace {

namespace in = core::transport_input;

bool ws_protocol(core::Transport t) { return t == core::Transport::Ws || t == core::Transport::Wss; }

// Whether the account reaches the server of a link made by a bind.
bool account_on_server(const AccountConfig& account, core::Transport protocol, const SocketAddress& remote) {
  return account.stream_protocol == protocol && account.destination == remote;
}

// A URI that yields no parts counts as having no parameter, so the caller adds one.
bool has_transport_param(const core::Uri& uri) {
  const auto parts = uri.parts();
  return parts && parts->has_param("transport");
}

// The code goes high byte first, as a close frame carries it: 1000 is 0x03E8 and becomes 03 E8.
// Without a code the payload is empty.
Bytes close_payload(std::optional<uint16_t> code) {
  if (!code) return {};
  return {static_cast<uint8_t>(*code >> 8), static_cast<uint8_t>(*code)};
}

// Takes the first four bytes of a fresh draw. The draw moves the link's counter on, so the link
// can't be const and two frames don't share a draw.
std::array<uint8_t, 4> mask_of(WebSocketLink& link) {
  const auto block = link.random.draw();
  return {block[0], block[1], block[2], block[3]};
}

constexpr std::string_view kBlankLine = "\r\n\r\n";

}  // namespace

// Sorts an input between the link layer and the endpoint. Only bytes on a transport that has a
// link are kept here. Binds, closes and failures update the link table but are still reported as
// not mine, so the endpoint hears of them too.
WebSocketOutcome Agent::websocket_receive(const core::TransportInput& input, Instant now) {
  // Stored before any dispatch, because through_link() has no time argument and reads this to push
  // back the next ping.
  websocket_.now = now;
  if (const auto* bound = std::get_if<in::Bound>(&input)) {
    websocket_bind(*bound, now);
    return WebSocketOutcome::not_mine();
  }
  if (const auto* bytes = std::get_if<in::StreamBytes>(&input)) {
    // This check is the precondition of websocket_stream(), which dereferences its own lookup
    // untested.
    if (!websocket_.links.contains(bytes->transport)) return WebSocketOutcome::not_mine();
    return WebSocketOutcome::handled(websocket_stream(bytes->transport, bytes->bytes, now));
  }
  // The host closed or lost the connection: the link goes quietly.
  if (std::holds_alternative<in::StreamClosed>(input) || std::holds_alternative<in::Failed>(input))
    websocket_.links.erase(core::input_transport(input));
  return WebSocketOutcome::not_mine();
}

void Agent::websocket_bind(const in::Bound& bound, Instant now) {
  const core::TransportId t = bound.transport;
  // A reused transport id loses its old link first, even when the new connection isn't WebSocket,
  // so old decoder state and held messages don't carry over.
  websocket_.links.erase(t);
  if (!bound.remote || !ws_protocol(bound.kind)) return;
  const SocketAddress remote = *bound.remote;

  WebSocketLink link;
  link.random = LinkRandom{endpoint_.random_token(), 0};
  // A server seen before keeps its name, so contacts rewritten on an earlier bind still match. For
  // a new server the name spends counter 0 and the key below counter 1; for a known one the key
  // takes counter 0.
  auto name = websocket_.host_names.find(remote);
  if (name == websocket_.host_names.end())
    name = websocket_.host_names.emplace(remote, invalid_host_name(link.random)).first;
  link.host_name = name->second;

  std::string host = to_string(remote);
  std::string resource = "/ws";
  // The first account that has a setting of its own and is tied to this transport or server
  // decides, and the loop stops there. If it sets only the resource, Host stays the remote
  // address.
  for (const auto& [id, account] : tables_.accounts) {
    if (!account.websocket_host && !account.websocket_resource) continue;
    if (account.transport != t && !account_on_server(account, bound.kind, remote)) continue;
    if (account.websocket_host) host = *account.websocket_host;
    if (account.websocket_resource) resource = *account.websocket_resource;
    break;
  }
  // Sixteen of the draw's twenty bytes become a key of 24 base64 characters. The link keeps just
  // the accept value derived from it, which is all the answer is checked against.
  const auto key_block = link.random.draw();
  const std::string key = base64_encode(ByteSpan(key_block.data(), 16));

  websocket_.failures.erase(t);
  link.state = WebSocketLink::Handshaking{websocket_accept(key)};
  link.handshake_deadline = now + kWebSocketHandshakeWait;
  link.next_ping = now + kWebSocketPingIdle;
  link.remote = remote;
  link.local = bound.local;
  link.protocol = bound.kind;
  const std::string request = upgrade_request(resource, host, key);
  // The link is moved into the map here, so what follows must use `stored` and not `link`.
  const WebSocketLink& stored = websocket_.links.insert_or_assign(t, std::move(link)).first->second;
  websocket_.queue_raw(t, remote, bound.kind, Bytes(request.begin(), request.end()));
  rewrite_websocket_contacts(t, stored);
}

// Puts the link's .invalid name in place of the IP address in the contacts of accounts that use
// this link. A contact naming the link's local address is changed if the account matches by server
// or by transport; one with another IP literal only if it matches by server.
void Agent::rewrite_websocket_contacts(core::TransportId transport, const WebSocketLink& link) {
  std::string lowered = core::to_string(link.protocol);
  // Setting bit 0x20 lowers an ASCII letter: 'W' is 0x57 and becomes 'w', 0x77.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) { return static_cast<char>(c | 0x20); });
  for (auto& [id, account] : tables_.accounts) {
    const bool by_server = account_on_server(account, link.protocol, link.remote);
    const bool on_link = by_server || account.transport == transport;
    const std::string_view text = account.contact.text();
    const auto span = uri_hostport_span(text);
    if (!span) continue;
    bool rewrite = false;
    if (uri_names_address(account.contact, link.local)) {
      rewrite = on_link;
    } else if (by_server) {
      // A contact whose host is already a name is left alone, which also keeps a second bind from
      // rewriting its own earlier result.
      const std::string_view hostport = text.substr(span->begin, span->end - span->begin);
      const auto split = core::parse_hostport(hostport);
      rewrite = split && split->host.kind != core::UriHost::Kind::Name;
    }
    if (!rewrite) continue;
    std::string next(text.substr(0, span->begin));
    next += link.host_name;
    if (!has_transport_param(account.contact)) next += ";transport=" + lowered;
    next += text.substr(span->end);
    if (auto parsed = core::Uri::parse(next)) {
      // `text` views the old contact, so `next` has to be complete before this assignment. If the
      // new text doesn't parse, the old contact stays.
      account.contact = std::move(*parsed);
      account_lookup_.mark_stale();
    }
  }
}

// Before the link opens, bytes collect in `answer` until the blank line arrives; afterwards they
// go straight to the decoder. The transport must have a link.
Result<void, core::InputError> Agent::websocket_stream(core::TransportId transport, ByteSpan bytes, Instant now) {
  auto found = websocket_.links.find(transport);
  WebSocketLink& link = found->second;
  if (link.open()) {
    link.decoder.push(bytes);
    return websocket_decode(transport, now);
  }

  link.answer.insert(link.answer.end(), bytes.begin(), bytes.end());
  const std::string_view buffered(reinterpret_cast<const char*>(link.answer.data()), link.answer.size());
  // The search covers the whole buffer each time, so a blank line split across two reads is still
  // found.
  const size_t blank = buffered.find(kBlankLine);
  if (blank == std::string_view::npos) {
    if (link.answer.size() > kHandshakeAnswerLimit)
      end_link(transport, fmt::format("a handshake answer longer than {} bytes", kHandshakeAnswerLimit),
               LinkEnd::Failed, now);
    return {};
  }
  const size_t head_size = blank + kBlankLine.size();
  const auto& expected = std::get<WebSocketLink::Handshaking>(link.state).expected_accept;
  if (auto checked = check_handshake_answer(ByteSpan(link.answer.data(), head_size), expected); !checked) {
    end_link(transport, fmt::format("the WebSocket handshake failed: {}", checked.error()), LinkEnd::Failed, now);
    // The failure is reported through end_link(), so the input itself still returns success.
    return {};
  }
  link.state = WebSocketLink::Open{};
  link.next_ping = now + kWebSocketPingIdle;
  // Messages held by through_link() leave in the order they came, and are framed only now that the
  // server has accepted the upgrade.
  for (const core::SharedBytes& message : link.held)
    websocket_.queue_raw(transport, link.remote, link.protocol, frame_outbound(link, *message));
  link.held.clear();
  // The server may send frames right behind its answer. If 150 bytes have arrived and the head
  // takes 130, the last 20 are the start of the frame stream. This is a view of `answer`, so the
  // buffer is cleared after it.
  link.decoder.push(ByteSpan(link.answer).subspan(head_size));
  link.answer.clear();
  link.answer.shrink_to_fit();
  return websocket_decode(transport, now);
}

// Works in two passes: the first drains the decoder into a list of actions, the second carries
// them out in arrival order. A text, a ping and a close give a delivery, a pong, a close frame and
// an ending.
Result<void, core::InputError> Agent::websocket_decode(core::TransportId transport, Instant now) {
  struct Delivery {
    Bytes bytes;
  };
  struct Ending {
    std::string text;
    LinkEnd end;
  };
  struct Send {
    Bytes frame;
  };
  std::vector<std::variant<Send, Delivery, Ending>> actions;

  WebSocketLink& link = websocket_.links.find(transport)->second;
  for (;;) {
    auto step = link.decoder.next();
    if (!step) {
      // The close frame is listed before the ending, so it is queued before end_link() runs.
      actions.push_back(Send{encode_client_frame(ws_opcode::kClose, close_payload(step.error().close_code()), mask_of(link))});
      link.next_ping = now + kWebSocketPingIdle;
      actions.push_back(Ending{fmt::format("the server broke the WebSocket protocol: {}", to_string(step.error())),
                               LinkEnd::Failed});
      break;
    }
    // An empty step means the decoder has no further event for now; the rest waits for more bytes.
    if (!*step) break;
    FrameEvent& event = **step;
    if (auto* text = std::get_if<frame_event::Text>(&event)) {
      actions.push_back(Delivery{std::move(text->bytes)});
    } else if (auto* binary = std::get_if<frame_event::Binary>(&event)) {
      actions.push_back(Delivery{std::move(binary->bytes)});
    } else if (auto* ping = std::get_if<frame_event::Ping>(&event)) {
      actions.push_back(Send{encode_client_frame(ws_opcode::kPong, ping->payload, mask_of(link))});
      link.next_ping = now + kWebSocketPingIdle;
    } else if (std::holds_alternative<frame_event::Pong>(event)) {
      link.pong_deadline.reset();
    } else {
      const auto& close = std::get<frame_event::Close>(event);
      actions.push_back(Send{encode_client_frame(ws_opcode::kClose, close_payload(close.code), mask_of(link))});
      link.next_ping = now + kWebSocketPingIdle;
      std::string code = close.code ? std::to_string(*close.code) : std::string("no code");
      std::string reason = close.reason.empty() ? std::string() : ": " + close.reason;
      actions.push_back(Ending{fmt::format("the server closed the WebSocket ({}{})", code, reason), LinkEnd::Closed});
      break;
    }
  }

  // The link's addresses outlive it for the actions that follow its end.
  const SocketAddress remote = link.remote, local = link.local;
  // From here on nothing reads `link`, since an action may end it.
  const core::Transport protocol = link.protocol;
  Result<void, core::InputError> outcome;
  for (auto& action : actions) {
    if (auto* send = std::get_if<Send>(&action)) {
      websocket_.queue_raw(transport, remote, protocol, std::move(send->frame));
    } else if (auto* delivery = std::get_if<Delivery>(&action)) {
      auto taken = ingest(in::Datagram{remote, local, ByteSpan(delivery->bytes), transport}, now);
      // A later success doesn't clear an earlier error; of several errors the last is returned.
      if (!taken) outcome = std::move(taken);
    } else {
      auto& ending = std::get<Ending>(action);
      end_link(transport, std::move(ending.text), ending.end, now);
    }
  }
  return outcome;
}

// Acts on links whose deadline has come, a deadline equal to `now` included. An unanswered
// handshake or a missing pong ends the link; otherwise the server has been idle long enough for a
// ping.
void Agent::tick_websocket_links(Instant now) {
  // Ids are gathered first because ending a link may change the map under the loop. For the same
  // reason each one is looked up again below.
  std::vector<core::TransportId> due;
  for (const auto& [transport, link] : websocket_.links)
    if (!(now < link.deadline())) due.push_back(transport);
  for (core::TransportId transport : due) {
    auto found = websocket_.links.find(transport);
    if (found == websocket_.links.end()) continue;
    WebSocketLink& link = found->second;
    if (!link.open()) {
      end_link(transport,
               fmt::format("the WebSocket handshake was not answered within {} s", kWebSocketHandshakeWait.secs()),
               LinkEnd::TimedOut, now);
    } else if (link.pong_deadline && !(now < *link.pong_deadline)) {
      end_link(transport,
               fmt::format("no pong within {} s of a ping (RFC 6455 section 5.5.2)", kWebSocketPongWait.secs()),
               LinkEnd::TimedOut, now);
    } else {
      link.next_ping = now + kWebSocketPingIdle;
      // A pong wait already running keeps its deadline, so a further ping can't prolong it.
      if (!link.pong_deadline) link.pong_deadline = now + kWebSocketPongWait;
      websocket_.queue_raw(transport, link.remote, link.protocol, encode_client_frame(ws_opcode::kPing, {}, mask_of(link)));
    }
  }
}

// Passes an outgoing message through its transport's link. Without a link it comes back unchanged,
// with an open one it comes back framed, and during the handshake it is held and the caller gets
// nothing to send.
std::optional<core::OutboundMessage> Agent::through_link(core::OutboundMessage message) {
  auto found = websocket_.links.find(message.transport);
  if (found == websocket_.links.end()) return message;
  WebSocketLink& link = found->second;
  if (!link.open()) {
    link.held.push_back(std::move(message.bytes));
    return std::nullopt;
  }
  if (websocket_.now) link.next_ping = *websocket_.now + kWebSocketPingIdle;
  message.bytes = std::make_shared<const Bytes>(frame_outbound(link, *message.bytes));
  return message;
}

}  // namespace tovrek::ua
