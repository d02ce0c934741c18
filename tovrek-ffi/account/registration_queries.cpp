// Questions about an account that change nothing: its registration state,
// its time to ready, the registrar's word on push, and its TLS pin's verdict
// on a certificate. Outputs are written once the stack mutex is released.
#include <array>
#include <limits>
#include <optional>

#include "tovrek-core/endpoint/pins.hpp"
#include "tovrek-ffi/account/account_frame.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"
#include "tovrek-ua/registration/registration_commands.hpp"

namespace tovrek::ffi {
namespace {

// Both shapes are used twice in their export: once before the stack is entered, to refuse an
// unusable struct early, and again by the write-back that ends the call. The two uses must name
// the same shape.
constexpr VersionedStruct kPushEchoShape{"tovrek_push_echo", 24, 24};
constexpr VersionedStruct kPinnedCertificateShape{"tovrek_pinned_certificate", 40, 40};

// The push lookup's failure is answered with this one refusal whatever lay behind it, which is why
// the sentence names both cases instead of choosing.
ApiError no_push_answer() {
  return ApiError(TovrekStatus::NotSupported,
                  "this account has no answer about push: either it never asked for any, or no binding it could have "
                  "been said about is standing");
}

// The order of the checks picks the message. An excessive length is named first, even with a null
// pointer; a null pointer with a length comes next; what is left with length 0 is a missing
// certificate.
Result<ByteSpan, ApiError> read_certificate_argument(const uint8_t* certificate, size_t length) {
  if (length > kMaxArgumentBytes) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                     "certificate says it is {} bytes, which is longer than this ABI accepts", length));
  }
  if (certificate == nullptr && length != 0) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "certificate is null and says it is {} bytes long", length));
  }
  // Reached with length 0 whether or not the pointer is null, so both count as not given. Past
  // this line the pointer is not null and the length lies between 1 and kMaxArgumentBytes.
  if (length == 0) return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "certificate is required and was not given"));
  return ByteSpan(certificate, length);
}

// The null check comes before the handles are looked at, so a null out_state is reported even when
// the stack handle is bad too. On a refusal *out_state keeps what it held.
Result<void, ApiError> account_registration_state(TovrekHandle stack, TovrekHandle account, uint32_t* out_state) {
  if (out_state == nullptr) return make_unexpected(null_account_output("out_state"));
  auto state =
      enter_account(stack, account, StackCall{},
                    [&](ApiStack& s, ua::AccountId id, const StackFrameContext&) -> Result<uint32_t, ApiError> {
                      // The state becomes its ABI number inside the frame, so only a plain integer
                      // is carried out of it.
                      return registration_state_number(s.inner().stack.registration_commands().registration_state(id));
                    });
  if (!state) return make_unexpected(std::move(state.error()));
  *out_state = *state;
  return {};
}

// Both outputs are required, since the number means nothing without the flag. 1500 ms to go is
// written as 1 and 1500, no known time as 0 and 0. A time of zero gives 1 and 0, so a host has to
// read the flag before the number.
Result<void, ApiError> account_time_to_ready(TovrekHandle stack, TovrekHandle account, uint32_t* out_has_value,
                                             uint64_t* out_ms) {
  if (out_has_value == nullptr || out_ms == nullptr) {
    return make_unexpected(null_account_output("out_has_value or out_ms"));
  }
  auto ready = enter_account(
      stack, account, StackCall{},
      [&](ApiStack& s, ua::AccountId id, const StackFrameContext&) -> Result<std::optional<Duration>, ApiError> {
        // The answer has two layers: the Result fails when the account could not be entered, while
        // an empty optional inside a good Result says that there is no time to give.
        return s.inner().stack.registration_commands().time_to_ready(id);
      });
  // This tests the outer Result. The two lines that follow test *ready, the optional inside it;
  // mixing the two up would report a time that is not there.
  if (!ready) return make_unexpected(std::move(ready.error()));
  *out_has_value = *ready ? 1 : 0;
  *out_ms = *ready ? (*ready)->as_millis() : 0;
  return {};
}

// The struct is checked before the stack is entered, and only the failure of that check is used
// here. The echo is carried out of the frame by value and turned into ABI fields afterwards.
Result<void, ApiError> account_push_echo(TovrekHandle stack, TovrekHandle account, TovrekPushEcho* out_echo) {
  auto size = kPushEchoShape.checked_size(out_echo);
  if (!size) return make_unexpected(std::move(size.error()));
  auto echo =
      enter_account(stack, account, StackCall{},
                    [&](ApiStack& s, ua::AccountId id, const StackFrameContext&) -> Result<ua::PushEcho, ApiError> {
                      auto found = s.inner().stack.registration_commands().push_echo(id);
                      // This refusal comes from inside the frame, unlike the certificate mismatch
                      // further down, which is decided after the frame has ended.
                      if (!found) return make_unexpected(no_push_answer());
                      return *found;
                    });
  if (!echo) return make_unexpected(std::move(echo.error()));
  TovrekPushEcho filled{};
  filled.accepted = echo->accepted ? 1 : 0;
  // The flag keeps a lead of zero apart from no lead: 30 seconds become 1 and 30000, a zero lead 1
  // and 0, an absent one 0 and 0.
  filled.has_refresh_lead = echo->refresh_lead ? 1 : 0;
  filled.refresh_lead_ms = echo->refresh_lead ? echo->refresh_lead->as_millis() : 0;
  return write_back_versioned(kPushEchoShape, out_echo, filled);
}

// The struct and the certificate are checked before the pin is fetched, so a missing certificate
// is refused even for an account that pins nothing. The time to judge validity against is the
// host's unix_seconds; no clock is read here.
Result<void, ApiError> account_check_certificate(TovrekHandle stack, TovrekHandle account, const uint8_t* certificate,
                                                 size_t certificate_len, uint64_t unix_seconds,
                                                 TovrekPinnedCertificate* out_pinned) {
  auto shape = read_versioned(kPinnedCertificateShape, out_pinned);
  if (!shape) return make_unexpected(std::move(shape.error()));
  auto der = read_certificate_argument(certificate, certificate_len);
  if (!der) return make_unexpected(std::move(der.error()));
  auto pin = enter_account(
      stack, account, StackCall{},
      [&](ApiStack& s, ua::AccountId id, const StackFrameContext&) -> Result<std::optional<core::CertificatePin>, ApiError> {
        return s.inner().stack.tls_pin(id);
      });
  if (!pin) return make_unexpected(std::move(pin.error()));
  // The hash and the DER reading run with no lock held; a mismatch is the
  // host's TLS verdict, not a refusal of the stack's, so it is not recorded.
  TovrekPinnedCertificate filled{};
  // Without a pin the block is skipped and the call succeeds with a zeroed struct. Success alone
  // therefore says nothing about the certificate: the host must see pinned at 1 before it reads
  // the other fields as an answer.
  if (*pin) {
    auto check = core::check_pinned_certificate(**pin, *der, unix_seconds);
    // A failed check returns ahead of the write-back, so the host learns of it through the status
    // and gets no filled struct.
    if (!check) {
      return make_unexpected(
          ApiError(TovrekStatus::CertificateRefused, "the server's certificate is not the one this account pins"));
    }
    filled.pinned = 1;
    // An absent date is written as 0, and a date that really was 0 would look the same.
    filled.not_before = check->not_before.value_or(0);
    filled.not_after = check->not_after.value_or(0);
    // Being outside its dates does not fail the call. A certificate that passes the pin check but
    // has expired still returns success with expired at 1, and the host decides what to do about
    // it.
    filled.expired = check->expired ? 1 : 0;
    filled.not_yet_valid = check->not_yet_valid ? 1 : 0;
  }
  return write_back_versioned(kPinnedCertificateShape, out_pinned, filled);
}

}  // namespace
}  // namespace tovrek::ffi

// The exports only forward their arguments: the function in the namespace above returns a Result,
// and run_export makes the TovrekStatus out of it.
extern "C" TOVREK_API TovrekStatus tovrek_account_registration_state(TovrekHandle stack, TovrekHandle account,
                                                                     uint32_t* out_state) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::account_registration_state(stack, account, out_state); });
}

extern "C" TOVREK_API TovrekStatus tovrek_account_time_to_ready(TovrekHandle stack, TovrekHandle account,
                                                                uint32_t* out_has_value, uint64_t* out_ms) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::account_time_to_ready(stack, account, out_has_value, out_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_account_push_echo(TovrekHandle stack, TovrekHandle account,
                                                            TovrekPushEcho* out_echo) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::account_push_echo(stack, account, out_echo); });
}

extern "C" TOVREK_API TovrekStatus tovrek_account_check_certificate(TovrekHandle stack, TovrekHandle account,
                                                                    const uint8_t* certificate, size_t certificate_len,
                                                                    uint64_t unix_seconds,
                                                                    TovrekPinnedCertificate* out_pinned) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::account_check_certificate(stack, account, certificate, certificate_len, unix_seconds,
                                                  out_pinned);
  });
}
