#pragma once
// The audio backend of the platform this build runs on, for a device-mode stack.
// Only macOS has a real one; elsewhere the platform directory is the simulated
// audio system, which an installed library never plays through: only a test
// program selects it (testing/simulated_audio.hpp).
#include <atomic>
#include <memory>

#include "tovrek-audio/audio_backend.hpp"

namespace tovrek::audio {

// Whether this build plays and captures through a real audio system.
inline constexpr bool kPlatformHasAudioBackend =
#if defined(__APPLE__)
    true;
#else
    false;
#endif

// The backend over the platform's audio system, or none when this build has
// none for its platform.
std::unique_ptr<AudioBackend> platform_backend();

namespace test_seam {
// Set by test programs only: the simulated audio system stands in for the
// platform's missing one.
extern std::atomic<bool> simulated_backend_selected;
}  // namespace test_seam

}  // namespace tovrek::audio
