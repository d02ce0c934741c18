#pragma once
// Two whole stacks on an in-memory wire and a virtual clock. Each step
// shuttles what either side sends into the other's receive until nothing
// moves, then moves the clock to the earlier of the two sides' deadlines and
// the wire's next arrival, and runs both sides' timers there. Stacks,
// generators and wire are seeded, so a failing run replays exactly; nothing
// sleeps and no socket opens.
#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/stacks/host_event.hpp"
#include "testing/wire.hpp"
#include "tovrek-ffi/include/tovrek.h"

namespace tovrek::testing {

// What one step needs of one end:
// transmit: every datagram the side has to send now, with from and to;
// receive: one datagram for an address this side owns;
// timeout: run the side's timers at `now`; deadline: when it next has work;
// ip: the host's address (every datagram to it is the side's).
template <class S>
concept WireSide = requires(S s, const S cs, Datagram d, uint64_t now) {
  { s.transmit(now) } -> std::same_as<std::vector<Datagram>>;
  { s.receive(std::move(d), now) };
  { s.timeout(now) };
  { cs.deadline() } -> std::same_as<std::optional<uint64_t>>;
  { cs.ip() } -> std::same_as<IpAddress>;
};

// One call's media as its host runs it: the UDP socket the call was placed
// or answered with (and the one above it for RTCP when RTCP is not
// multiplexed), the side's own media handle from the call's kind 21 on, and
// an audio pump that, once a 20 ms frame while `playing`, captures a tone
// and plays what came, measuring the tone in each played frame.
struct MediaLeg {
  SocketAddress address;
  TovrekHandle media = TOVREK_HANDLE_NONE;
  bool rtcp_apart = false;  // RTCP to and from address's port + 1
  bool ended = false;       // the call's kind 14 came; the handle was released
  // The pump.
  bool playing = true;
  double tone_hz = 1004.0;  // what it captures
  double heard_hz = 0;      // what it listens for in played frames; 0: tone_hz
  double min_share = 0.8;   // a decoded frame whose share passes this carries the tone
  uint32_t sample_rate = 0; // of the frames crossing the ABI; 0: what playback says a frame is
  uint64_t phase = 0;       // samples of the tone captured so far
  uint64_t next_frame_ms = 0;
  // What it saw.
  size_t frames = 0;
  size_t datagrams_sent = 0;
  std::array<size_t, 8> outcomes{};  // tovrek_media_receive outcomes, by number
  uint32_t last_kind = 0;
  double last_share = 0;
  size_t decoded_tone_frames = 0;
  // Optional: each RTP datagram the pump captured, as it left.
  std::function<void(ByteSpan)> on_sent;

  SocketAddress rtcp_address() const {
    SocketAddress a = address;
    if (rtcp_apart) a.set_port(uint16_t(a.port() + 1));
    return a;
  }
};

// One stack through tovrek.h alone, in application mode, at one IP address:
// signalling on its main UDP transport, each call's media on the address the
// call was given.
class AbiSide {
 public:
  struct Setup {
    TovrekStackConfig config{};  // its event callback and bind address are the side's
    SocketAddress signalling;    // the main transport's address
  };

  explicit AbiSide(const Setup& setup);
  ~AbiSide();
  AbiSide(const AbiSide&) = delete;
  AbiSide& operator=(const AbiSide&) = delete;

  std::vector<Datagram> transmit(uint64_t now);
  void receive(Datagram datagram, uint64_t now);
  void timeout(uint64_t now);
  std::optional<uint64_t> deadline() const;
  IpAddress ip() const { return signalling.ip(); }

  // The host's commands, through the same exports a host calls; a call
  // given a media address gets a leg.
  TovrekHandle add_account(const TovrekAccountConfig& config);
  TovrekHandle place(TovrekHandle account, const TovrekCallConfig& config, uint64_t now);
  void answer(TovrekHandle call, const TovrekCallConfig& config, uint64_t now);  // answer_with
  void answer_media(TovrekHandle call, const SocketAddress& media, uint64_t now);
  void hang_up(TovrekHandle call, uint64_t now);
  // A new media handle of `call`, the caller's to release.
  TovrekHandle media_handle(TovrekHandle call) const;

  MediaLeg& leg(TovrekHandle call) { return legs.at(call); }
  // Polls the stack at `now`: after an export the side did not make for the host.
  void wake(uint64_t now) { stack_due_ = now; }
  std::vector<HostEvent> events_of(uint32_t kind) const;
  // The signalling datagrams this side sent that start with `start`.
  std::vector<std::string> sent_starting(std::string_view start) const;

  TovrekHandle stack = TOVREK_HANDLE_NONE;
  SocketAddress signalling;
  std::vector<HostEvent> events;
  std::vector<Datagram> signalling_sent;
  std::map<TovrekHandle, MediaLeg> legs;  // by call
  // What arrived at a call's address before its handle: a socket's buffer.
  std::map<SocketAddress, std::deque<Datagram>> unbound;
  size_t refused_media = 0;  // media for an address whose call had ended

 private:
  static void on_event(const TovrekEvent* event, void* user_data);
  void poll(uint64_t now);
  void act_on_events(uint64_t now);
  void frame(MediaLeg& leg, uint64_t now);
  void drain_media(MediaLeg& leg, uint64_t now);
  void feed_media(MediaLeg& leg, const Datagram& d, uint64_t now);
  MediaLeg* leg_at(const SocketAddress& at);
  void add_leg(TovrekHandle call, const char* address, size_t len);

  std::string bind_;
  std::optional<uint64_t> stack_due_;
  size_t acted_ = 0;
  std::vector<Datagram> outbox_;
};

template <WireSide Side>
class StackPair {
 public:
  StackPair(const typename Side::Setup& a_setup, const typename Side::Setup& b_setup, PathConditions a_to_b = {},
            PathConditions b_to_a = {}, uint64_t seed = 1)
      : a(a_setup), b(b_setup), wire(seed) {
    wire.path(a.ip(), b.ip(), std::move(a_to_b));
    wire.path(b.ip(), a.ip(), std::move(b_to_a));
  }

  Side a, b;
  Wire wire;
  uint64_t now_ms = 0;

  // One step, never moving the clock past `until`; false when neither side
  // has anything due and nothing is on the wire.
  bool step(uint64_t until = UINT64_MAX) {
    shuttle();
    std::optional<uint64_t> next = wire.next_due();
    for (auto t : {a.deadline(), b.deadline()})
      if (t && (!next || *t < *next)) next = t;
    if (!next) {
      if (until != UINT64_MAX) now_ms = std::max(now_ms, until);
      return false;
    }
    const uint64_t at = std::max(*next, now_ms);
    if (at > until) {
      now_ms = until;
      return true;
    }
    if (at == now_ms && ++still_ > 10000) {
      ADD_FAILURE() << "the clock stands at " << now_ms << " ms: a side is due without end";
      return false;
    }
    if (at != now_ms) still_ = 0;
    now_ms = at;
    a.timeout(now_ms);
    b.timeout(now_ms);
    shuttle();
    return true;
  }

  // Steps until `done` holds; false when `limit_ms` of virtual time passed
  // first, or both sides went idle.
  bool run_until(const std::function<bool()>& done, uint64_t limit_ms = 120'000) {
    const uint64_t until = now_ms + limit_ms;
    while (!done()) {
      if (now_ms >= until || !step(until)) return done();
    }
    return true;
  }
  // Steps through the next `ms` of virtual time.
  void run_for(uint64_t ms) {
    const uint64_t until = now_ms + ms;
    while (now_ms < until && step(until)) {
    }
    now_ms = std::max(now_ms, until);
  }

 private:
  // What the sides send goes on the wire, and what is due comes off it,
  // until nothing moves.
  void shuttle() {
    for (bool moved = true; moved;) {
      moved = false;
      for (Side* s : {&a, &b})
        for (Datagram& d : s->transmit(now_ms)) {
          wire.send(std::move(d), now_ms);
          moved = true;
        }
      while (auto d = wire.take_due(now_ms)) {
        moved = true;
        if (d->to.ip() == a.ip()) a.receive(std::move(*d), now_ms);
        else if (d->to.ip() == b.ip()) b.receive(std::move(*d), now_ms);
        else ADD_FAILURE() << "no side owns " << to_string(d->to);
      }
    }
  }

  size_t still_ = 0;
};

}  // namespace tovrek::testing
