// Incoming calls answered with stack-run media on ports the stack's pool
// handed out, none of them acknowledged, through the C ABI on a virtual
// clock:
// - a reserve (and its release) with N such calls alive, N = 1, 1,000 and
//   10,000: each should cost about what it costs beside one call;
// - a poll with nothing due beside the same N calls;
// - the end of N calls at once when their answers go unacknowledged (Timer
//   H), per call;
// - a burst of K INVITEs, K = 1,000, 4,000 and 8,000, read as a host reads
//   its socket (a poll after every 64) and each answered with stack media on
//   a reserved port, per call answered: each call should cost the same
//   whatever K is, and every one is answered;
// Costs that must not grow with what exists, at N = 1, 1,000 and 10,000 (each
// row within twice its first):
// - N INVITEs that came at one instant, all rejected, ended in one poll, per
//   call;
// - one call's end beside N branches of forked calls;
// - a STUN check for a call whose media session does not exist yet, beside N
//   such calls with ICE ready on sockets of their own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testing/stack_internals.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/stack_test_config.hpp"
#include "tovrek-nat/ice/lite.hpp"
#include "tovrek/engine/engine.hpp"

namespace {

using namespace tovrek;

const std::string kOfferSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 42000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";

std::string invite(int n) {
  const std::string id = std::to_string(n);
  return "INVITE sip:alice@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-p" + id +
         "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@127.0.0.1:5070>;tag=p" + id +
         "\r\nTo: <sip:alice@127.0.0.1:5060>\r\nCall-ID: ports-" + id +
         "\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@127.0.0.1:5070>\r\nContent-Type: application/sdp\r\n"
         "Content-Length: " +
         std::to_string(kOfferSdp.size()) + "\r\n\r\n" + kOfferSdp;
}

void collect_incoming(const TovrekEvent* event, void* user) {
  if (event->kind == TOVREK_EVENT_KIND_INCOMING_CALL)
    static_cast<std::vector<TovrekHandle>*>(user)->push_back(event->call);
}

// A stack roomy enough for `calls` calls, with a pool of more pairs than
// that and no INVITE rate to speak of.
class AnsweringStack {
 public:
  explicit AnsweringStack(int calls) {
    TovrekStackConfig config = ffi::testing::stack_test_config(collect_incoming, &incoming_);
    config.max_dialogs = static_cast<uint32_t>(calls) + 2;
    config.max_server_transactions = static_cast<uint32_t>(calls) + 2;
    config.rtp_port_min = 20000;
    config.rtp_port_max = 50000;
    if (tovrek_stack_create(&config, &stack_) != TOVREK_STATUS_OK) std::abort();
    if (tovrek_stack_invite_limit(stack_, 1, UINT32_MAX) != TOVREK_STATUS_OK) std::abort();
    poll();
  }
  ~AnsweringStack() { tovrek_stack_destroy(stack_); }
  AnsweringStack(const AnsweringStack&) = delete;
  AnsweringStack& operator=(const AnsweringStack&) = delete;

  TovrekHandle handle() const { return stack_; }
  uint64_t now_ms = 0;

  // INVITEs `first`..`first + count - 1` received as a host reads its
  // socket, a poll after every 64, and each call that came answered with
  // stack media on a port of its own from the pool; the calls answered.
  size_t answer_burst(int first, int count, const std::vector<std::string>* written = nullptr) {
    size_t answered = 0;
    for (int i = first; i < first + count;) {
      for (const int batch_end = std::min(first + count, i + kReadBatch); i < batch_end; ++i)
        receive(written ? (*written)[static_cast<size_t>(i - first)] : invite(i));
      poll();
      for (TovrekHandle call : incoming_) {
        uint32_t port = 0;
        if (tovrek_stack_rtp_port_reserve(stack_, &port) != TOVREK_STATUS_OK) std::abort();
        const std::string media = "127.0.0.1:" + std::to_string(port);
        if (tovrek_call_answer_media(stack_, call, media.data(), media.size(), now_ms) != TOVREK_STATUS_OK)
          std::abort();
        ++answered;
      }
      incoming_.clear();
      poll();
    }
    return answered;
  }
  // INVITEs `0`..`count - 1` received and polled for, read as above; every
  // call that came rejected with 486, the last come first (so each is the
  // furthest of the calls that came at its instant), then one poll ends them.
  void reject_burst(int count) {
    for (int i = 0; i < count;) {
      for (const int batch_end = std::min(count, i + kReadBatch); i < batch_end; ++i) receive(invite(i));
      poll();
    }
    for (auto call = incoming_.rbegin(); call != incoming_.rend(); ++call)
      if (tovrek_call_reject(stack_, *call, 486, now_ms) != TOVREK_STATUS_OK) std::abort();
    incoming_.clear();
    poll();
  }
  tovrek::engine::Engine& engine() {
    auto api = tovrek::ffi::api_stacks().lookup(stack_);
    if (!api) std::abort();
    return tovrek::stack::StackInternals::engine((*api)->inner().stack);
  }
  void poll() {
    if (tovrek_stack_poll(stack_, now_ms, nullptr) != TOVREK_STATUS_OK) std::abort();
    drain();
  }

 private:
  static constexpr int kReadBatch = 64;

  void receive(const std::string& r) {
    if (tovrek_stack_receive_datagram(stack_, TOVREK_TRANSPORT_MAIN, reinterpret_cast<const uint8_t*>(r.data()),
                                      r.size(), "127.0.0.1:5070", 14, nullptr, 0, now_ms) != TOVREK_STATUS_OK)
      std::abort();
  }
  void drain() {
    for (;;) {
      TovrekTransmit t = ffi::testing::transmit_buffers(out_.data(), out_.size(), destination_, sizeof destination_);
      if (tovrek_stack_poll_transmit(stack_, &t) != TOVREK_STATUS_OK || t.len == 0) break;
    }
  }

  TovrekHandle stack_ = TOVREK_HANDLE_NONE;
  std::vector<TovrekHandle> incoming_;
  std::vector<uint8_t> out_ = std::vector<uint8_t>(65536);
  char destination_[TOVREK_ADDRESS_BYTES] = {};
};

void per_item(benchmark::State& state, const char* name, double items) {
  state.counters[name] = benchmark::Counter(static_cast<double>(state.iterations()) * items * 1e-6,
                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ReserveBesideMediaCalls(benchmark::State& state) {
  AnsweringStack stack(static_cast<int>(state.range(0)));
  stack.answer_burst(0, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    uint32_t port = 0;
    if (tovrek_stack_rtp_port_reserve(stack.handle(), &port) != TOVREK_STATUS_OK) std::abort();
    if (tovrek_stack_rtp_port_release(stack.handle(), port) != TOVREK_STATUS_OK) std::abort();
  }
  per_item(state, "us_per_reserve", 1);
}
BENCHMARK(BM_ReserveBesideMediaCalls)->Arg(1)->Arg(1000)->Arg(10000);

void BM_IdlePollBesideMediaCalls(benchmark::State& state) {
  AnsweringStack stack(static_cast<int>(state.range(0)));
  stack.answer_burst(0, static_cast<int>(state.range(0)));
  for (auto _ : state) stack.poll();
  per_item(state, "us_per_poll", 1);
}
BENCHMARK(BM_IdlePollBesideMediaCalls)->Arg(1)->Arg(1000)->Arg(10000);

// Timer H, 64 T1 after the answers, ends `calls` unacknowledged calls in one
// poll, with `branches` branches of other, forked calls on record.
void time_call_ends(benchmark::State& state, int calls, uint32_t branches) {
  for (auto _ : state) {
    state.PauseTiming();
    auto stack = std::make_unique<AnsweringStack>(calls);
    stack->answer_burst(0, calls);
    auto& roots = stack->engine().media.fork_roots;
    for (uint32_t i = 0; i < branches; ++i) roots.emplace(1'000'000 + i, 2'000'000 + i / 2);
    stack->now_ms += 40'000;
    state.ResumeTiming();
    stack->poll();
    state.PauseTiming();
    stack.reset();
    state.ResumeTiming();
  }
}

void BM_CallEndsBesideMediaCalls(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  time_call_ends(state, n, 0);
  per_item(state, "us_per_call_end", n);
}
BENCHMARK(BM_CallEndsBesideMediaCalls)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallEndsBesideMediaCalls)->Arg(1000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallEndsBesideMediaCalls)->Arg(10000)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_InviteBurstAnsweredWithStackMedia(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  std::vector<std::string> requests;
  for (int i = 0; i < k; ++i) requests.push_back(invite(i));
  size_t answered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto stack = std::make_unique<AnsweringStack>(k);
    state.ResumeTiming();
    answered = stack->answer_burst(0, k, &requests);
    state.PauseTiming();
    stack.reset();
    state.ResumeTiming();
  }
  if (answered == 0) return state.SkipWithError("no call was answered");
  per_item(state, "us_per_call", static_cast<double>(answered));
  state.counters["answered"] = static_cast<double>(answered);
}
BENCHMARK(BM_InviteBurstAnsweredWithStackMedia)->Arg(1000)->Arg(4000)->Arg(8000)->Iterations(2)->Unit(
    benchmark::kMillisecond);

void BM_RejectedBurstEnds(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto stack = std::make_unique<AnsweringStack>(n);
    state.ResumeTiming();
    stack->reject_burst(n);
    state.PauseTiming();
    stack.reset();
    state.ResumeTiming();
  }
  per_item(state, "us_per_call", n);
}
BENCHMARK(BM_RejectedBurstEnds)->Arg(1)->Arg(1000)->Arg(10000)->Iterations(2)->Unit(benchmark::kMillisecond);

// One call's end beside `n` branches of forked calls.
void BM_CallEndBesideForkedBranches(benchmark::State& state) {
  time_call_ends(state, 1, static_cast<uint32_t>(state.range(0)));
  per_item(state, "us_per_call_end", 1);
}
BENCHMARK(BM_CallEndBesideForkedBranches)->Arg(1)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// RFC 5769 section 2.1: USERNAME "evtj:h6vY", MESSAGE-INTEGRITY, FINGERPRINT.
const std::vector<uint8_t> kSampleCheck = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
    0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
    0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
    0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};
constexpr std::string_view kSamplePassword = "VOkJxbRl1RmTxUk/WvJxBt";

void BM_StunCheckBesideCallsWithoutSessions(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  AnsweringStack stack(1);
  auto& engine = stack.engine();
  const auto socket = [](uint32_t i) { return SocketAddress(*IpAddress::parse("127.0.0.1"), static_cast<uint16_t>(10000 + i)); };
  for (uint32_t i = 0; i < n; ++i) {
    // The last call's responder is the one the check is for.
    auto responder = std::make_unique<nat::IceLite>(
        nat::IceCredentials::make(i + 1 == n ? "evtj" : "aaaa", as_bytes(kSamplePassword)), 9,
        nat::IceRole::Controlling);
    engine.media.ice_plans.insert_or_assign(100 + i,
                                            session::IcePlan{session::IcePlan::Lite{std::move(responder), socket(i)}});
  }
  const SocketAddress far = *SocketAddress::parse("198.51.100.20:6000");
  const Instant now = Instant::from_millis(1000);
  for (auto _ : state)
    if (!engine.receive_stun(socket(n - 1), far, kSampleCheck, now))
      return state.SkipWithError("the check was not taken");
  per_item(state, "us_per_check", 1);
}
BENCHMARK(BM_StunCheckBesideCallsWithoutSessions)->Arg(1)->Arg(1000)->Arg(10000);

}  // namespace
