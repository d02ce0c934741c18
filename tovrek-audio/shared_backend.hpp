#pragma once
// The platform backend behind its own mutex, shared by the engine and its helper threads.
// The mutex serializes platform calls: the device-opening thread takes it waiting, the
// probe threads and the engine's hot-plug look only try it.
#include <memory>
#include <mutex>

#include "tovrek-audio/audio_backend.hpp"

namespace tovrek::audio {

struct BackendHolder {
  explicit BackendHolder(std::unique_ptr<AudioBackend> b) : backend(std::move(b)) {}
  std::mutex mutex;
  std::unique_ptr<AudioBackend> backend;  // used only with `mutex` held
};

using SharedBackend = std::shared_ptr<BackendHolder>;

}  // namespace tovrek::audio
