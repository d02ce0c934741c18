// Creating a stack from its config and taking it out of the registry.
#include <memory>

#include <fmt/format.h>

#include "tovrek-core/endpoint/transport_input.hpp"
#include "tovrek-ffi/audio/stack_audio.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/nat/stack_nat.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/frame_list.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/keepalive/keepalive_commands.hpp"
#include "tovrek-ua/transfer/transfer_commands.hpp"

namespace tovrek::ffi {
namespace {

Result<TovrekHandle, ApiError> create_stack(const TovrekStackConfig* config) {
  auto read = read_stack_config(config);
  if (!read) return make_unexpected(std::move(read.error()));
  StackSettings settings = std::move(*read);
  Instant base = monotonic_now();
  auto clock_cell = std::make_shared<ClockCell>(base);
  // Device mode: the engine is built now, with the host's transmit callback
  // and the stack clock; a later refusal drops it unstarted.
  std::shared_ptr<StackAudio> audio;
  if (settings.audio_device) audio = build_stack_audio(*settings.audio_device, settings.system_echo_cancellation, clock_cell);

  auto log = engine::LogState::create(settings.pseudonym_key);
  log->set_diagnostic_trace(settings.diagnostic_trace);
  auto agent = ua::Agent::create(settings.endpoint, settings.entropy.span());
  if (!agent) return make_unexpected(ApiError(TovrekStatus::InvalidArgument, to_string(agent.error())));
  agent->transfer_commands().set_referrals(settings.referrals);
  // The reader checked the interval already; the agent has the last word on it.
  if (auto kept = agent->keepalive_commands().set_registrar_keepalive(settings.registrar_keepalive, base); !kept) {
    return make_unexpected(
        ApiError(TovrekStatus::InvalidArgument, fmt::format("registrar_keepalive_ms: {}", to_string(kept.error()))));
  }

  core::transport_input::Bound bound{settings.bind_address, std::nullopt, TOVREK_TRANSPORT_MAIN, settings.transport};
  if (!agent->receive(core::TransportInput(bound), base)) {
    return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "the transport could not be bound"));
  }
  auto tag = allocate_stack_tag();
  if (!tag) return make_unexpected(std::move(tag.error()));
  uint8_t tag_index = (*tag)->index();
  auto stack = std::make_shared<ApiStack>(base, std::make_shared<StackFrameLog>(std::move(log)), std::move(settings),
                                          std::move(*agent), std::move(*tag), std::move(clock_cell), std::move(audio));
  StackInner& inner = stack->inner();
  if (inner.settings.nat) enable_stack_nat(inner, *inner.settings.nat, base);
  return api_stacks().insert(std::move(stack), tag_index, "no room for another stack");
}

ApiError destroy_inside_audio_callback() {
  return ApiError(TovrekStatus::Busy,
                  "this thread is the audio engine's, inside the audio transmit callback, and destroying a stack from "
                  "there would wait for this very thread to finish: destroy it from another thread");
}

Result<void, ApiError> stack_create(const TovrekStackConfig* config, TovrekHandle* out_stack) {
  if (out_stack == nullptr) return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "out_stack is null"));
  auto handle = create_stack(config);
  if (!handle) return make_unexpected(std::move(handle.error()));
  *out_stack = *handle;
  return {};
}

Result<void, ApiError> stack_destroy(TovrekHandle stack) {
  if (frame_active_on_thread(stack)) return make_unexpected(inside_stack_frame());
  if (AudioCallbackFlag::is_set()) return make_unexpected(destroy_inside_audio_callback());
  auto removed = api_stacks().remove(stack);
  if (!removed) return make_unexpected(std::move(removed.error()));
  // The host may free the transmit callback's user data once this returns, while a pump the
  // engine stopped waiting for may still run: its later packets go nowhere. A callback running
  // now on the pump's thread is waited for; its exports no longer find this stack.
  if (auto audio = (*removed)->audio_engine()) audio->transmit->end();
  // The stack ends here unless an export on another thread still holds it.
  removed->reset();
  return {};
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_stack_create(const TovrekStackConfig* config, TovrekHandle* out_stack) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::stack_create(config, out_stack); });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_destroy(TovrekHandle stack) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::stack_destroy(stack); });
}
