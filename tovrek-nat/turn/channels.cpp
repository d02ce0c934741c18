// Permissions, channel bindings and their upkeep, and the framing of relayed
// data in both directions (ChannelData, Send and Data indications).
#include <algorithm>
#include <bitset>

#include "tovrek-nat/turn/client.hpp"

namespace tovrek::nat {

namespace {

constexpr Duration kPermissionLifetime = Duration::from_secs(300);
// Refreshing at 240 s leaves 60 s for the request and its retransmissions before the 300 s grant
// lapses.
constexpr Duration kPermissionRefresh = Duration::from_secs(240);
// How long a channel number stays tied to its peer after the binding ends.
constexpr Duration kChannelHold = Duration::from_secs(300);
constexpr Duration kChannelLifetime = Duration::from_secs(600);
constexpr uint16_t kFirstChannel = 0x4000;
constexpr uint16_t kLastChannel = 0x4FFF;

}  // namespace

// A set expiry marks a granted permission. No clock is consulted here, so a lapsed one counts as
// live until maintain() resets it.
bool TurnClient::has_live_permission(const IpAddress& address) const {
  return std::any_of(permissions_.begin(), permissions_.end(),
                     [&](const TurnPermission& p) { return p.address == address && p.expiry; });
}

// One CreatePermission can carry several addresses, so each request's whole list is searched.
bool TurnClient::permission_in_flight(const IpAddress& address) const {
  return std::any_of(transactions_.begin(), transactions_.end(), [&](const TurnTransaction& t) {
    return t.request.kind == TurnRequest::Kind::CreatePermission &&
           std::find(t.request.addresses.begin(), t.request.addresses.end(), address) != t.request.addresses.end();
  });
}

bool TurnClient::channel_in_flight(uint16_t channel) const {
  return std::any_of(transactions_.begin(), transactions_.end(), [&](const TurnTransaction& t) {
    return t.request.kind == TurnRequest::Kind::ChannelBind && t.request.channel == channel;
  });
}

void TurnClient::forget_settled_drops() {
  std::erase_if(dropped_, [&](const IpAddress& a) { return !permission_in_flight(a); });
}

// Asking again cancels an earlier drop, so a grant still in flight counts once more. A new entry
// is due at once, and maintain() sends its request; before the allocation exists the entry simply
// waits.
void TurnClient::want_permission(const IpAddress& address, Instant now) {
  std::erase(dropped_, address);
  bool known = std::any_of(permissions_.begin(), permissions_.end(),
                           [&](const TurnPermission& p) { return p.address == address; });
  if (!known) permissions_.push_back(TurnPermission{now, std::nullopt, address});
  maintain(now);
}

// Returns the peer's current number, else the one still held for it, else the lowest free one, or
// nullopt when all 4096 are taken. The number comes back before the server has confirmed it;
// send() uses indications until the binding has an expiry.
std::optional<uint16_t> TurnClient::bind_channel(const SocketAddress& peer, Instant now) {
  for (const TurnChannel& c : channels_)
    if (c.peer == peer) return c.channel;
  std::optional<uint16_t> number;
  // The server may still have the old pair bound, and it refuses a second number for the same
  // peer, so a held number is reused.
  for (const ChannelHold& h : holds_) {
    if (h.peer == peer && h.until > now) {
      number = h.channel;
      break;
    }
  }
  if (!number) {
    // Bit 0 stands for 0x4000. With 0x4000 bound and 0x4001 held for another peer, the search
    // gives 0x4002.
    std::bitset<kLastChannel - kFirstChannel + 1> taken;
    for (const TurnChannel& c : channels_) taken.set(c.channel - kFirstChannel);
    for (const ChannelHold& h : holds_)
      if (h.until > now) taken.set(h.channel - kFirstChannel);
    for (size_t i = 0; i < taken.size(); ++i) {
      if (!taken.test(i)) {
        number = static_cast<uint16_t>(kFirstChannel + i);
        break;
      }
    }
  }
  if (!number) return std::nullopt;
  std::erase(dropped_, peer.ip());
  // The channel must be listed before want_permission(), whose maintain() call then requests the
  // permission and the binding together.
  channels_.push_back(TurnChannel{now, std::nullopt, peer, *number});
  want_permission(peer.ip(), now);
  return number;
}

void TurnClient::drop_peer(const IpAddress& address, Instant now) {
  std::erase_if(permissions_, [&](const TurnPermission& p) { return p.address == address; });
  // Only a grant still on its way can bring a dropped peer back, so only such
  // peers are remembered: the list never outgrows the requests in flight.
  forget_settled_drops();
  if (permission_in_flight(address) && std::find(dropped_.begin(), dropped_.end(), address) == dropped_.end())
    dropped_.push_back(address);
  for (auto it = channels_.begin(); it != channels_.end();) {
    if (it->peer.ip() == address) {
      // A binding without an expiry may still be granted, so it is assumed to last a full lifetime
      // from now: the number is held for 600 + 300 = 900 s.
      Instant end = it->expiry.value_or(now + kChannelLifetime);
      holds_.push_back(ChannelHold{end + kChannelHold, it->peer, it->channel});
      it = channels_.erase(it);
    } else {
      ++it;
    }
  }
}

// A late grant for a dropped peer is ignored, so it cannot bring the permission back. A granted
// address that is not listed gets a new entry.
void TurnClient::permission_granted(const IpAddress& address, Instant now) {
  if (std::find(dropped_.begin(), dropped_.end(), address) != dropped_.end()) return;
  auto it = std::find_if(permissions_.begin(), permissions_.end(),
                         [&](const TurnPermission& p) { return p.address == address; });
  if (it == permissions_.end()) {
    permissions_.push_back(TurnPermission{now, std::nullopt, address});
    // Taken afresh because push_back may have invalidated the old iterator.
    it = permissions_.end() - 1;
  }
  it->expiry = now + kPermissionLifetime;
  it->refresh_at = now + kPermissionRefresh;
  push_event(TurnEvent{.kind = TurnEvent::Kind::PermissionInstalled, .address = address});
}

// Does nothing until there is an allocation. Lapsed state is cleared first, so the requests built
// afterwards see current entries; permissions are requested ahead of channel bindings.
void TurnClient::maintain(Instant now) {
  if (state_ != TurnState::Allocated) return;
  for (TurnPermission& p : permissions_) {
    if (p.expiry && *p.expiry <= now) {
      // The entry stays listed but no longer lets data through, and it is due for a new request at
      // once.
      p.expiry.reset();
      p.refresh_at = now;
    }
  }
  std::erase_if(holds_, [&](const ChannelHold& h) { return h.until <= now; });
  // Copied out first, so request_failed() is free to change channels_ during the loop below.
  std::vector<TurnChannel> expired;
  for (const TurnChannel& c : channels_)
    if (c.expiry && *c.expiry <= now) expired.push_back(c);
  for (const TurnChannel& c : expired) {
    // An expired binding takes the same path as a ChannelBind that got no response.
    request_failed(TurnRequest{.kind = TurnRequest::Kind::ChannelBind, .channel = c.channel, .peer = c.peer},
                   TurnClientError::of(TurnClientError::Kind::NoResponse), now);
  }

  if (refresh_deadline_ && *refresh_deadline_ <= now && !refresh_in_flight()) {
    std::optional<uint32_t> lifetime;
    // A requested lifetime of zero is left out, because a Refresh with LIFETIME 0 deletes the
    // allocation. Larger values are capped to the attribute's 32 bits.
    if (settings_.requested_lifetime && !settings_.requested_lifetime->is_zero())
      lifetime = static_cast<uint32_t>(std::min<uint64_t>(settings_.requested_lifetime->secs(), 0xFFFFFFFF));
    // The deadline is cleared only once the request went out; otherwise it stays past and the next
    // call tries again.
    if (send_request(TurnRequest{.kind = TurnRequest::Kind::Refresh, .lifetime = lifetime}, now))
      refresh_deadline_.reset();
  }

  // All due addresses share one request. If it cannot be sent, their refresh times stay past and
  // they are picked up next time.
  std::vector<IpAddress> due;
  for (const TurnPermission& p : permissions_)
    if (p.refresh_at <= now && !permission_in_flight(p.address)) due.push_back(p.address);
  if (!due.empty())
    (void)send_request(TurnRequest{.kind = TurnRequest::Kind::CreatePermission, .addresses = std::move(due)}, now);

  std::vector<TurnChannel> bindings;
  for (const TurnChannel& c : channels_)
    if (c.refresh_at <= now && !channel_in_flight(c.channel)) bindings.push_back(c);
  // Each binding needs its own request. The first that cannot be sent ends the loop, and the rest
  // stay due.
  for (const TurnChannel& c : bindings) {
    if (!send_request(TurnRequest{.kind = TurnRequest::Kind::ChannelBind, .channel = c.channel, .peer = c.peer}, now))
      break;
  }
}

// Appends the framed payload to `out` and leaves the sending to the caller. A live permission is
// required on both paths; a confirmed channel gives the 4-byte header, anything else a Send
// indication.
Result<void, TurnSendError> TurnClient::send(const SocketAddress& peer, ByteSpan payload, Bytes& out) {
  if (state_ != TurnState::Allocated) return make_unexpected(TurnSendError::NotAllocated);
  if (!has_live_permission(peer.ip())) return make_unexpected(TurnSendError::NoPermission);
  auto bound = std::find_if(channels_.begin(), channels_.end(),
                            [&](const TurnChannel& c) { return c.peer == peer && c.expiry; });
  if (bound != channels_.end()) {
    // The length field has 16 bits, so 65535 bytes is the most a frame can carry.
    if (payload.size() >= 65536) return make_unexpected(TurnSendError::TooLarge);
    ByteWriter w(out);
    w.u16(bound->channel).u16(static_cast<uint16_t>(payload.size())).bytes(payload);
    // The length field excludes this padding: 10 payload bytes give 4 + 10 + 2 = 16 on a stream
    // and 14 over UDP. The outer remainder turns a padding of 4 into 0.
    if (settings_.stream) w.zeros((4 - payload.size() % 4) % 4);
    return {};
  }
  if (pool_.empty()) return make_unexpected(TurnSendError::NoTransactionId);
  // The id is only read here and leaves the pool once every attribute has fitted, so a refused
  // payload uses up no id and leaves `out` untouched.
  StunWriter w(StunClass::Indication, turn_method::Send, pool_.front());
  if (!w.add_xor_address(attr::XorPeerAddress, peer)) return make_unexpected(TurnSendError::TooLarge);
  if (df_usable_ && !w.add_attribute(attr::DontFragment, {})) return make_unexpected(TurnSendError::TooLarge);
  if (!w.add_attribute(attr::Data, payload)) return make_unexpected(TurnSendError::TooLarge);
  pool_.pop_front();
  const Bytes& b = w.bytes();
  out.insert(out.end(), b.begin(), b.end());
  return {};
}

TurnInput TurnClient::inspect_channel_data(ByteSpan message) const {
  if (state_ != TurnState::Allocated || message.size() < 4) return {};
  uint16_t number = load_be16(message.data());
  size_t length = load_be16(message.data() + 2);
  // Bytes beyond the stated length are accepted, since a frame may carry padding; a length past
  // the end is not.
  if (number < kFirstChannel || number > kLastChannel || 4 + length > message.size()) return {};
  auto c = std::find_if(channels_.begin(), channels_.end(),
                        [&](const TurnChannel& ch) { return ch.channel == number && ch.expiry; });
  if (c == channels_.end() || !has_live_permission(c->peer.ip())) return {};
  return TurnInput{.kind = TurnInput::Kind::Data, .peer = c->peer, .offset = 4, .length = length};
}

TurnInput TurnClient::inspect_indication(const StunMessage& m) const {
  if (state_ != TurnState::Allocated || m.method() != turn_method::Data) return {};
  // Only an Invalid result is turned away; any other passes.
  if (check_fingerprint(m) == IntegrityCheck::Invalid) return {};
  auto pa = m.find(attr::XorPeerAddress);
  if (!pa) return {};
  auto peer = decode_xor_address(pa->value, m.transaction_id());
  if (!peer || !has_live_permission(peer->ip())) return {};
  // ICMP is looked at before DATA. Its value holds two reserved bytes, then type, code and four
  // bytes of error data; a shorter value is passed over.
  if (auto icmp = m.find(attr::Icmp); icmp && icmp->value.size() >= 8) {
    return TurnInput{.kind = TurnInput::Kind::Icmp, .peer = *peer, .icmp_type = icmp->value[2],
                     .icmp_code = icmp->value[3], .icmp_data = load_be32(icmp->value.data() + 4)};
  }
  auto data = m.find(attr::Data);
  if (!data) return {};
  // The value is a view into the message, so the pointer difference is the payload's offset from
  // its start.
  size_t offset = static_cast<size_t>(data->value.data() - m.bytes().data());
  return TurnInput{.kind = TurnInput::Kind::Data, .peer = *peer, .offset = offset, .length = data->value.size()};
}

TurnInput TurnClient::inspect_data(ByteSpan message) const {
  if (message.empty()) return {};
  // The first byte separates the formats: 0 to 3 is STUN, 0x40 to 0x4F is ChannelData, and
  // anything else, such as 0x80, gives an empty result.
  if (message[0] > 3) return (message[0] & 0xF0) == 0x40 ? inspect_channel_data(message) : TurnInput{};
  auto m = StunMessage::parse_whole(message);
  if (!m || m->stun_class() != StunClass::Indication) return {};
  return inspect_indication(*m);
}

// Narrower than inspect_data(): an ICMP report gives nullopt here, just as unrecognised input
// does.
std::optional<TurnData> TurnClient::unwrap_data(ByteSpan message) const {
  TurnInput in = inspect_data(message);
  if (in.kind != TurnInput::Kind::Data) return std::nullopt;
  return TurnData{in.peer, in.offset, in.length};
}

}  // namespace tovrek::nat
