#pragma once
// Real-time scheduling for the pump: a 20 ms period with 6 ms of computation inside a 16 ms
// constraint, converted to the platform's absolute time units.
namespace tovrek::audio {

// Applies the policy to the calling thread; false when the platform refused.
bool coreaudio_set_time_constraint();

}  // namespace tovrek::audio
