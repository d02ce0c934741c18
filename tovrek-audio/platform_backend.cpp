#include "tovrek-audio/platform_backend.hpp"

#include "tovrek-audio/core_audio_backend.hpp"

namespace tovrek::audio {

namespace test_seam {
std::atomic<bool> simulated_backend_selected{false};
}  // namespace test_seam

std::unique_ptr<AudioBackend> platform_backend() {
  if (kPlatformHasAudioBackend || ::tovrek::audio::test_seam::simulated_backend_selected.load()) return CoreAudioBackend::create();
  return nullptr;
}

}  // namespace tovrek::audio
