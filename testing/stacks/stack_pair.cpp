/*
 * Plays the host of one stack: it answers the wire's transmit, receive, timeout and deadline calls
 * by calling the exports of the C interface. The stack's callback only records events; poll()
 * later acts on them, taking a media handle when a call's media starts and releasing it when the
 * call ends. Between those two points a 20 ms pump captures and plays a tone, and its packets wait
 * in outbox_ for the next transmit(). Time enters only as the caller's `now`, and failed exports
 * are reported as test failures rather than thrown.
 */
#include "testing/stacks/stack_pair.hpp"

#include <cstring>

#include "testing/tone.hpp"

namespace tovrek::testing {
namespace {

// Streamed into the EXPECT messages, so it runs only when a check has already failed.
std::string abi_error() {
  char text[4096] = {};
  size_t len = 0;
  if (tovrek_last_error_message(text, sizeof text, &len) != TOVREK_STATUS_OK) return "<too long>";
  return std::string(text, std::min(len, sizeof text));
}

// One packet buffer with room for a destination, as the media polls want.
struct PacketBuffers {
  // The packet points into this object's own arrays, so use it where it was built: a copy's packet
  // would still point at the original's storage.
  PacketBuffers() {
    packet.size = sizeof packet;
    packet.data = data.data();
    packet.capacity = data.size();
    packet.destination = destination.data();
    packet.destination_capacity = destination.size();
  }
  std::optional<SocketAddress> to() const {
    return SocketAddress::parse(std::string_view(destination.data(), packet.destination_len));
  }
  Bytes bytes() const { return Bytes(data.begin(), data.begin() + ptrdiff_t(packet.len)); }

  std::array<uint8_t, TOVREK_MEDIA_PACKET_BYTES> data{};
  std::array<char, TOVREK_ADDRESS_BYTES> destination{};
  TovrekMediaPacket packet{};
};

// What a media poll handed out, as a datagram from `from`; none when empty.
std::optional<Datagram> media_datagram(const PacketBuffers& out, const SocketAddress& from) {
  // A length of zero is how the polls say that nothing is waiting. An unreadable destination also
  // gives none, but records a test failure first.
  if (out.packet.len == 0) return std::nullopt;
  EXPECT_EQ(out.packet.protocol, TOVREK_TRANSPORT_UDP);
  auto to = out.to();
  EXPECT_TRUE(to) << std::string(out.destination.data(), out.packet.destination_len);
  if (!to) return std::nullopt;
  return Datagram{from, *to, out.bytes()};
}

// Drains one of the stack's transmit exports into `out`.
template <class Export>
void drain_stack(Export poll_out, TovrekHandle stack, const SocketAddress& own, std::vector<Datagram>& out,
                 std::vector<Datagram>* kept) {
  // Large enough for any UDP payload and reused by each poll, so the bytes must be copied into a
  // Datagram before the next turn overwrites them.
  static thread_local std::vector<uint8_t> data(65536);
  for (;;) {
    char destination[TOVREK_ADDRESS_BYTES] = {};
    char source[TOVREK_ADDRESS_BYTES] = {};
    TovrekTransmit t{};
    t.size = sizeof t;
    t.data = data.data();
    t.capacity = data.size();
    t.destination = destination;
    t.destination_capacity = sizeof destination;
    t.source = source;
    t.source_capacity = sizeof source;
    EXPECT_EQ(poll_out(stack, &t), TOVREK_STATUS_OK) << abi_error();
    if (t.len == 0) return;
    EXPECT_EQ(t.transport, TOVREK_TRANSPORT_MAIN) << "the wire carries datagrams only";
    auto to = SocketAddress::parse(std::string_view(destination, t.destination_len));
    // A transmit that names no source leaves from the side's own signalling address.
    auto from = t.source_len > 0 ? SocketAddress::parse(std::string_view(source, t.source_len)) : own;
    EXPECT_TRUE(to && from) << std::string_view(destination, t.destination_len);
    // A datagram that cannot be put on the wire is dropped after its failure is recorded, and the
    // drain goes on to the next one.
    if (!to || !from || t.transport != TOVREK_TRANSPORT_MAIN) continue;
    Datagram d{*from, *to, Bytes(data.begin(), data.begin() + ptrdiff_t(t.len))};
    if (kept != nullptr) kept->push_back(d);
    out.push_back(std::move(d));
  }
}

}  // namespace

AbiSide::AbiSide(const Setup& setup) : signalling(setup.signalling), bind_(to_string(setup.signalling)) {
  TovrekStackConfig config = setup.config;
  config.event_callback = &AbiSide::on_event;
  // The stack holds this pointer for its callbacks, so the side must stay at one address; its copy
  // operations are deleted.
  config.event_user_data = this;
  config.bind_address = bind_.data();
  config.bind_address_len = bind_.size();
  EXPECT_EQ(tovrek_stack_create(&config, &stack), TOVREK_STATUS_OK) << abi_error();
  // Zero is due at any clock value, so the first timeout() polls the new stack.
  stack_due_ = 0;
}

// Media handles go before the stack they came from. Legs of ended calls already hold no handle, so
// none is released twice.
AbiSide::~AbiSide() {
  for (auto& [call, leg] : legs)
    if (leg.media != TOVREK_HANDLE_NONE) tovrek_media_release(leg.media);
  if (stack != TOVREK_HANDLE_NONE) tovrek_stack_destroy(stack);
}

// Only records the event. Handles are taken and released in act_on_events(), after the poll export
// has returned, so no export is called from inside the callback.
void AbiSide::on_event(const TovrekEvent* event, void* user_data) {
  static_cast<AbiSide*>(user_data)->events.push_back(host_event(*event));
}

std::vector<Datagram> AbiSide::transmit(uint64_t now) {
  for (auto& [call, leg] : legs)
    if (leg.media != TOVREK_HANDLE_NONE) drain_media(leg, now);
  // Holds what the pump captured during timeout() as well as what the drains above just added.
  std::vector<Datagram> out = std::move(outbox_);
  outbox_.clear();
  if (stack == TOVREK_HANDLE_NONE) return out;
  drain_stack(tovrek_stack_poll_transmit, stack, signalling, out, &signalling_sent);
  // STUN datagrams are not kept in signalling_sent, so sent_starting() does not see them.
  drain_stack(tovrek_stack_poll_stun, stack, signalling, out, nullptr);
  // An ended call's last datagrams leave from its RTCP socket.
  for (;;) {
    PacketBuffers buffers;
    TovrekHandle call = TOVREK_HANDLE_NONE;
    EXPECT_EQ(tovrek_stack_poll_farewell(stack, &call, &buffers.packet), TOVREK_STATUS_OK) << abi_error();
    if (buffers.packet.len == 0) break;
    // An ended call is still found here because its leg stays in the map with its address.
    auto it = legs.find(call);
    EXPECT_NE(it, legs.end()) << "a farewell of a call with no media socket";
    if (it == legs.end()) continue;
    if (auto d = media_datagram(buffers, it->second.rtcp_address())) out.push_back(std::move(*d));
  }
  return out;
}

void AbiSide::receive(Datagram datagram, uint64_t now) {
  if (datagram.to == signalling) {
    const std::string from = to_string(datagram.from);
    EXPECT_EQ(tovrek_stack_receive_datagram(stack, TOVREK_TRANSPORT_MAIN, datagram.bytes.data(), datagram.bytes.size(),
                                            from.data(), from.size(), nullptr, 0, now),
              TOVREK_STATUS_OK)
        << abi_error();
    // What the datagram raised comes out of the next poll.
    poll(now);
    return;
  }
  // Before the media starts, rtcp_apart is still false, so a datagram for the RTCP port matches no
  // leg. It waits in `unbound` under its own address, as does media that arrives before the call
  // has a leg.
  MediaLeg* leg = leg_at(datagram.to);
  if (leg != nullptr && leg->ended) {
    ++refused_media;
    return;
  }
  if (leg == nullptr || leg->media == TOVREK_HANDLE_NONE) {
    unbound[datagram.to].push_back(std::move(datagram));
    return;
  }
  feed_media(*leg, datagram, now);
}

void AbiSide::timeout(uint64_t now) {
  bool polled = false;
  // The stack goes first: a poll that starts a call's media sets its first frame to `now`, and the
  // loop below then runs that frame in the same call.
  if (stack_due_ && *stack_due_ <= now) {
    poll(now);
    polled = true;
  }
  bool framed = false;
  for (auto& [call, leg] : legs) {
    if (leg.media == TOVREK_HANDLE_NONE || leg.next_frame_ms > now) continue;
    // A late leg gets one frame, not a burst: with next_frame_ms at 100 and now at 145, one frame
    // runs and the next is due at 160.
    frame(leg, now);
    while (leg.next_frame_ms <= now) leg.next_frame_ms += 20;
    framed = true;
  }
  // A host running a call's media polls the stack at least once a frame:
  // what the media raises, and its timers (ICE's pacing), wait for a poll.
  if (framed && !polled) poll(now);
}

std::optional<uint64_t> AbiSide::deadline() const {
  std::optional<uint64_t> next = stack_due_;
  // A leg with a live handle has a next frame even when it is not playing, so the side does not go
  // idle until its calls' media end.
  for (const auto& [call, leg] : legs)
    if (leg.media != TOVREK_HANDLE_NONE && (!next || leg.next_frame_ms < *next)) next = leg.next_frame_ms;
  return next;
}

void AbiSide::poll(uint64_t now) {
  TovrekPollResult result{};
  result.size = sizeof result;
  EXPECT_EQ(tovrek_stack_poll(stack, now, &result), TOVREK_STATUS_OK) << abi_error();
  // Without a deadline from the stack, nothing is due until a command, a datagram, a media frame
  // or wake() leads to another poll. With one, a wait of 500 at now 2000 gives 2500.
  stack_due_.reset();
  if (result.has_deadline) stack_due_ = now + result.next_poll_in_ms;
  act_on_events(now);
}

// A call's media starts with its kind 21: the side takes a handle of its
// own and feeds it what waited at the call's sockets; with the call's kind
// 14 it lets the handle go.
void AbiSide::act_on_events(uint64_t now) {
  for (; acted_ < events.size(); ++acted_) {
    // Copied, because an event raised by an export called below would grow the vector and could
    // move its storage.
    const HostEvent e = events[acted_];
    auto it = legs.find(e.call);
    // acted_ moves past this event for good, so a leg must exist before the poll that handles its
    // call's media start.
    if (it == legs.end()) continue;
    MediaLeg& leg = it->second;
    if (e.kind == TOVREK_EVENT_KIND_MEDIA_STARTED && leg.media == TOVREK_HANDLE_NONE && !leg.ended) {
      EXPECT_EQ(tovrek_call_media(stack, e.call, &leg.media), TOVREK_STATUS_OK) << abi_error();
      TovrekMediaInfo info{};
      info.size = sizeof info;
      EXPECT_EQ(tovrek_media_info(leg.media, &info), TOVREK_STATUS_OK) << abi_error();
      // Must be set before the loop below, since rtcp_address() depends on it. With multiplexed
      // RTCP both addresses are equal, and the second lookup finds the queue already gone.
      leg.rtcp_apart = info.rtcp == TOVREK_RTCP_SEPARATE;
      leg.next_frame_ms = now;
      for (const SocketAddress& at : {leg.address, leg.rtcp_address()}) {
        auto waiting = unbound.find(at);
        if (waiting == unbound.end()) continue;
        std::deque<Datagram> queue = std::move(waiting->second);
        unbound.erase(waiting);
        for (const Datagram& d : queue) feed_media(leg, d, now);
      }
    }
    if (e.kind == TOVREK_EVENT_KIND_CALL_ENDED) {
      if (leg.media != TOVREK_HANDLE_NONE) {
        EXPECT_EQ(tovrek_media_release(leg.media), TOVREK_STATUS_OK);
      }
      leg.media = TOVREK_HANDLE_NONE;
      // Keeps a later media start from reopening the leg, and makes receive() count late media as
      // refused.
      leg.ended = true;
    }
  }
}

void AbiSide::frame(MediaLeg& leg, uint64_t now) {
  ++leg.frames;
  if (!leg.playing) return;
  size_t frame_samples = 0;
  // Asking with no buffer reports the size of a frame through the "too small" status. At 8000 Hz a
  // 20 ms frame is 8000 / 50 = 160 samples.
  EXPECT_EQ(tovrek_media_playback(leg.media, nullptr, 0, &frame_samples, nullptr), TOVREK_STATUS_BUFFER_TOO_SMALL);
  if (leg.sample_rate != 0) {
    EXPECT_EQ(frame_samples, leg.sample_rate / 50);
  }
  // With no rate set, it follows from the frame: 960 samples give 960 * 50 = 48000 Hz.
  const double rate = leg.sample_rate != 0 ? double(leg.sample_rate) : double(frame_samples * 50);
  if (frame_samples == 0) return;
  const std::vector<int16_t> tone = media_sine(frame_samples, leg.tone_hz, rate, leg.phase);
  // Carries the tone's position into the next frame, so the sine continues without a jump at the
  // frame boundary.
  leg.phase += frame_samples;
  PacketBuffers buffers;
  EXPECT_EQ(tovrek_media_capture(leg.media, now, tone.data(), tone.size(), &buffers.packet), TOVREK_STATUS_OK)
      << abi_error();
  if (auto d = media_datagram(buffers, leg.address)) {
    // Called before the move below empties the datagram.
    if (leg.on_sent) leg.on_sent(d->bytes);
    ++leg.datagrams_sent;
    outbox_.push_back(std::move(*d));
  }
  std::vector<int16_t> played(frame_samples);
  size_t played_samples = 0;
  uint32_t kind = 0;
  EXPECT_EQ(tovrek_media_playback(leg.media, played.data(), played.size(), &played_samples, &kind), TOVREK_STATUS_OK)
      << abi_error();
  if (leg.sample_rate != 0) {
    EXPECT_EQ(played_samples, leg.sample_rate / 50);
  }
  // Only ever shortens the buffer, so samples that were not played do not dilute the tone
  // measurement.
  played.resize(std::min(played_samples, played.size()));
  leg.last_kind = kind;
  leg.last_share = media_tone_share(played, leg.heard_hz > 0 ? leg.heard_hz : leg.tone_hz, rate);
  // Frames of another kind do not count, however much of the tone they carry.
  if (kind == TOVREK_FRAME_KIND_DECODED && leg.last_share >= leg.min_share) ++leg.decoded_tone_frames;
}

void AbiSide::drain_media(MediaLeg& leg, uint64_t now) {
  // RTP is emptied before RTCP. A failed poll, or a datagram whose destination cannot be read,
  // ends only the current one of the two drains.
  for (bool rtcp : {false, true}) {
    for (;;) {
      PacketBuffers buffers;
      const TovrekStatus status = rtcp ? tovrek_media_poll_rtcp(leg.media, now, &buffers.packet)
                                       : tovrek_media_poll_transmit(leg.media, now, &buffers.packet);
      EXPECT_EQ(status, TOVREK_STATUS_OK) << abi_error();
      if (status != TOVREK_STATUS_OK) break;
      auto d = media_datagram(buffers, rtcp ? leg.rtcp_address() : leg.address);
      if (!d) break;
      ++leg.datagrams_sent;
      outbox_.push_back(std::move(*d));
    }
  }
}

void AbiSide::feed_media(MediaLeg& leg, const Datagram& d, uint64_t now) {
  const std::string from = to_string(d.from);
  // Starts outside the eight counted outcomes, so a call that leaves it unwritten counts as none
  // of them.
  uint32_t outcome = 99;
  EXPECT_EQ(tovrek_media_receive(leg.media, d.bytes.data(), d.bytes.size(), from.data(), from.size(), now, &outcome),
            TOVREK_STATUS_OK)
      << abi_error();
  if (outcome < leg.outcomes.size()) ++leg.outcomes[outcome];
}

MediaLeg* AbiSide::leg_at(const SocketAddress& at) {
  for (auto& [call, leg] : legs)
    if (leg.address == at || (leg.rtcp_apart && leg.rtcp_address() == at)) return &leg;
  return nullptr;
}

void AbiSide::add_leg(TovrekHandle call, const char* address, size_t len) {
  // A call without a media address gets no leg, and neither does one whose placing failed and left
  // no handle.
  if (address == nullptr || len == 0 || call == TOVREK_HANDLE_NONE) return;
  auto at = SocketAddress::parse(std::string_view(address, len));
  EXPECT_TRUE(at) << std::string_view(address, len);
  // For a call that already has a leg only the address changes; its handle and counters stay.
  if (at) legs[call].address = *at;
}

TovrekHandle AbiSide::add_account(const TovrekAccountConfig& config) {
  TovrekHandle account = TOVREK_HANDLE_NONE;
  EXPECT_EQ(tovrek_account_add(stack, &config, &account), TOVREK_STATUS_OK) << abi_error();
  return account;
}

TovrekHandle AbiSide::place(TovrekHandle account, const TovrekCallConfig& config, uint64_t now) {
  TovrekHandle call = TOVREK_HANDLE_NONE;
  EXPECT_EQ(tovrek_call_place(stack, account, &config, &call, now), TOVREK_STATUS_OK) << abi_error();
  add_leg(call, config.media_address, config.media_address_len);
  // The command only marks the stack as due; the events it raised are acted on at the next
  // timeout(), when the leg is in place.
  stack_due_ = now;
  return call;
}

void AbiSide::answer(TovrekHandle call, const TovrekCallConfig& config, uint64_t now) {
  EXPECT_EQ(tovrek_call_answer_with(stack, call, &config, now), TOVREK_STATUS_OK) << abi_error();
  add_leg(call, config.media_address, config.media_address_len);
  stack_due_ = now;
}

void AbiSide::answer_media(TovrekHandle call, const SocketAddress& media, uint64_t now) {
  const std::string text = to_string(media);
  EXPECT_EQ(tovrek_call_answer_media(stack, call, text.data(), text.size(), now), TOVREK_STATUS_OK) << abi_error();
  add_leg(call, text.data(), text.size());
  stack_due_ = now;
}

void AbiSide::hang_up(TovrekHandle call, uint64_t now) {
  EXPECT_EQ(tovrek_call_hangup(stack, call, now), TOVREK_STATUS_OK) << abi_error();
  stack_due_ = now;
}

TovrekHandle AbiSide::media_handle(TovrekHandle call) const {
  TovrekHandle media = TOVREK_HANDLE_NONE;
  EXPECT_EQ(tovrek_call_media(stack, call, &media), TOVREK_STATUS_OK) << abi_error();
  return media;
}

std::vector<HostEvent> AbiSide::events_of(uint32_t kind) const {
  std::vector<HostEvent> out;
  for (const HostEvent& e : events)
    if (e.kind == kind) out.push_back(e);
  return out;
}

std::vector<std::string> AbiSide::sent_starting(std::string_view start) const {
  std::vector<std::string> out;
  for (const Datagram& d : signalling_sent) {
    std::string_view text = as_text(d.bytes);
    // A text shorter than `start` simply does not match. Messages sent more than once appear once
    // per sending.
    if (text.substr(0, start.size()) == start) out.emplace_back(text);
  }
  return out;
}

}  // namespace tovrek::testing
