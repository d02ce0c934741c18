#pragma once
// The device-opening thread "tovrek-audio-open": it waits (within one probe wait) for the
// closing threads still running, for the pump to confirm it has let go of the old devices,
// then takes the backend's mutex, however long that takes, opens what it was asked for,
// reads the device list and answers once. It never touches the engine; when the engine has
// stopped listening its answer is dropped here, which closes every device in it. Its close
// token is finished last, so a finished token means it holds no device any more.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tovrek-audio/audio_role.hpp"
#include "tovrek-audio/channel.hpp"
#include "tovrek-audio/close_token.hpp"
#include "tovrek-audio/device_answer.hpp"
#include "tovrek-audio/shared_backend.hpp"

namespace tovrek::audio {

// The pump's answer to Sync.
using SyncChannel = OneShot<std::monostate>;
inline constexpr Duration kSyncWait = Duration::from_secs(1);

// One role to open; an absent key asks for the system default of its direction.
struct OpenTarget {
  AudioRole role = AudioRole::Microphone;
  std::optional<std::string> key;
};

struct OpenedRole {
  AudioRole role = AudioRole::Microphone;
  DeviceAnswer result;
};

// The thread's one message: the opened roles in open order, and the device list read
// after opening (absent when it could not be read).
struct OpenAnswer {
  std::vector<OpenedRole> results;
  std::optional<std::vector<PlatformDevice>> devices;
};

using OpenAnswerChannel = OneShot<OpenAnswer>;

struct OpenThreadInput {
  explicit OpenThreadInput(OpenAnswerChannel::Sender sender) : answer(std::move(sender)) {}
  OpenAnswerChannel::Sender answer;
  std::optional<SyncChannel::Receiver> sync;
  std::vector<SharedCloseToken> closing;
  std::vector<OpenTarget> targets;
  Duration probe_wait;
  SharedBackend backend;
  SharedCloseToken token;
  uint64_t slice_frames = 0;
  uint32_t rate = 0;
  bool paired = false;
  bool system_echo_cancellation = true;
};

void audio_engine_open_thread_body(OpenThreadInput input);

}  // namespace tovrek::audio
