// The exports a host calls before it creates a stack: the ABI version and its
// check, the struct sizes of the ABI description, what this build contains,
// its codecs, and the static names of codecs and event kinds.
#include <array>
#include <cstring>
#include <string_view>

#include "tovrek-audio/platform_backend.hpp"
#include "tovrek-ffi/abi/description.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"

namespace tovrek::ffi {
namespace {

// What this build claims. A feature is claimed once its exports work: of the
// stack's families the signalling I/O over UDP, TCP, TLS and WebSocket (WS
// and WSS), the diagnostics (state text, logs, counters), calls, messages,
// presence, subscriptions, call media with SRTP keyed by SDES or DTLS, ICE,
// the frame processor, transfers, keypad digits, caller identity (STIR),
// recording to a recording server and to a file, real-time text,
// call-progress detection and local conferences are. Device mode is claimed
// only where the platform has an audio backend.
constexpr uint32_t kTransportsBuilt = TOVREK_TRANSPORT_BIT_UDP | TOVREK_TRANSPORT_BIT_TCP | TOVREK_TRANSPORT_BIT_TLS |
                                      TOVREK_TRANSPORT_BIT_WS | TOVREK_TRANSPORT_BIT_WSS;
// The audio term is settled at compile time, and its 0u arm leaves the mask as it is.
// capabilities_out reports this value unchanged, so a bit added here is a promise hosts see at
// once.
constexpr uint32_t kFeaturesBuilt = TOVREK_FEATURE_STACK | TOVREK_FEATURE_REGISTRATION | TOVREK_FEATURE_CALLS |
                                    TOVREK_FEATURE_STUN | TOVREK_FEATURE_TURN | TOVREK_FEATURE_NETWORK_TEST |
                                    TOVREK_FEATURE_DIAGNOSTICS | TOVREK_FEATURE_SUBSCRIPTIONS | TOVREK_FEATURE_PRESENCE |
                                    TOVREK_FEATURE_MESSAGES | TOVREK_FEATURE_MEDIA | TOVREK_FEATURE_SRTP |
                                    TOVREK_FEATURE_FRAME_PROCESSOR | TOVREK_FEATURE_DTLS_SRTP | TOVREK_FEATURE_ICE |
                                    TOVREK_FEATURE_TRANSFER | TOVREK_FEATURE_DTMF | TOVREK_FEATURE_STIR |
                                    TOVREK_FEATURE_RECORDING_SERVER |
                                    TOVREK_FEATURE_RECORDING | TOVREK_FEATURE_TEXT | TOVREK_FEATURE_PROGRESS |
                                    TOVREK_FEATURE_LOCAL_CONFERENCE | TOVREK_FEATURE_WEBSOCKET |
                                    (audio::kPlatformHasAudioBackend ? TOVREK_FEATURE_AUDIO_DEVICE : 0u);

// One supported codec as tovrek_codec_at reports it. The two rates are separate because they can
// differ: the G722 row has a clock rate of 8000 and a sample rate of 16000. The payload type is
// optional because 0 is a real one (PCMU), so 0 cannot stand for none.
struct CodecRow {
  uint32_t codec;
  uint32_t clock_rate;
  uint32_t sample_rate;
  std::optional<uint32_t> static_payload_type;
};

// In the order tovrek_codec_at reports them.
constexpr std::array<CodecRow, 7> kCodecs{{
    {TOVREK_CODEC_OPUS, 48000, 48000, std::nullopt},
    {TOVREK_CODEC_G722, 8000, 16000, 9},
    {TOVREK_CODEC_PCMU, 8000, 8000, 0},
    {TOVREK_CODEC_PCMA, 8000, 8000, 8},
    {TOVREK_CODEC_G729, 8000, 8000, 18},
    {TOVREK_CODEC_L16_16000, 16000, 16000, std::nullopt},
    {TOVREK_CODEC_L16_8000, 8000, 8000, std::nullopt},
}};

// Indexed by the codec number, not by the position in kCodecs: "opus" is at 4 here and in the
// first row there. A new codec needs an entry at its own number, and the array size must grow with
// it, or the initializer no longer fits.
constexpr std::array<const char*, 8> kCodecNames{
    nullptr, "PCMU", "PCMA", "G722", "opus", "G729", "L16/8000", "L16/16000",
};

// Indexed by event kind; 0, 16 and 44 have no name.
constexpr std::array<const char*, 61> kEventKindNames{
    nullptr,
    "started",
    "registration changed",
    "incoming call",
    "call progress",
    "call forked",
    "call confirmed",
    "session changed",
    "session offered",
    "session change failed",
    "transfer requested",
    "transfer progress",
    "transfer done",
    "call replaced",
    "call ended",
    "subscription changed",
    nullptr,
    "media statistics",
    "transport wanted",
    "media stalled",
    "announced call missing",
    "media started",
    "media changed",
    "media resumed",
    "media failed",
    "recording stopped",
    "digit received",
    "dtmf sent",
    "recovery",
    "resolve needed",
    "notified",
    "call announced",
    "media secured",
    "media path chosen",
    "message received",
    "message sent",
    "messages waiting",
    "quality report sent",
    "media unjoined",
    "nat mapping",
    "nat relay",
    "referral",
    "turn stream",
    "audio devices changed",
    nullptr,
    "call address wanted",
    "stun server",
    "caller verification",
    "in-band digit",
    "progress detected",
    "conference changed",
    "text received",
    "presence changed",
    "transport failed",
    "local conference changed",
    "lookup wanted",
    "located",
    "locate failed",
    "challenge declined",
    "token required",
    "network test",
};

// T is deduced from both the caller's pointer and the filled struct, so a mismatch between those
// two does not compile. Nothing ties the shape to T, so each caller must pass the shape that
// belongs to its struct.
template <class T>
Result<void, ApiError> write_versioned(const VersionedStruct& shape, T* caller, T filled) {
  return write_back_versioned(shape, caller, filled);
}

// Only builds the refusal; the caller still has to wrap it in make_unexpected and return it.
ApiError null_out(std::string_view name) { return api_error(TovrekStatus::InvalidArgument, "{} is null", name); }

// The major version must match exactly, and the caller's minor may not be newer than the
// library's. A library at 2.5, for example, would accept callers built against 2.0 to 2.5 and
// refuse 2.6, 1.5 and 3.0. The patch level plays no part.
Result<void, ApiError> check_abi(uint32_t major, uint32_t minor) {
  if (major == TOVREK_ABI_MAJOR && minor <= TOVREK_ABI_MINOR) return {};
  return make_unexpected(api_error(TovrekStatus::UnsupportedVersion,
                                   "this library provides ABI {}.{} and the caller was built against {}.{}",
                                   TOVREK_ABI_MAJOR, TOVREK_ABI_MINOR, major, minor));
}

// The struct is filled locally from zeroed memory and handed over in one step, so a field not
// assigned here goes out as zero and not as stray stack content.
Result<void, ApiError> abi_version_out(TovrekAbiVersion* out_version) {
  TovrekAbiVersion filled{};
  filled.major = TOVREK_ABI_MAJOR;
  filled.minor = TOVREK_ABI_MINOR;
  filled.patch = TOVREK_ABI_PATCH;
  return write_versioned(versioned::kAbiVersion, out_version, filled);
}

Result<void, ApiError> versioned_count_out(size_t* out_count) {
  // Tested before the write below, since a null pointer must come back as a status and not as a
  // crash in the host.
  if (out_count == nullptr) return make_unexpected(null_out("out_count"));
  *out_count = abi_versioned_count();
  return {};
}

// Checks run in the order output pointer, name, lookup, and the size is stored only after all of
// them pass. A refused call therefore leaves the host's out_size as it was.
Result<void, ApiError> struct_size_out(const char* name, size_t name_len, size_t* out_size) {
  if (out_size == nullptr) return make_unexpected(null_out("out_size"));
  auto text = read_text_argument(name, name_len, "name");
  if (!text) return make_unexpected(std::move(text.error()));
  // A length of 0 comes back as a successful but absent text, so success alone does not prove
  // there is a name. This test must stay ahead of the double dereference below, which goes through
  // the Result and then through the optional.
  if (!*text || (*text)->empty()) return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "name is empty"));
  auto size = abi_struct_size(**text);
  // The refusal quotes the name, so a misspelt struct name can be read back from the thread's last
  // error.
  if (!size) return make_unexpected(api_error(TovrekStatus::InvalidArgument, "this ABI has no struct called {}", **text));
  *out_size = *size;
  return {};
}

Result<void, ApiError> capabilities_out(TovrekCapabilities* out_capabilities) {
  TovrekCapabilities filled{};
  // Taken from the same table as tovrek_codec_count, so the two exports cannot disagree about the
  // number of codecs.
  filled.codec_count = kCodecs.size();
  filled.transports = kTransportsBuilt;
  filled.features = kFeaturesBuilt;
  return write_versioned(versioned::kCapabilities, out_capabilities, filled);
}

Result<void, ApiError> codec_count_out(size_t* out_count) {
  if (out_count == nullptr) return make_unexpected(null_out("out_count"));
  *out_count = kCodecs.size();
  return {};
}

Result<void, ApiError> codec_at_out(size_t index, TovrekCodecInfo* out_info) {
  // The index is unsigned, so one upper bound is enough: with seven rows, 0 to 6 pass and 7 is
  // refused. This must come before the row is read, because operator[] does no check of its own.
  if (index >= kCodecs.size()) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "there is no codec {}; this build has {}", index, kCodecs.size()));
  }
  const CodecRow& row = kCodecs[index];
  TovrekCodecInfo filled{};
  filled.codec = row.codec;
  filled.clock_rate = row.clock_rate;
  filled.sample_rate = row.sample_rate;
  // A payload type of 0 is ambiguous on its own, which is why the flag goes with it: PCMU reports
  // 0 with the flag at 1, opus reports 0 with the flag at 0. Hosts must read the flag first.
  filled.static_payload_type = row.static_payload_type.value_or(0);
  filled.has_static_payload_type = row.static_payload_type ? 1 : 0;
  return write_versioned(versioned::kCodecInfo, out_info, filled);
}

// The static names; null for a number without one.
const char* codec_name(uint32_t codec) { return codec < kCodecNames.size() ? kCodecNames[codec] : nullptr; }

// The bound check comes first, so numbers past the table give null just like the unnamed ones: 60
// gives "network test", while 61 and 16 both give null.
const char* event_kind_name(uint32_t kind) { return kind < kEventKindNames.size() ? kEventKindNames[kind] : nullptr; }

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_abi_check(uint32_t major, uint32_t minor) {
  // The body captures by reference, which holds because run_export calls it before returning.
  // Success clears this thread's last error, and a refusal stores its message there.
  return tovrek::ffi::run_export([&] { return tovrek::ffi::check_abi(major, minor); });
}

extern "C" TOVREK_API TovrekStatus tovrek_abi_version(TovrekAbiVersion* out_version) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::abi_version_out(out_version); });
}

extern "C" TOVREK_API TovrekStatus tovrek_abi_versioned_count(size_t* out_count) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::versioned_count_out(out_count); });
}

// The name is a pointer and a length, so it needs no terminating zero.
extern "C" TOVREK_API TovrekStatus tovrek_abi_struct_size(const char* name, size_t name_len, size_t* out_size) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::struct_size_out(name, name_len, out_size); });
}

extern "C" TOVREK_API TovrekStatus tovrek_capabilities(TovrekCapabilities* out_capabilities) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::capabilities_out(out_capabilities); });
}

extern "C" TOVREK_API TovrekStatus tovrek_codec_count(size_t* out_count) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::codec_count_out(out_count); });
}

// Hosts list the codecs by calling this with 0 up to the tovrek_codec_count value minus one.
extern "C" TOVREK_API TovrekStatus tovrek_codec_at(size_t index, TovrekCodecInfo* out_info) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::codec_at_out(index, out_info); });
}

// Runs outside run_export, so it leaves the thread's last error alone and signals an unknown
// number by null only. The text is a string literal: it lives as long as the library is loaded and
// must not be freed.
extern "C" TOVREK_API const char* tovrek_codec_name(uint32_t codec) { return tovrek::ffi::codec_name(codec); }

extern "C" TOVREK_API const char* tovrek_event_kind_name(uint32_t kind) { return tovrek::ffi::event_kind_name(kind); }
