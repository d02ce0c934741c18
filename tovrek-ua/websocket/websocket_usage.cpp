// The WebSocket layer inside the agent: a link is made when the host binds
// a WS or WSS connection, reads the server's handshake answer, unframes
// what arrives, frames what leaves and pings an idle server.
#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "tovrek-ua/websocket/websocket_usage.hpp"

#include "tovrek-base/base64.hpp"
#include "tovrek-ua/agent/usage_context.hpp"

namespace tovrek::ua {
namespace {

namespace in = core::transport_input;

bool ws_protocol(core::Transport t) { return t == core::Transport::Ws || t == core::Transport::Wss; }

// Whether the account reaches the server of a link made by a bind.
bool account_on_server(const AccountConfig& account, core::Transport protocol, const SocketAddress& remote) {
  return account.stream_protocol == protocol && account.destination == remote;
}

// A present code takes two bytes in network order, so 1002, which is 0x03EA, gives 03 EA; an
// absent one gives an empty payload and not a zero code.
Bytes close_payload(std::optional<uint16_t> code) {
  if (!code) return {};
  return {static_cast<uint8_t>(*code >> 8), static_cast<uint8_t>(*code)};
}

// Client frames must be masked, and a new mask is drawn for each. The sixteen unused bytes of the
// draw are dropped.
std::array<uint8_t, 4> mask_of(WebSocketLink& link) {
  const auto block = link.random.draw();
  return {block[0], block[1], block[2], block[3]};
}

constexpr std::string_view kBlankLine = "\r\n\r\n";

}  // namespace

// Answers "handled" for stream bytes of a known link and "not mine" for everything else, including
// the binds and closes it has just acted on. A close or failure that comes in here erases the link
// without leaving a failure note.
WebSocketOutcome WebSocketUsage::receive(UsageContext& ctx, const core::TransportInput& input, Instant now) {
  state_.now = now;
  if (const auto* bound = std::get_if<in::Bound>(&input)) {
    bind(ctx, *bound, now);
    return WebSocketOutcome::not_mine();
  }
  if (const auto* bytes = std::get_if<in::StreamBytes>(&input)) {
    // Bytes on a transport without a link are plain stream data and pass by. stream() relies on
    // this test.
    if (!state_.links.contains(bytes->transport)) return WebSocketOutcome::not_mine();
    return WebSocketOutcome::handled(stream(ctx, bytes->transport, bytes->bytes, now));
  }
  // The host closed or lost the connection: the link goes quietly.
  if (std::holds_alternative<in::StreamClosed>(input) || std::holds_alternative<in::Failed>(input))
    state_.links.erase(core::input_transport(input));
  return WebSocketOutcome::not_mine();
}

// Starts a handshake on a fresh WS or WSS connection: picks the names, queues the request and
// stores the link as handshaking. A bind with no remote address, or of another kind, just removes
// the old link.
void WebSocketUsage::bind(UsageContext& ctx, const in::Bound& bound, Instant now) {
  const core::TransportId t = bound.transport;
  state_.links.erase(t);
  if (!bound.remote || !ws_protocol(bound.kind)) return;
  const SocketAddress remote = *bound.remote;

  WebSocketLink link;
  link.random = LinkRandom{ctx.endpoint().random_token(), 0};
  // Names are kept per server address and not per link, so a reconnect gets the same one even
  // though the link's seed is new.
  auto name = state_.host_names.find(remote);
  if (name == state_.host_names.end())
    name = state_.host_names.emplace(remote, invalid_host_name(link.random)).first;
  link.host_name = name->second;

  std::string host = to_string(remote);
  std::string resource = "/ws";
  for (const auto& [id, account] : ctx.accounts()) {
    if (!account.websocket_host && !account.websocket_resource) continue;
    // An account counts if it already sits on this transport or if its protocol and destination
    // match the server.
    if (account.transport != t && !account_on_server(account, bound.kind, remote)) continue;
    if (account.websocket_host) host = *account.websocket_host;
    if (account.websocket_resource) resource = *account.websocket_resource;
    break;
  }
  const auto key_block = link.random.draw();
  const std::string key = base64_encode(ByteSpan(key_block.data(), 16));

  // A new attempt clears the note that link_ended() left for this transport.
  state_.failures.erase(t);
  link.state = WebSocketLink::Handshaking{websocket_accept(key)};
  link.handshake_deadline = now + kWebSocketHandshakeWait;
  // This value isn't used while the handshake runs, because deadline() then looks at the handshake
  // alone; stream() sets it anew on opening.
  link.next_ping = now + kWebSocketPingIdle;
  link.remote = remote;
  link.local = bound.local;
  link.protocol = bound.kind;
  const std::string request = upgrade_request(resource, host, key);
  const WebSocketLink& stored = state_.links.insert_or_assign(t, std::move(link)).first->second;
  // Queued without a frame, since the request is plain HTTP and frames may follow only after the
  // answer.
  state_.queue_raw(t, remote, bound.kind, Bytes(request.begin(), request.end()));
  // Comes after the insert, so it is handed the link that lives in the map and not the moved-from
  // local.
  ctx.rewrite_link_contacts(t, stored);
}

// Feeds an open link's decoder, or gathers the handshake answer until its blank line. Neither
// failure path touches the link after ctx.end_link(), since by then it may be gone.
Result<void, core::InputError> WebSocketUsage::stream(UsageContext& ctx, core::TransportId transport, ByteSpan bytes,
                                                      Instant now) {
  auto found = state_.links.find(transport);
  WebSocketLink& link = found->second;
  if (link.open()) {
    link.decoder.push(bytes);
    return decode(ctx, transport, now);
  }

  link.answer.insert(link.answer.end(), bytes.begin(), bytes.end());
  const std::string_view buffered(reinterpret_cast<const char*>(link.answer.data()), link.answer.size());
  const size_t blank = buffered.find(kBlankLine);
  if (blank == std::string_view::npos) {
    // Without this bound a server that sends no blank line could make the buffer grow until the
    // deadline. At exactly 8192 bytes the link still waits.
    if (link.answer.size() > kHandshakeAnswerLimit)
      ctx.end_link(transport, fmt::format("a handshake answer longer than {} bytes", kHandshakeAnswerLimit),
                   LinkEnd::Failed, now);
    return {};
  }
  const size_t head_size = blank + kBlankLine.size();
  const auto& expected = std::get<WebSocketLink::Handshaking>(link.state).expected_accept;
  if (auto checked = check_handshake_answer(ByteSpan(link.answer.data(), head_size), expected); !checked) {
    ctx.end_link(transport, fmt::format("the WebSocket handshake failed: {}", checked.error()), LinkEnd::Failed, now);
    return {};
  }
  // The old state holds the string `expected` refers to, so it is replaced only after the check is
  // over.
  link.state = WebSocketLink::Open{};
  link.next_ping = now + kWebSocketPingIdle;
  // These messages skipped through_link()'s framing while they waited, so they are framed here and
  // go straight to the queue.
  for (const core::SharedBytes& message : link.held)
    state_.queue_raw(transport, link.remote, link.protocol, frame_outbound(link, *message));
  link.held.clear();
  link.decoder.push(ByteSpan(link.answer).subspan(head_size));
  link.answer.clear();
  link.answer.shrink_to_fit();
  // Runs even when nothing follows the head; the decoder then has no event and the call changes
  // nothing.
  return decode(ctx, transport, now);
}

// Drains the decoder completely before acting, so `link` isn't used once ctx.ingest() or
// ctx.end_link() has run and may have changed the map.
Result<void, core::InputError> WebSocketUsage::decode(UsageContext& ctx, core::TransportId transport, Instant now) {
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
  // One list for the three kinds keeps their order: messages that came before a close are
  // delivered before the link ends.
  std::vector<std::variant<Send, Delivery, Ending>> actions;

  WebSocketLink& link = state_.links.find(transport)->second;
  for (;;) {
    auto step = link.decoder.next();
    if (!step) {
      // A protocol error is answered with a close frame bearing the error's code, and decoding
      // stops there.
      actions.push_back(Send{encode_client_frame(ws_opcode::kClose, close_payload(step.error().close_code()), mask_of(link))});
      link.next_ping = now + kWebSocketPingIdle;
      actions.push_back(Ending{fmt::format("the server broke the WebSocket protocol: {}", to_string(step.error())),
                               LinkEnd::Failed});
      break;
    }
    if (!*step) break;
    FrameEvent& event = **step;
    if (auto* text = std::get_if<frame_event::Text>(&event)) {
      actions.push_back(Delivery{std::move(text->bytes)});
    } else if (auto* binary = std::get_if<frame_event::Binary>(&event)) {
      actions.push_back(Delivery{std::move(binary->bytes)});
    } else if (auto* ping = std::get_if<frame_event::Ping>(&event)) {
      actions.push_back(Send{encode_client_frame(ws_opcode::kPong, ping->payload, mask_of(link))});
      // Each frame queued here moves the idle ping to 25 s from now, as the link isn't idle.
      link.next_ping = now + kWebSocketPingIdle;
    } else if (std::holds_alternative<frame_event::Pong>(event)) {
      // Whatever the pong's payload, it ends the wait; without this the link would time out 10 s
      // after the ping.
      link.pong_deadline.reset();
    } else {
      const auto& close = std::get<frame_event::Close>(event);
      // The server's own code is sent back to it, or an empty payload when it gave none.
      actions.push_back(Send{encode_client_frame(ws_opcode::kClose, close_payload(close.code), mask_of(link))});
      link.next_ping = now + kWebSocketPingIdle;
      std::string code = close.code ? std::to_string(*close.code) : std::string("no code");
      // The text reads "(1000: bye)" with a reason, "(1000)" without one and "(no code)" when
      // neither came.
      std::string reason = close.reason.empty() ? std::string() : ": " + close.reason;
      actions.push_back(Ending{fmt::format("the server closed the WebSocket ({}{})", code, reason), LinkEnd::Closed});
      break;
    }
  }

  // The link's addresses outlive it for the actions that follow its end.
  const SocketAddress remote = link.remote, local = link.local;
  const core::Transport protocol = link.protocol;
  Result<void, core::InputError> outcome;
  for (auto& action : actions) {
    if (auto* send = std::get_if<Send>(&action)) {
      state_.queue_raw(transport, remote, protocol, std::move(send->frame));
    } else if (auto* delivery = std::get_if<Delivery>(&action)) {
      // A WebSocket message carries its own boundaries, so it is passed on as a datagram. The span
      // views bytes owned by `actions`, which lives to the end of the function.
      auto taken = ctx.ingest(in::Datagram{remote, local, ByteSpan(delivery->bytes), transport}, now);
      if (!taken) outcome = std::move(taken);
    } else {
      auto& ending = std::get<Ending>(action);
      ctx.end_link(transport, std::move(ending.text), ending.end, now);
    }
  }
  return outcome;
}

// Pings idle links and ends those that waited too long. A link opened at 0 s and left silent is
// pinged at 25 s, gets a pong deadline of 35 s and is ended then if no pong came.
void WebSocketUsage::handle_timeout(UsageContext& ctx, Instant now) {
  state_.now = now;
  std::vector<core::TransportId> due;
  for (const auto& [transport, link] : state_.links)
    if (!(now < link.deadline())) due.push_back(transport);
  for (core::TransportId transport : due) {
    auto found = state_.links.find(transport);
    // An earlier round of this loop may have removed the link, so a missing one is passed over.
    if (found == state_.links.end()) continue;
    WebSocketLink& link = found->second;
    if (!link.open()) {
      ctx.end_link(transport,
                   fmt::format("the WebSocket handshake was not answered within {} s", kWebSocketHandshakeWait.secs()),
                   LinkEnd::TimedOut, now);
    } else if (link.pong_deadline && !(now < *link.pong_deadline)) {
      ctx.end_link(transport,
                   fmt::format("no pong within {} s of a ping (RFC 6455 section 5.5.2)", kWebSocketPongWait.secs()),
                   LinkEnd::TimedOut, now);
    } else {
      link.next_ping = now + kWebSocketPingIdle;
      if (!link.pong_deadline) link.pong_deadline = now + kWebSocketPongWait;
      state_.queue_raw(transport, link.remote, link.protocol, encode_client_frame(ws_opcode::kPing, {}, mask_of(link)));
    }
  }
}

// The way out for SIP messages: unchanged without a link, held during the handshake, framed once
// open. An empty result means the message is waiting and not that it failed.
std::optional<core::OutboundMessage> WebSocketUsage::through_link(core::OutboundMessage message) {
  auto found = state_.links.find(message.transport);
  if (found == state_.links.end()) return message;
  WebSocketLink& link = found->second;
  if (!link.open()) {
    // Only the bytes are kept; stream() later takes the address and protocol from the link.
    link.held.push_back(std::move(message.bytes));
    return std::nullopt;
  }
  // Outgoing traffic also counts as activity and puts off the ping. A pong deadline already
  // running isn't moved.
  if (state_.now) link.next_ping = *state_.now + kWebSocketPingIdle;
  message.bytes = std::make_shared<const Bytes>(frame_outbound(link, *message.bytes));
  return message;
}

// Gives null for a transport without a link. The pointer leads into the stored link, so it must
// not be kept past the link's end or a new bind.
const std::string* WebSocketUsage::host_name(core::TransportId transport) const {
  auto link = state_.links.find(transport);
  return link == state_.links.end() ? nullptr : &link->second.host_name;
}

// Removes the link and records why it ended. The note outlives the link, and a second end on the
// same transport overwrites it.
void WebSocketUsage::link_ended(core::TransportId transport, LinkEnd end, std::string text) {
  state_.links.erase(transport);
  state_.failures[transport] = LinkFailure{end, std::move(text)};
}

// Checks at compile time that the class still meets Usage, so a changed signature fails here and
// not where the class is used.
static_assert(Usage<WebSocketUsage>);

}  // namespace tovrek::ua
