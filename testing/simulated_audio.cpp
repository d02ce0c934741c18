/*
 * Stores the flag that selects the simulated audio backend; C callers pass any nonzero value for
 * on.
 */
#include "testing/simulated_audio.hpp"

#include "tovrek-audio/platform_backend.hpp"

namespace tovrek::testing {

void use_simulated_audio(bool on) { audio::test_seam::simulated_backend_selected.store(on); }

}  // namespace tovrek::testing

extern "C" void testing_use_simulated_audio(int on) { tovrek::testing::use_simulated_audio(on != 0); }
