// A call between a device-mode stack and an application-mode stack in one
// process, the SIP and RTP carried between them by the test: the device end's
// audio runs through the simulated microphone and speaker, its packets leave
// through the transmit callback, and the poll attaches the call to the engine
// when its media starts and takes it off when it ends.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "tovrek-ffi/tests/support/audio_stack_fixture.hpp"
#include "tovrek-ffi/tests/support/media_fixture.hpp"

namespace tovrek::ffi::testing {
namespace {

// Runs a whole call between two stacks inside one thread of test code, with the device end's audio
// produced and consumed on the engine's pump thread. Each turn() polls both stacks, carries their
// datagrams across and moves media. The 600 Hz microphone tone arrives through the transmit
// records and is counted in app_heard, and the 1004 Hz tone goes through tovrek_media_capture to
// the speaker and is counted in speaker_heard. The media handles can only be fetched once both
// ends report their media started, and until then packets for them are dropped.
constexpr char kDeviceBind[] = "127.0.0.1:5070";
constexpr char kAppBind[] = "127.0.0.1:5080";
constexpr char kDeviceMedia[] = "127.0.0.1:40010";
constexpr char kAppMedia[] = "127.0.0.1:40020";
// The two tones differ so that each end can be shown to hear the other and not its own sound. Both
// lie below 4000 Hz, the most that PCMU's 8000 Hz sampling can carry.
constexpr double kDeviceToneHz = 600;  // what the simulated microphone hears
constexpr double kAppToneHz = 1004;    // what the application end captures

const std::array<uint8_t, 32> kAppEntropy{201, 202, 203, 204, 205, 206, 207, 208, 209, 210, 211, 212, 213, 214, 215, 216,
                                          217, 218, 219, 220, 221, 222, 223, 224, 225, 226, 227, 228, 229, 230, 231, 232};
const std::array<uint8_t, 32> kAppSeed{51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66,
                                       67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82};

// Points the config at the caller's string without copying it, so the string has to outlive the
// config's use; both callers pass constants. With T1 at 4 s, the first SIP retransmission over UDP
// is 4 s away, which keeps a slow run from filling up with repeats.
void set_bind(TovrekStackConfig& c, const char* bind) {
  c.bind_address = bind;
  c.bind_address_len = std::strlen(bind);
  c.timer_t1_ms = 4000;
  c.timer_t2_ms = 8000;
}

// Holds both ends of the call. The device stack, its events and the transmit records come from the
// base fixture, and the application end lives in the members here. Apart from device_media, these
// members are touched only by the test's own thread.
class AudioCall : public AudioStackTest {
 protected:
  // Cleans up after a test that stopped halfway. A test that ran to its end has already set both
  // media handles back to none, so nothing is released twice. The application stack goes first,
  // while app_events, which its event callback was given, still exists.
  void TearDown() override {
    if (app != TOVREK_HANDLE_NONE) tovrek_stack_destroy(app);
    for (TovrekHandle m : {device_media.load(), app_media}) {
      if (m != TOVREK_HANDLE_NONE) tovrek_media_release(m);
    }
    AudioStackTest::TearDown();
  }

  void make_pair() {
    add_default_pair();
    sim::set_io_mode(sim::IoMode::Threaded);
    // 48000 * 30 is 1,440,000 samples, which is 30 seconds of tone at the device's rate, queued
    // before the stack exists so that the microphone has sound from its first read.
    sim::feed(mic, media_sine(48000 * 30, kDeviceToneHz, 48000, 0));
    make_stack([](TovrekStackConfig& c) { set_bind(c, kDeviceBind); });
    // The application stack records into its own vector, so an event of the same kind from the
    // device end cannot be mistaken for one of its own.
    TovrekStackConfig config = stack_test_config(record_audio_host_event, &app_events);
    set_bind(config, kAppBind);
    config.entropy = kAppEntropy.data();
    config.media_seed = kAppSeed.data();
    ASSERT_EQ(tovrek_stack_create(&config, &app), TOVREK_STATUS_OK) << last_error_text();
  }

  // What one stack sends on its main transport, received by the other.
  void carry_signalling(TovrekHandle from, const char* from_bind, TovrekHandle to) {
    // Each poll hands out one datagram, and an empty one means the queue is drained. The sender's
    // bind address is passed as the source, so the receiver sees the address it would have seen on
    // a real socket.
    for (;;) {
      ::TovrekStatus status = 0;
      HandedOut out = hand_out(tovrek_stack_poll_transmit, from, status);
      ASSERT_EQ(status, TOVREK_STATUS_OK) << last_error_text();
      if (out.bytes.empty()) return;
      EXPECT_EQ(tovrek_stack_receive_datagram(to, TOVREK_TRANSPORT_MAIN, reinterpret_cast<const uint8_t*>(out.bytes.data()),
                                              out.bytes.size(), from_bind, std::strlen(from_bind), nullptr, 0, now_ms()),
                TOVREK_STATUS_OK)
          << last_error_text();
    }
  }
  // Packets that arrive before the receiving end's handle is known are dropped without a failure,
  // as happens to early RTP. Only the status is checked here; the outcome is not looked at.
  static void deliver(TovrekHandle media, const uint8_t* data, size_t len, const char* from, uint64_t now) {
    if (media == TOVREK_HANDLE_NONE) return;
    uint32_t outcome = 0;
    EXPECT_EQ(tovrek_media_receive(media, data, len, from, std::strlen(from), now, &outcome), TOVREK_STATUS_OK)
        << last_error_text();
  }
  // What a call's media hands out through its poll exports, received by the other end.
  void carry_media(TovrekHandle from, const char* from_address, TovrekHandle to) {
    if (from == TOVREK_HANDLE_NONE) return;
    // Both exports have the same signature, so one loop drains RTP first and then RTCP. An OK with
    // a length of 0 means that nothing is left.
    for (auto poll_out : {tovrek_media_poll_transmit, tovrek_media_poll_rtcp}) {
      for (;;) {
        MediaPacketBuffers b;
        ASSERT_EQ(poll_out(from, now_ms(), &b.packet), TOVREK_STATUS_OK) << last_error_text();
        if (b.packet.len == 0) break;
        deliver(to, b.data.data(), b.packet.len, from_address, now_ms());
      }
    }
  }

  // One turn of both hosts: polls, signalling both ways, the device end's
  // packets to the application end, and the application end's 20 ms frames.
  void turn() {
    poll();
    TovrekPollResult result{};
    result.size = sizeof result;
    EXPECT_EQ(tovrek_stack_poll(app, now_ms(), &result), TOVREK_STATUS_OK) << last_error_text();
    // The device end's messages go first, so an answer they provoke in the application stack can
    // travel back within the same turn.
    carry_signalling(stack, kDeviceBind, app);
    carry_signalling(app, kAppBind, stack);
    for (const AudioTransmitCopy& t : transmits.take()) {
      ++records;
      // A record with an unexpected size, call, protocol or destination is counted and still
      // delivered, so the test can go on and report the total once at its end.
      if (t.size != sizeof(TovrekAudioTransmit) || t.call != device_call || t.protocol != TOVREK_TRANSPORT_UDP ||
          t.destination != kAppMedia) {
        ++odd_records;
      }
      deliver(app_media, t.payload.data(), t.payload.size(), kDeviceMedia, now_ms());
    }
    carry_media(device_media, kDeviceMedia, app_media);
    carry_media(app_media, kAppMedia, device_media);
    // Catches up on every 20 ms step that has come due. With app_clock at 1000 and the time at
    // 1050, frames go out for 1000, 1020 and 1040, and the clock stops at 1060.
    for (; app_media != TOVREK_HANDLE_NONE && app_clock <= now_ms(); app_clock += 20) app_frame();
    listen_to_speaker();
    // Pauses for up to 2 ms for new records, so that the turns do not spin while the pump has
    // nothing to hand over.
    transmits.wait_some(std::chrono::milliseconds(2));
  }
  // Captures one frame and plays one: 160 samples at 8000 Hz are 20 ms. The capture time is
  // app_clock and not the current time, so frames made while catching up stay 20 ms apart.
  void app_frame() {
    MediaPacketBuffers b;
    std::vector<int16_t> frame = media_sine(160, kAppToneHz, 8000, app_phase);
    // Carrying the phase on joins the frames into one continuous tone. 1004 Hz makes 20.08 cycles
    // in a frame, so restarting at zero would put a jump at every border.
    app_phase += frame.size();
    ASSERT_EQ(tovrek_media_capture(app_media, app_clock, frame.data(), frame.size(), &b.packet), TOVREK_STATUS_OK)
        << last_error_text();
    if (b.packet.len > 0) deliver(device_media, b.data.data(), b.packet.len, kAppMedia, now_ms());
    std::vector<int16_t> played(160);
    size_t samples = 0;
    uint32_t kind = 0;
    ASSERT_EQ(tovrek_media_playback(app_media, played.data(), played.size(), &samples, &kind), TOVREK_STATUS_OK);
    // Only frames decoded from received packets count, so filler played in a gap cannot pass for
    // the far end's tone.
    if (kind == TOVREK_FRAME_KIND_DECODED && media_tone_share(played, kDeviceToneHz, 8000) > 0.5) ++app_heard;
  }
  // Cuts what the speaker played into windows of 960 samples, 20 ms at 48000 Hz, and keeps the
  // rest for the next turn. A backlog of 2500 samples gives two windows and leaves 580.
  void listen_to_speaker() {
    std::vector<int16_t> played = sim::take_played(speaker);
    speaker_backlog.insert(speaker_backlog.end(), played.begin(), played.end());
    while (speaker_backlog.size() >= 960) {
      std::vector<int16_t> window(speaker_backlog.begin(), speaker_backlog.begin() + 960);
      speaker_backlog.erase(speaker_backlog.begin(), speaker_backlog.begin() + 960);
      if (media_tone_share(window, kAppToneHz, 48000) > 0.5) ++speaker_heard;
    }
  }
  // Tests the condition before each turn, so one that already holds costs no turn. Every call gets
  // a fresh 30 second limit.
  bool turn_until(const std::function<bool()>& done) {
    auto deadline = tovrek::testing::Deadline::in(std::chrono::seconds(30));
    while (!done()) {
      if (deadline.passed()) return false;
      turn();
    }
    return true;
  }
  // Gives the call of the first event of that kind, or none, which lets callers also use it to ask
  // whether such an event has come.
  static TovrekHandle call_of(const std::vector<AudioHostEvent>& events, uint32_t kind) {
    for (const AudioHostEvent& e : events) {
      if (e.kind == kind) return e.call;
    }
    return TOVREK_HANDLE_NONE;
  }

  TovrekHandle app = TOVREK_HANDLE_NONE;
  std::vector<AudioHostEvent> app_events;
  TovrekHandle device_call = TOVREK_HANDLE_NONE;
  // Atomic because the test thread stores it while the transmit hook reads it on the pump thread.
  std::atomic<TovrekHandle> device_media{TOVREK_HANDLE_NONE};
  TovrekHandle app_media = TOVREK_HANDLE_NONE;
  uint64_t app_clock = 0;
  size_t app_phase = 0;
  size_t app_heard = 0;
  size_t speaker_heard = 0;
  size_t records = 0;
  size_t odd_records = 0;
  std::vector<int16_t> speaker_backlog;
};

TEST_F(AudioCall, AToneCrossesBothWaysThroughTheSimulatedDevices) {
  // Inside the transmit callback, on the pump thread: destroying the stack is
  // refused, the media exports run.
  std::atomic<int> hooked{0};
  // The 99 is a marker: had the hook never reached its poll, the later check for OK would fail.
  std::atomic<uint32_t> destroy_status{0}, poll_status{99};
  std::string destroy_text;
  transmits.hook = [&](const TovrekAudioTransmit&) {
    // The handle is tested before the counter is raised, so callbacks that come too early do not
    // use up the single run.
    if (device_media.load() == TOVREK_HANDLE_NONE || hooked.fetch_add(1) != 0) return;
    destroy_status = tovrek_stack_destroy(stack);
    destroy_text = last_error_text();
    MediaPacketBuffers b;
    poll_status = tovrek_media_poll_transmit(device_media.load(), now_ms(), &b.packet);
  };
  make_pair();

  TovrekAccountConfig account{};
  account.size = sizeof account;
  // The configs hold pointers and lengths only, so these strings are named locals that live
  // through the calls reading them.
  const std::string aor = "sip:alice@127.0.0.1", contact = std::string("sip:alice@") + kDeviceBind;
  account.aor = aor.data();
  account.aor_len = aor.size();
  account.contact = contact.data();
  account.contact_len = contact.size();
  account.registrar_address = kAppBind;
  account.registrar_address_len = std::strlen(kAppBind);
  TovrekHandle alice = TOVREK_HANDLE_NONE;
  ASSERT_EQ(tovrek_account_add(stack, &account, &alice), TOVREK_STATUS_OK) << last_error_text();

  TovrekCallConfig call{};
  call.size = sizeof call;
  const std::string target = std::string("sip:bob@") + kAppBind;
  call.target = target.data();
  call.target_len = target.size();
  call.destination = kAppBind;
  call.destination_len = std::strlen(kAppBind);
  call.media_address = kDeviceMedia;
  call.media_address_len = std::strlen(kDeviceMedia);
  call.codecs = "PCMU";
  call.codecs_len = 4;
  ASSERT_EQ(tovrek_call_place(stack, alice, &call, &device_call, now_ms()), TOVREK_STATUS_OK) << last_error_text();
  uint32_t value = 0;
  EXPECT_EQ(tovrek_audio_call_gain(stack, device_call, 1, &value), TOVREK_STATUS_WRONG_STATE)
      << "no meters before the media starts";

  TovrekHandle incoming = TOVREK_HANDLE_NONE;
  ASSERT_TRUE(turn_until([&] { return (incoming = call_of(app_events, TOVREK_EVENT_KIND_INCOMING_CALL)) != 0; }));
  ASSERT_EQ(tovrek_call_answer_media(app, incoming, kAppMedia, std::strlen(kAppMedia), now_ms()), TOVREK_STATUS_OK)
      << last_error_text();
  ASSERT_TRUE(turn_until([&] {
    return call_of(events, TOVREK_EVENT_KIND_MEDIA_STARTED) != 0 && call_of(app_events, TOVREK_EVENT_KIND_MEDIA_STARTED) != 0;
  }));
  TovrekHandle media = TOVREK_HANDLE_NONE;
  // Fetched into a plain local because the export writes through a pointer, which an atomic cannot
  // offer. Storing it in device_media afterwards also arms the hook.
  ASSERT_EQ(tovrek_call_media(stack, device_call, &media), TOVREK_STATUS_OK) << last_error_text();
  device_media = media;
  ASSERT_EQ(tovrek_call_media(app, incoming, &app_media), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_EQ(tovrek_media_set_app_rate(app_media, 8000), TOVREK_STATUS_OK) << last_error_text();
  // Starts the frame clock at the present. Left at 0, the catch-up loop in turn() would make a
  // frame for every 20 ms since the clock's zero.
  app_clock = now_ms();

  EXPECT_EQ(tovrek_media_set_app_rate(media, 8000), TOVREK_STATUS_WRONG_STATE);
  size_t frame_samples = 0;
  // Asks for the frame size first: with no room the export refuses but still writes the number of
  // samples needed, which sizes the buffer for the second call.
  EXPECT_EQ(tovrek_media_playback(media, nullptr, 0, &frame_samples, nullptr), TOVREK_STATUS_BUFFER_TOO_SMALL);
  std::vector<int16_t> frame(frame_samples);
  EXPECT_EQ(tovrek_media_playback(media, frame.data(), frame.size(), &frame_samples, nullptr), TOVREK_STATUS_OK)
      << last_error_text();

  ASSERT_TRUE(turn_until([&] { return app_heard >= 10 && speaker_heard >= 10; }))
      << "heard at the application end " << app_heard << ", on the speaker " << speaker_heard;
  EXPECT_GT(records, 0u);
  EXPECT_EQ(odd_records, 0u);
  EXPECT_EQ(destroy_status.load(), TOVREK_STATUS_BUSY);
  EXPECT_NE(destroy_text.find("this thread is the audio engine's, inside the audio transmit callback"), std::string::npos)
      << destroy_text;
  EXPECT_EQ(poll_status.load(), TOVREK_STATUS_OK);

  // The call's own meters while it runs: unity, unmuted, and its captured audio measured.
  EXPECT_EQ(tovrek_audio_call_gain(stack, device_call, 1, &value), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(value, 256u);
  EXPECT_EQ(tovrek_audio_call_muted(stack, device_call, 2, &value), TOVREK_STATUS_OK);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(tovrek_audio_call_level(stack, device_call, 1, &value), TOVREK_STATUS_OK);
  EXPECT_GT(value, 0u);

  // The application end hangs up; the media handles are let go first, as nothing is carried any more.
  for (TovrekHandle m : {device_media.exchange(TOVREK_HANDLE_NONE), std::exchange(app_media, TOVREK_HANDLE_NONE)}) {
    // The exchange has already set both members to none, so TearDown leaves them alone and turn()
    // drops packets still on their way.
    EXPECT_EQ(tovrek_media_release(m), TOVREK_STATUS_OK);
  }
  ASSERT_EQ(tovrek_call_hangup(app, incoming, now_ms()), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_TRUE(turn_until([&] { return call_of(events, TOVREK_EVENT_KIND_MEDIA_STATISTICS) != 0; }));
  for (const AudioHostEvent& e : events) {
    if (e.kind == TOVREK_EVENT_KIND_CALL_ENDED) {
      EXPECT_EQ(e.end_reason, TOVREK_CALL_END_REASON_REMOTE_HANGUP);
    }
  }
  EXPECT_EQ(tovrek_audio_call_gain(stack, device_call, 1, &value), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "the engine is not carrying call " + std::to_string(device_call) +
                                   ": a call's own gain, mute and meter exist from the moment its media starts until it "
                                   "ends");
}

}  // namespace
}  // namespace tovrek::ffi::testing
