// An application-mode local conference through the C ABI: 3, 16 and 64 PCMU
// member calls, each fed one packet every 20 ms by its far end on a second
// stack (outside the measurement); measured is tovrek_local_conference_tick
// with this end's frame and the draining of the members' packets with
// tovrek_local_conference_poll_transmit. Beside it, in the same run, the
// n-way mixer alone on the same frames: this end's frame and one frame per
// member pushed, one nway_mix, each member's and this end's mix pulled.
// Counters: `tick_us` and `mixer_us` per period, `ratio` the first over the second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/call_session.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/media_call_setup.hpp"
#include "tovrek-ffi/tests/support/stack_test_config.hpp"
#include "tovrek-media/nway/mixer.hpp"

namespace {

using namespace tovrek;
using Clock = std::chrono::steady_clock;

constexpr size_t kMemberFrame = 160;  // PCMU, 20 ms at 8000 Hz
constexpr size_t kLocalFrame = 320;   // this end at 16000 Hz
const std::string kPcmu = "RTP/AVP 0\r\n";

void ignore_conference_event(const TovrekEvent*, void*) {}

TovrekHandle conference_bench_stack() {
  TovrekStackConfig config = ffi::testing::stack_test_config(ignore_conference_event, nullptr);
  TovrekHandle stack = TOVREK_HANDLE_NONE;
  if (tovrek_stack_create(&config, &stack) != TOVREK_STATUS_OK) std::abort();
  return stack;
}

// Call `id` on `stack` at `port` facing `peer`, and its media handle.
std::pair<TovrekHandle, TovrekHandle> conference_bench_call(TovrekHandle stack, uint32_t id, uint16_t port,
                                                            uint16_t peer) {
  auto api = ffi::api_stacks().lookup(stack);
  auto call = api ? ffi::testing::file_media_call(**api, id, port, peer, kPcmu, kPcmu) : std::nullopt;
  TovrekHandle media = TOVREK_HANDLE_NONE;
  if (!call || tovrek_call_media(stack, *call, &media) != TOVREK_STATUS_OK) std::abort();
  return {*call, media};
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_FfiConferenceTick(benchmark::State& state) {
  const auto members = static_cast<uint32_t>(state.range(0));
  const TovrekHandle near_stack = conference_bench_stack(), far_stack = conference_bench_stack();
  TovrekLocalConferenceConfig config{};
  config.size = sizeof config;
  config.max_members = members + 1;
  TovrekHandle conference = TOVREK_HANDLE_NONE;
  if (tovrek_local_conference_create(near_stack, &config, &conference) != TOVREK_STATUS_OK) std::abort();

  std::vector<TovrekHandle> near_media, far_media;
  std::vector<std::string> far_addresses;
  for (uint32_t i = 0; i < members; ++i) {
    const auto near_port = static_cast<uint16_t>(20000 + 2 * i), far_port = static_cast<uint16_t>(30000 + 2 * i);
    auto [call, media] = conference_bench_call(near_stack, i + 1, near_port, far_port);
    near_media.push_back(media);
    far_media.push_back(conference_bench_call(far_stack, i + 1, far_port, near_port).second);
    far_addresses.push_back("127.0.0.1:" + std::to_string(far_port));
    if (tovrek_local_conference_add(conference, call) != TOVREK_STATUS_OK) std::abort();
  }

  const auto audio = engine::bench::speech_like(kMemberFrame * 50, 8000);
  const auto local_audio = engine::bench::speech_like(kLocalFrame * 50, 16000);
  std::vector<int16_t> speaker(kLocalFrame);

  // The mixer alone: this end at 16000 Hz and the members at 8000 Hz, as in the conference.
  auto mixer = media::NwayMixer::create(members + 1);
  std::vector<media::SourceName> sources{*mixer->add_source(1, kLocalFrame)};
  for (uint32_t i = 0; i < members; ++i) sources.push_back(*mixer->add_source(0, kMemberFrame));
  std::vector<int16_t> mixed(kLocalFrame);

  std::vector<uint8_t> data(TOVREK_MEDIA_PACKET_BYTES);
  std::vector<char> destination(TOVREK_ADDRESS_BYTES);
  TovrekMediaPacket packet{};
  packet.size = sizeof packet;
  packet.data = data.data();
  packet.capacity = data.size();
  packet.destination = destination.data();
  packet.destination_capacity = destination.size();

  uint64_t now_ms = 0;
  size_t k = 0;
  Clock::duration tick_time{}, mixer_time{};
  for (auto _ : state) {
    const auto piece = std::span(audio).subspan(kMemberFrame * (k % 50), kMemberFrame);
    const auto mic = std::span(local_audio).subspan(kLocalFrame * (k % 50), kLocalFrame);
    ++k;
    now_ms += 20;
    for (uint32_t i = 0; i < members; ++i) {
      if (tovrek_media_capture(far_media[i], now_ms, piece.data(), piece.size(), &packet) == TOVREK_STATUS_OK &&
          packet.len != 0) {
        tovrek_media_receive(near_media[i], packet.data, packet.len, far_addresses[i].data(), far_addresses[i].size(),
                             now_ms, nullptr);
      }
    }
    const auto t0 = Clock::now();
    tovrek_local_conference_tick(conference, now_ms, mic.data(), mic.size(), speaker.data(), speaker.size(), nullptr);
    TovrekHandle from = TOVREK_HANDLE_NONE;
    while (tovrek_local_conference_poll_transmit(conference, &from, &packet) == TOVREK_STATUS_OK && packet.len != 0) {
    }
    const auto t1 = Clock::now();
    (void)mixer->push(sources[0], mic);
    for (uint32_t i = 0; i < members; ++i) (void)mixer->push(sources[i + 1], piece);
    media::nway_mix(*mixer);
    (void)mixer->pull(sources[0], mixed);
    for (uint32_t i = 0; i < members; ++i) (void)mixer->pull(sources[i + 1], std::span(mixed).first(kMemberFrame));
    const auto t2 = Clock::now();
    tick_time += t1 - t0;
    mixer_time += t2 - t1;
    benchmark::DoNotOptimize(speaker.data());
    benchmark::DoNotOptimize(mixed.data());
  }
  const double ticks = static_cast<double>(state.iterations());
  state.counters["tick_us"] = seconds(tick_time) * 1e6 / ticks;
  state.counters["mixer_us"] = seconds(mixer_time) * 1e6 / ticks;
  state.counters["ratio"] = seconds(tick_time) / std::max(seconds(mixer_time), 1e-12);

  for (TovrekHandle media : near_media) tovrek_media_release(media);
  for (TovrekHandle media : far_media) tovrek_media_release(media);
  tovrek_local_conference_destroy(conference);
  tovrek_stack_destroy(far_stack);
  tovrek_stack_destroy(near_stack);
}
BENCHMARK(BM_FfiConferenceTick)->Arg(3)->Arg(16)->Arg(64);

}  // namespace
