// Steering an account's REGISTER binding: register, unregister, refresh,
// retarget, and the bearer token its requests answer challenges with. The
// agent owns the binding; these exports check, resolve and hand over.
#include <optional>
#include <string_view>

#include "tovrek-base/text.hpp"
#include "tovrek-core/auth/digest.hpp"
#include "tovrek-ffi/account/account_config.hpp"
#include "tovrek-ffi/account/account_frame.hpp"
#include "tovrek-ffi/nat/stack_nat.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ffi/signalling/signalling_io.hpp"
#include "tovrek-ua/registration/registration_commands.hpp"

namespace tovrek::ffi {
namespace {

using RegistrationOperation = Result<void, ua::Error> (ua::RegistrationCommands::*)(ua::AccountId, Instant);

// Shared by register, unregister and refresh, which differ only in the agent method they pass. An
// operation can use it as long as it takes just the account and the time; those needing more
// arguments have their own functions below.
Result<void, ApiError> run_registration_operation(TovrekHandle stack, TovrekHandle account, uint64_t now_ms,
                                                  RegistrationOperation operation) {
  return enter_account(stack, account, StackCall{.now_ms = now_ms},
                       [&](ApiStack& s, ua::AccountId id, const StackFrameContext& frame) -> Result<void, ApiError> {
                         // The parentheses are required, since a call binds tighter than the
                         // member pointer operator.
                         auto done = (s.inner().stack.registration_commands().*operation)(id, *frame.now);
                         if (!done) return make_unexpected(agent_error_to_status(done.error()));
                         return {};
                       });
}

// A length of 0 is no token; anything else must be an RFC 6750 b64token.
Result<std::optional<std::string_view>, ApiError> read_access_token(const char* token, size_t length) {
  // The length is judged before the pointer is looked at, so an absurd length is refused even with
  // a null token and no byte is read.
  if (length > kMaxArgumentBytes) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                     "token says it is {} bytes, which is longer than this ABI accepts", length));
  }
  // This comes before the null check, so a null pointer with length 0 is the ordinary way to say
  // no token.
  if (length == 0) return std::optional<std::string_view>();
  if (token == nullptr) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "token is null and says it is {} bytes long", length));
  }
  std::string_view text(token, length);
  // The whole text must qualify, so a token with a space or a line break is refused here and never
  // reaches a request header.
  if (!is_utf8(text) || !core::is_b64token(text)) {
    return make_unexpected(ApiError(TovrekStatus::InvalidArgument,
                                    "token is not an access token: RFC 6750 section 2.1 allows letters, digits, - . _ "
                                    "~ + / and trailing = padding"));
  }
  // The view still points at the host's bytes, so it is good only while the export call lasts.
  return std::optional<std::string_view>(text);
}

Result<void, ApiError> account_retarget(TovrekHandle stack, TovrekHandle account, const char* registrar_address,
                                        size_t registrar_address_len, uint64_t now_ms) {
  // The address is parsed before the stack is entered, so malformed text never reaches the
  // binding.
  auto address = read_address_argument(registrar_address, registrar_address_len, "registrar_address");
  if (!address) return make_unexpected(std::move(address.error()));
  return enter_account(stack, account, StackCall{.now_ms = now_ms},
                       [&](ApiStack& s, ua::AccountId id, const StackFrameContext& frame) -> Result<void, ApiError> {
                         // Whether the account can be retargeted in its present state is the
                         // agent's decision, and its refusal is mapped to a status like the
                         // others.
                         auto done = s.inner().stack.registration_commands().retarget(id, *address, *frame.now);
                         if (!done) return make_unexpected(agent_error_to_status(done.error()));
                         return {};
                       });
}

// Takes no time from the host, unlike its neighbours, and so enters the stack with an empty
// StackCall.
Result<void, ApiError> account_set_access_token(TovrekHandle stack, TovrekHandle account, const char* token,
                                                size_t token_len) {
  auto read = read_access_token(token, token_len);
  if (!read) return make_unexpected(std::move(read.error()));
  return enter_account(stack, account, StackCall{},
                       [&](ApiStack& s, ua::AccountId id, const StackFrameContext&) -> Result<void, ApiError> {
                         // An empty optional is passed on as it is, so the agent sees the
                         // difference between a token and none.
                         auto done = s.inner().stack.set_access_token(id, *read);
                         if (!done) return make_unexpected(agent_error_to_status(done.error()));
                         return {};
                       });
}

// Checks come in two stages. The remote address and the contact are judged from their text alone,
// before the stack is entered; the transport number can only be judged against what the stack
// holds, so it waits for the frame.
Result<void, ApiError> account_rebind(TovrekHandle stack, TovrekHandle account, uint32_t transport, const char* remote,
                                      size_t remote_len, const char* contact, size_t contact_len, uint64_t now_ms) {
  auto far_end = read_address_argument(remote, remote_len, "remote");
  if (!far_end) return make_unexpected(std::move(far_end.error()));
  auto contact_text = read_text_argument(contact, contact_len, "contact");
  if (!contact_text) return make_unexpected(std::move(contact_text.error()));
  // A contact that was not given passes the text reader as an empty optional, so its absence has
  // to be refused separately before the value is used below.
  if (!*contact_text) {
    return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "contact is required and was not given"));
  }
  // The same reader serves the account configuration, and the field name passed in makes its
  // refusal speak of the contact.
  auto uri = read_uri_setting(**contact_text, "contact");
  if (!uri) return make_unexpected(std::move(uri.error()));
  return enter_account(stack, account, StackCall{.now_ms = now_ms},
                       [&](ApiStack& s, ua::AccountId id, const StackFrameContext& frame) -> Result<void, ApiError> {
                         // An unknown transport number is refused before the account is touched,
                         // so a failed lookup leaves the old binding in place.
                         if (auto known = lookup_transport(s.inner(), transport); !known) {
                           return make_unexpected(std::move(known.error()));
                         }
                         // The URI is moved out of the enclosing function's local, so this body
                         // may run only once per call.
                         auto done = s.inner().stack.rebind_account(id, transport, *far_end, std::move(*uri), *frame.now);
                         if (!done) return make_unexpected(agent_error_to_status(done.error()));
                         return {};
                       });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_account_register(TovrekHandle stack, TovrekHandle account, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] {
    // The member pointer is all that sets this export apart from unregister and refresh; argument
    // handling and error mapping are common to the three.
    return tovrek::ffi::run_registration_operation(stack, account, now_ms,
                                                   &tovrek::ua::RegistrationCommands::register_account);
  });
}

extern "C" TOVREK_API TovrekStatus tovrek_account_unregister(TovrekHandle stack, TovrekHandle account,
                                                             uint64_t now_ms) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::run_registration_operation(stack, account, now_ms,
                                                   &tovrek::ua::RegistrationCommands::unregister);
  });
}

extern "C" TOVREK_API TovrekStatus tovrek_account_refresh_binding(TovrekHandle stack, TovrekHandle account,
                                                                  uint64_t now_ms) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::run_registration_operation(stack, account, now_ms,
                                                   &tovrek::ua::RegistrationCommands::refresh_binding);
  });
}

extern "C" TOVREK_API TovrekStatus tovrek_account_retarget(TovrekHandle stack, TovrekHandle account,
                                                           const char* registrar_address, size_t registrar_address_len,
                                                           uint64_t now_ms) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::account_retarget(stack, account, registrar_address, registrar_address_len, now_ms);
  });
}

extern "C" TOVREK_API TovrekStatus tovrek_account_set_access_token(TovrekHandle stack, TovrekHandle account,
                                                                   const char* token, size_t token_len) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::account_set_access_token(stack, account, token, token_len); });
}

extern "C" TOVREK_API TovrekStatus tovrek_account_rebind(TovrekHandle stack, TovrekHandle account, uint32_t transport,
                                                         const char* remote, size_t remote_len, const char* contact,
                                                         size_t contact_len, uint64_t now_ms) {
  // The lambda captures by reference, which suits arguments that live on this function's own stack
  // and are used before it returns.
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::account_rebind(stack, account, transport, remote, remote_len, contact, contact_len, now_ms);
  });
}
