// Recording a call to a session recording server: the recording session
// started and stopped from the recorded call's handle; and a call's
// diagnostic record as JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-core/uri_error.hpp"
#include "tovrek-ffi/call/call_frame.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ffi/runtime/text_out.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"
#include "tovrek-ffi/signalling/signalling_io.hpp"
#include "tovrek/engine/recording_server.hpp"

namespace tovrek::ffi {
namespace {

constexpr VersionedStruct kRecordConfigShape{"tovrek_record_config", 80, 80};

// Everything of a TovrekRecordConfig that needs no stack; the transport is
// looked up once the stack is held.
struct RecordArguments {
  core::Uri server;
  // Empty means that the session goes where the recorded call's account sends.
  std::optional<SocketAddress> destination;
  // Kept as the number the caller gave and meaningful only beside a destination; record_call_to
  // checks it against the stack.
  uint32_t transport = 0;
  SocketAddress this_end;
  SocketAddress far_end;
};

// Reads the fields in order and stops at the first bad one, so one mistake is reported at a time.
Result<RecordArguments, ApiError> read_record_config(const TovrekRecordConfig* config) {
  auto read = read_versioned(kRecordConfigShape, config);
  if (!read) return make_unexpected(std::move(read.error()));
  const TovrekRecordConfig& c = *read;
  auto server_text = read_required_text(c.server, c.server_len, "server");
  if (!server_text) return make_unexpected(std::move(server_text.error()));
  auto server = core::Uri::parse(*server_text);
  if (!server) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument, "server is {}, which is not a URI: {}",
                                     *server_text, core::to_string(server.error())));
  }
  // Read as plain text first, to tell an absent destination from a malformed one; the address is
  // parsed further down if there is text at all.
  auto destination_text = read_text_argument(c.destination, c.destination_len, "destination");
  if (!destination_text) return make_unexpected(std::move(destination_text.error()));
  std::optional<SocketAddress> destination;
  if (!*destination_text) {
    // A transport without a destination would have no effect, so it is refused instead of being
    // dropped without a word.
    if (c.transport != TOVREK_TRANSPORT_MAIN) {
      return make_unexpected(ApiError(TovrekStatus::InvalidArgument,
                                      "transport is read together with destination; a recording session with no "
                                      "destination goes where the recorded call's account sends"));
    }
  } else {
    auto address = read_address_argument(c.destination, c.destination_len, "destination");
    if (!address) return make_unexpected(std::move(address.error()));
    destination = *address;
  }
  auto this_end = read_address_argument(c.this_end, c.this_end_len, "this_end");
  if (!this_end) return make_unexpected(std::move(this_end.error()));
  auto far_end = read_address_argument(c.far_end, c.far_end_len, "far_end");
  if (!far_end) return make_unexpected(std::move(far_end.error()));
  // Two ports on one host, say 4000 and 4002, are different sockets and pass; the same port twice
  // does not.
  if (*this_end == *far_end) {
    return make_unexpected(ApiError(TovrekStatus::InvalidArgument,
                                    "this_end and far_end are the same socket, and the server tells the two "
                                    "parties' audio apart by the stream each arrives on"));
  }
  // The values are matched to the members by position, so a change to the order in RecordArguments
  // has to be made here too.
  return RecordArguments{std::move(*server), destination, c.transport, *this_end, *far_end};
}

Result<void, ApiError> record_call_to(TovrekHandle stack, TovrekHandle call, const TovrekRecordConfig* config,
                                      TovrekHandle* out_recording, uint64_t now_ms) {
  // Refused before a session could start whose handle would have nowhere to go.
  if (out_recording == nullptr) return make_unexpected(null_call_output("out_recording"));
  auto args = read_record_config(config);
  if (!args) return make_unexpected(std::move(args.error()));
  return write_call_output(
      out_recording,
      enter_call(stack, call, StackCall{.now_ms = now_ms},
                 [&](ApiStack& s, ua::CallHandle recorded, const StackFrameContext& frame) -> Result<TovrekHandle, ApiError> {
                   StackInner& inner = s.inner();
                   // The transport starts at 0 and is filled in below if a destination was given;
                   // without one the session follows the account.
                   engine::RecordConfig rc{args->server, args->destination, 0, args->this_end, args->far_end};
                   if (args->destination) {
                     // The lookup is there for its refusal: an unknown transport is turned away
                     // before a handle slot is taken or a session started. The number itself is
                     // then used as the id.
                     if (auto known = lookup_transport(inner, args->transport); !known)
                       return make_unexpected(std::move(known.error()));
                     rc.transport = static_cast<core::TransportId>(args->transport);
                   }
                   // The handle's slot first: a full calls table refuses before any
                   // recording session exists, so none ever runs without a handle.
                   return mint_call_handle(inner, [&]() -> Result<ua::CallHandle, ApiError> {
                     // The recording session is a call of its own with an entry in the calls
                     // table, which is why it is minted like one. The config is moved in, so the
                     // lambda can run only once.
                     auto dialog = inner.stack.record_to(recorded, std::move(rc), *frame.now);
                     if (!dialog) return make_unexpected(engine_error_to_status(dialog.error()));
                     // Done while the stack is still held, as for calls that are placed, so the
                     // session's record is kept before its handle is known outside.
                     remember_call_identity(inner, *dialog);
                     return *dialog;
                   });
                 }));
}

// Takes the handle of the recorded call, not the one that tovrek_call_record_to wrote for the
// session.
Result<void, ApiError> stop_call_recording_to(TovrekHandle stack, TovrekHandle call, uint64_t now_ms) {
  return enter_call(stack, call, StackCall{.now_ms = now_ms},
                    [&](ApiStack& s, ua::CallHandle recorded, const StackFrameContext& frame) -> Result<void, ApiError> {
                      // That handle is not taken from the table here; stopping changes the session
                      // alone, and an engine error is passed on as a status.
                      auto stopped = s.inner().stack.stop_recording_to(recorded, *frame.now);
                      if (!stopped) return make_unexpected(engine_error_to_status(stopped.error()));
                      return {};
                    });
}

Result<void, ApiError> read_call_record_json(TovrekHandle stack, TovrekHandle call, char* buffer, size_t capacity,
                                             size_t* out_len) {
  // Needs no time, since it reads and changes nothing that depends on one.
  auto json = enter_call(stack, call, StackCall{},
                         [&](ApiStack& s, ua::CallHandle id, const StackFrameContext&) -> Result<std::string, ApiError> {
                           auto record = s.inner().stack.record_json(id);
                           // A call without a diagnostic identity is a matter of state and not of
                           // arguments: the same handle can succeed later.
                           if (!record)
                             return make_unexpected(ApiError(TovrekStatus::WrongState, "this call has no diagnostic identity yet"));
                           // The text leaves the frame as a string of its own, so it stays
                           // readable once the stack is released.
                           return std::move(*record);
                         });
  if (!json) return make_unexpected(std::move(json.error()));
  // The buffer is checked once the stack is let go; its refusals are not recorded.
  return copy_text_out(*json, buffer, capacity, out_len);
}

}  // namespace
}  // namespace tovrek::ffi

// The new handle stands for the recording session; the recorded call keeps its own, and that is
// the one to stop the recording with.
extern "C" TOVREK_API TovrekStatus tovrek_call_record_to(TovrekHandle stack, TovrekHandle call,
                                                         const TovrekRecordConfig* config,
                                                         TovrekHandle* out_recording, uint64_t now_ms) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::record_call_to(stack, call, config, out_recording, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_call_stop_recording_to(TovrekHandle stack, TovrekHandle call,
                                                                 uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::stop_call_recording_to(stack, call, now_ms); });
}

// The JSON is built anew for each call, so a length learned from one call can be too small for the
// next if the record has grown meanwhile.
extern "C" TOVREK_API TovrekStatus tovrek_call_record_json(TovrekHandle stack, TovrekHandle call, char* buffer,
                                                           size_t capacity, size_t* out_len) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::read_call_record_json(stack, call, buffer, capacity, out_len); });
}
