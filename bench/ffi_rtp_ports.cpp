// Incoming calls answered with stack-run media on ports the stack's pool
// handed out, none of them acknowledged, through the C ABI on a virtual
// clock:
// - a reserve (and its release) with N such calls alive, N = 1, 1,000 and
//   10,000: each should cost about what it costs beside one call;
// - a poll with nothing due beside the same N calls;
// - the end of N calls at once when their answers go unacknowledged (Timer
//   H), per call;
// - a burst of K INVITEs, K = 1,000, 4,000 and 8,000, each answered with
//   stack media on a reserved port, per call: each call should cost the
//   same whatever K is.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/stack_test_config.hpp"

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

  // INVITEs `first`..`first + count - 1` received, then each call answered
  // with stack media on a port of its own from the pool.
  void answer_burst(int first, int count, const std::vector<std::string>* written = nullptr) {
    for (int i = first; i < first + count; ++i) {
      const std::string r = written ? (*written)[static_cast<size_t>(i - first)] : invite(i);
      if (tovrek_stack_receive_datagram(stack_, TOVREK_TRANSPORT_MAIN, reinterpret_cast<const uint8_t*>(r.data()),
                                        r.size(), "127.0.0.1:5070", 14, nullptr, 0, now_ms) != TOVREK_STATUS_OK)
        std::abort();
    }
    poll();
    for (TovrekHandle call : incoming_) {
      uint32_t port = 0;
      if (tovrek_stack_rtp_port_reserve(stack_, &port) != TOVREK_STATUS_OK) std::abort();
      const std::string media = "127.0.0.1:" + std::to_string(port);
      if (tovrek_call_answer_media(stack_, call, media.data(), media.size(), now_ms) != TOVREK_STATUS_OK)
        std::abort();
    }
    incoming_.clear();
    poll();
  }
  void poll() {
    if (tovrek_stack_poll(stack_, now_ms, nullptr) != TOVREK_STATUS_OK) std::abort();
    drain();
  }

 private:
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

// Timer H: 64 T1 after the answer, the unacknowledged calls end in one poll.
void BM_CallEndsBesideMediaCalls(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto stack = std::make_unique<AnsweringStack>(n);
    stack->answer_burst(0, n);
    stack->now_ms += 40'000;
    state.ResumeTiming();
    stack->poll();
    state.PauseTiming();
    stack.reset();
    state.ResumeTiming();
  }
  per_item(state, "us_per_call_end", n);
}
BENCHMARK(BM_CallEndsBesideMediaCalls)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallEndsBesideMediaCalls)->Arg(1000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallEndsBesideMediaCalls)->Arg(10000)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_InviteBurstAnsweredWithStackMedia(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  std::vector<std::string> requests;
  for (int i = 0; i < k; ++i) requests.push_back(invite(i));
  for (auto _ : state) {
    state.PauseTiming();
    auto stack = std::make_unique<AnsweringStack>(k);
    state.ResumeTiming();
    stack->answer_burst(0, k, &requests);
    state.PauseTiming();
    stack.reset();
    state.ResumeTiming();
  }
  per_item(state, "us_per_call", k);
}
BENCHMARK(BM_InviteBurstAnsweredWithStackMedia)->Arg(1000)->Arg(4000)->Arg(8000)->Iterations(2)->Unit(
    benchmark::kMillisecond);

}  // namespace
