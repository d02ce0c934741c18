#pragma once
// Device-mode stacks in test programs: on a platform without a real audio
// backend, the audio engine runs over the simulated audio system that the
// tests edit (tovrek-audio/platform/simulator.hpp). Never linked into the library.

namespace tovrek::testing {

// From now on (true) or no longer (false), device mode gets the simulated backend.
void use_simulated_audio(bool on);

// Selects it for as long as it lives.
struct SimulatedAudio {
  SimulatedAudio() { use_simulated_audio(true); }
  ~SimulatedAudio() { use_simulated_audio(false); }
  SimulatedAudio(const SimulatedAudio&) = delete;
  SimulatedAudio& operator=(const SimulatedAudio&) = delete;
};

}  // namespace tovrek::testing

// The same for a test program in C.
extern "C" void testing_use_simulated_audio(int on);
