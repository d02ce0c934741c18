// How a stack judges its callers' PASSporTs: the trust anchors, the
// freshness window, the certificate wait, the service provider code rule,
// and the wall clock every PASSporT is judged against.
#include <cstdint>
#include <vector>

#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/handle/stack_stir.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"
#include "tovrek-identity/chain/trust_anchor.hpp"

namespace tovrek::ffi {
namespace {

// Six eight-byte members and two four-byte ones make 56 bytes on a 64-bit target.
constexpr VersionedStruct kStirConfigShape{"tovrek_stir_config", 56, 56};
constexpr uint64_t kDefaultFreshnessSeconds = 60;
constexpr uint64_t kDefaultCertificateWaitMs = 4000;
// No config field changes this, so a longer freshness window does not make it larger.
constexpr uint64_t kReplayBound = 1024;

}  // namespace

Result<ua::StirTrust, ApiError> read_stir_trust(const TovrekStirConfig& c) {
  // Starts from a fresh value, so a field left 0 gets its default and not what an earlier call
  // set.
  ua::StirTrust trust;
  if (c.anchors_len != 0) {
    auto loaded = identity::load_trust_anchors(ByteSpan(c.anchors, c.anchors_len), trust.anchors);
    if (!loaded) {
      return make_unexpected(api_error(TovrekStatus::InvalidArgument, "anchors: {}", to_string(loaded.error())));
    }
  }
  // The toggle is unsigned, so this one test refuses everything but 0, 1 and 2.
  if (c.accept_service_provider_codes > 2) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                     "{} is {}, and a setting is 0 for the default, 1 for on or 2 for off",
                                     "accept_service_provider_codes", c.accept_service_provider_codes));
  }
  // 0 and 2 both come out false here, since this setting's default is off.
  trust.accept_service_provider_codes = c.accept_service_provider_codes == TOVREK_TOGGLE_ON;
  trust.certificate_wait =
      Duration::from_millis(c.certificate_wait_ms != 0 ? c.certificate_wait_ms : kDefaultCertificateWaitMs);
  // A window of zero seconds cannot be asked for: 0 becomes 60, while 1 stays 1.
  trust.freshness_seconds = c.freshness_seconds != 0 ? c.freshness_seconds : kDefaultFreshnessSeconds;
  trust.replay_bound = kReplayBound;
  return trust;
}

namespace {

Result<void, ApiError> set_stir(TovrekHandle stack, const TovrekStirConfig* config, uint64_t now_ms) {
  auto read = read_versioned(kStirConfigShape, config);
  if (!read) return make_unexpected(std::move(read.error()));
  const TovrekStirConfig& c = *read;
  // Checked before the stack is entered. The result serves only as a gate: read_stir_trust takes
  // the same pointer and length from the config again.
  auto anchors = read_limited_bytes_argument(c.anchors, c.anchors_len, "anchors", kMaxAnchorBytes);
  if (!anchors) return make_unexpected(std::move(anchors.error()));
  return enter_stack(api_stacks(), stack, StackCall{.now_ms = now_ms},
                     [&](ApiStack& s, const StackFrameContext& frame) -> Result<void, ApiError> {
                       // The refusals in this block all come before set_stir, so unreadable
                       // anchors or a missing wall clock leave the running settings as they were.
                       auto trust = read_stir_trust(c);
                       if (!trust) return make_unexpected(std::move(trust.error()));
                       stack::Stack& running = s.inner().stack;
                       if (c.unix_seconds == 0 && !running.wall_clock()) {
                         return make_unexpected(ApiError(TovrekStatus::WrongState,
                                                         "no wall clock yet, and a PASSporT is judged against the "
                                                         "time: set unix_seconds"));
                       }
                       std::optional<ua::WallClock> clock;
                       // Ties the host's seconds to this call's now, so the two must be read at
                       // the same moment; with unix_seconds 0 the clock stays empty and no new
                       // reading is handed over.
                       if (c.unix_seconds != 0) clock = ua::WallClock{*frame.now, c.unix_seconds};
                       // The last argument is true when the settings hold no
                       // media_clock_unix_seconds, the case where the stack has no wall clock
                       // until this call gives one.
                       running.set_stir(std::move(*trust), clock, s.inner().settings.media_clock_unix_seconds == 0);
                       return {};
                     });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_stack_stir(TovrekHandle stack, const TovrekStirConfig* config,
                                                     uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::set_stir(stack, config, now_ms); });
}
