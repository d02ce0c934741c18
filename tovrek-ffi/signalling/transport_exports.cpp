// The host's transports by number: binding them, their closes and failures,
// and the answer to a dialog's "resolve needed".
#include <string>
#include <vector>

#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"
#include "tovrek-ffi/signalling/signalling_io.hpp"

namespace tovrek::ffi {
namespace {

constexpr VersionedStruct kTransportFailureShape{"tovrek_transport_failure", 40, 40};
// Both failure exports check an error number against this before it indexes kFailureReasons, so it
// must not go past 5, the index of the table's sixth and last entry. A new error number needs its
// own entry there, in number order.
constexpr uint32_t kLastTransportError = TOVREK_TRANSPORT_ERROR_CLOSED;
// The highest TLS number a host may give; 0 is also accepted and means the failure has no TLS
// reason.
constexpr uint32_t kLastTlsFailure = 4;

// The agent's failure kind of each TovrekTransportError number.
constexpr core::TransportFailureReason kFailureReasons[] = {
    core::TransportFailureReason::Other,     core::TransportFailureReason::Refused,
    core::TransportFailureReason::Reset,     core::TransportFailureReason::Unreachable,
    core::TransportFailureReason::TimedOut,  core::TransportFailureReason::Closed,
};

// Used by the bind and by the resolve answer, which both take 0 as "not named" and refuse other
// numbers outside 1 to 5.
ApiError not_a_protocol(uint32_t protocol) {
  return api_error(TovrekStatus::InvalidArgument, "{} is not a transport this library speaks", protocol);
}

// Decides which protocol a bind uses from what the transport already speaks and what the call
// names. If transport 3 already speaks TCP, protocol 0 or 2 gives TCP and 3 is refused, as that
// names TLS. If transport 3 is not bound yet, 2 gives TCP and 0 is refused, since nothing says
// what to open.
Result<core::Transport, ApiError> settle_bind_protocol(const stack::Stack& s, uint32_t transport, uint32_t protocol) {
  std::optional<core::Transport> held = s.transport_protocol(transport);
  std::optional<core::Transport> named = protocol_from_number(protocol);
  // Runs before the held protocol matters, so a number such as 6 is refused for a new and an
  // existing transport alike. Past this line an empty named can only mean that protocol was 0.
  if (protocol != 0 && !named) return make_unexpected(not_a_protocol(protocol));
  if (!held) {
    if (!named) {
      return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                       "transport {} is not one this stack has yet, and opening one needs a protocol "
                                       "to speak",
                                       transport));
    }
    return *named;
  }
  if (named && *named != *held) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                     "transport {} already speaks {}, and this call named {}; a transport does not "
                                     "change protocol underneath the timers it was opened with",
                                     transport, protocol_name(*held), protocol_name(*named)));
  }
  return *held;
}

// Both addresses are read before the stack is entered, so a malformed one is refused without
// touching it. The protocol is settled inside, because it depends on what the stack holds at that
// moment.
Result<void, ApiError> bind_transport_body(TovrekHandle handle, uint32_t transport, uint32_t protocol, const char* local,
                                      size_t local_len, const char* remote, size_t remote_len, uint64_t now_ms,
                                      uint32_t* out_transport) {
  auto local_address = read_address_argument(local, local_len, "local");
  if (!local_address) return make_unexpected(std::move(local_address.error()));
  auto remote_read = read_optional_address(remote, remote_len, "remote");
  if (!remote_read) return make_unexpected(std::move(remote_read.error()));
  const std::optional<SocketAddress>& remote_address = *remote_read;
  return enter_stack(api_stacks(), handle, StackCall{.now_ms = now_ms},
                     [&](ApiStack& stack, const StackFrameContext& frame) -> Result<void, ApiError> {
                       stack::Stack& s = stack.inner().stack;
                       auto kind = settle_bind_protocol(s, transport, protocol);
                       if (!kind) return make_unexpected(std::move(kind.error()));
                       // Tests the settled protocol and not the argument, so a remote is also
                       // refused when protocol is 0 and the transport already speaks UDP. A stream
                       // protocol without a remote is passed on to bind_transport.
                       if (remote_address && *kind == core::Transport::Udp) {
                         return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                                          "remote names one far end and {} has many",
                                                          protocol_name(*kind)));
                       }
                       auto bound = s.bind_transport(transport, *kind, *local_address, remote_address, *frame.now);
                       if (!bound) return make_unexpected(receive_error_status(bound.error()));
                       // Written only once the bind has succeeded, and with the same number the
                       // caller passed in. A host that does not want it back may pass null.
                       if (out_transport != nullptr) *out_transport = transport;
                       return {};
                     });
}

Result<void, ApiError> stream_closed_body(TovrekHandle handle, uint32_t transport, uint64_t now_ms) {
  return enter_stack(api_stacks(), handle, StackCall{.now_ms = now_ms},
                     [&](ApiStack& stack, const StackFrameContext& frame) -> Result<void, ApiError> {
                       // An orderly close goes in as a record with fixed values: the closed error,
                       // no TLS reason and no detail. The transport number is not checked here; if
                       // stream_closed refuses it, the refusal is turned into a status below.
                       auto closed = stack.inner().stack.stream_closed(
                           stack::TransportFailureRecord{
                               .detail = {},
                               .tls = TOVREK_TLS_FAILURE_NONE,
                               .error = TOVREK_TRANSPORT_ERROR_CLOSED,
                               .transport = transport,
                           },
                           *frame.now);
                       if (!closed) return make_unexpected(receive_error_status(closed.error()));
                       return {};
                     });
}

// A failure whose numbers have been checked, with its detail held as a string of its own. Whoever
// fills it must keep error within kLastTransportError, because report_transport_failure indexes a
// table with it unchecked.
struct ReportedFailure {
  uint32_t transport = 0;
  uint32_t error = 0;
  uint32_t tls = 0;
  std::string detail;
};

// The body both failure exports share, under the stack mutex.
Result<void, ApiError> report_transport_failure(stack::Stack& s, ReportedFailure failure, Instant now) {
  // The error travels twice: as the host's number in the record and as the agent's reason from the
  // table. Only detail is moved out of failure, so its number fields stay readable whichever
  // argument is evaluated first.
  auto reported = s.transport_failed(
      stack::TransportFailureRecord{
          .detail = std::move(failure.detail),
          .tls = failure.tls,
          .error = failure.error,
          .transport = failure.transport,
      },
      kFailureReasons[failure.error], now);
  if (!reported) return make_unexpected(receive_error_status(reported.error()));
  return {};
}

ApiError not_a_transport_error(uint32_t error) {
  return api_error(TovrekStatus::InvalidArgument, "{} is not a transport error this library names", error);
}

Result<void, ApiError> transport_failed_body(TovrekHandle handle, uint32_t transport, uint32_t error, uint64_t now_ms) {
  // Without this test an error of 6 or more would read past the end of kFailureReasons.
  if (error > kLastTransportError) return make_unexpected(not_a_transport_error(error));
  return enter_stack(api_stacks(), handle, StackCall{.now_ms = now_ms},
                     [&](ApiStack& stack, const StackFrameContext& frame) {
                       // With tls 0 and no detail there is nothing to hold against the transport's
                       // protocol, so this path skips the TLS check that
                       // transport_failed_with_body makes.
                       return report_transport_failure(stack.inner().stack, {transport, error, 0, {}}, *frame.now);
                     });
}

// The checks that need only the struct come first and run outside the stack. Whether a TLS reason
// fits the transport can only be asked inside, where its protocol is known.
Result<void, ApiError> transport_failed_with_body(TovrekHandle handle, const TovrekTransportFailure* given,
                                             uint64_t now_ms) {
  auto copy = read_versioned(kTransportFailureShape, given);
  if (!copy) return make_unexpected(std::move(copy.error()));
  const TovrekTransportFailure& failure = *copy;
  if (failure.error > kLastTransportError) return make_unexpected(not_a_transport_error(failure.error));
  if (failure.tls > kLastTlsFailure) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "{} is not a TLS failure this library names", failure.tls));
  }
  // The length is limited before the text is read, so an oversized claim is refused without
  // following the detail pointer.
  if (failure.detail_len > TOVREK_TRANSPORT_DETAIL_BYTES) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                     "detail is {} bytes, and a transport failure's is at most {}", failure.detail_len,
                                     TOVREK_TRANSPORT_DETAIL_BYTES));
  }
  auto detail = read_text_argument(failure.detail, failure.detail_len, "detail");
  if (!detail) return make_unexpected(std::move(detail.error()));
  // Builds a std::string from the text, so what the stack later keeps does not depend on the
  // host's buffer.
  ReportedFailure reported{failure.transport, failure.error, failure.tls, std::string(detail->value_or(""))};
  return enter_stack(api_stacks(), handle, StackCall{.now_ms = now_ms},
                     [&](ApiStack& stack, const StackFrameContext& frame) -> Result<void, ApiError> {
                       stack::Stack& s = stack.inner().stack;
                       std::optional<core::Transport> held = s.transport_protocol(reported.transport);
                       // Only TLS and WSS can carry a TLS reason. With tls 2, a transport that
                       // speaks TCP is refused here, while an unbound one passes this test and is
                       // left to transport_failed to answer.
                       const bool speaks_tls = held && (*held == core::Transport::Tls || *held == core::Transport::Wss);
                       if (reported.tls != 0 && held && !speaks_tls) {
                         return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                                          "transport {} speaks {}, and a TLS reason is for one that "
                                                          "speaks TLS",
                                                          reported.transport, protocol_name(*held)));
                       }
                       return report_transport_failure(s, std::move(reported), *frame.now);
                     });
}


// Turns the host's comma separated list into addresses in the order given, then hands them to the
// dialog that asked. One bad piece refuses the whole list, and since parsing ends before the stack
// is entered, the dialog never sees part of it.
Result<void, ApiError> resolved_body(TovrekHandle handle, TovrekHandle dialog, const char* addresses, size_t addresses_len,
                                uint32_t protocol) {
  auto text = read_text_argument(addresses, addresses_len, "addresses");
  if (!text) return make_unexpected(std::move(text.error()));
  // A text that was not given and one that is empty get the same answer, so the loop below starts
  // with at least one character.
  if (!*text || (*text)->empty()) {
    return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "addresses is required and was not given"));
  }
  std::vector<SocketAddress> list;
  std::string_view rest = **text;
  // Each turn takes the text up to the next comma, and the last turn takes all that is left,
  // because substr with npos runs to the end. Positions count from 0: "A,,B" is refused at
  // position 1, "A," also at 1 for the empty piece after its comma, and ",A" at 0.
  for (size_t position = 0;; ++position) {
    size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    if (piece.empty()) {
      return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                       "addresses names nothing at position {}, so the list has a stray comma",
                                       position));
    }
    auto address = SocketAddress::parse(piece);
    if (!address) {
      return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                       "addresses names {} at position {}, which is not a host:port this library can "
                                       "read; a name is what this call answers, not what it takes",
                                       piece, position));
    }
    list.push_back(*address);
    // Must come before remove_prefix: npos + 1 wraps to 0, so the rest would not shrink and the
    // last address would be added over and over.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::optional<core::Transport> transport = protocol_from_number(protocol);
  // A protocol of 0 passes and leaves transport empty, which tells the stack that the host named
  // none.
  if (protocol != 0 && !transport) return make_unexpected(not_a_protocol(protocol));
  return enter_stack(api_stacks(), handle, StackCall{},
                     [&](ApiStack& stack, const StackFrameContext&) -> Result<void, ApiError> {
                       StackInner& s = stack.inner();
                       // The dialog's handle is looked up among the pending dialogs, and a failed
                       // lookup is returned with its own error. The pair it finds is what the
                       // agent knows the dialog by.
                       auto slot = s.pending_dialogs.lookup(dialog);
                       if (!slot) return make_unexpected(std::move(slot.error()));
                       s.stack.resolved(core::DialogHandle{slot->first, slot->second}, list, transport);
                       return {};
                     });
}

}  // namespace
}  // namespace tovrek::ffi

// Like the exports below, a thin C entry: run_export runs the body and its result becomes the
// status the host gets.
extern "C" TOVREK_API TovrekStatus tovrek_stack_transport_bind(TovrekHandle stack, uint32_t transport,
                                                               uint32_t protocol, const char* local, size_t local_len,
                                                               const char* remote, size_t remote_len, uint64_t now_ms,
                                                               uint32_t* out_transport) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::bind_transport_body(stack, transport, protocol, local, local_len, remote, remote_len, now_ms,
                                       out_transport);
  });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_stream_closed(TovrekHandle stack, uint32_t transport,
                                                              uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::stream_closed_body(stack, transport, now_ms); });
}

// The short form for a host that knows only the error number; tovrek_stack_transport_failed_with
// also takes a TLS reason and a detail.
extern "C" TOVREK_API TovrekStatus tovrek_stack_transport_failed(TovrekHandle stack, uint32_t transport,
                                                                 uint32_t error, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::transport_failed_body(stack, transport, error, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_transport_failed_with(TovrekHandle stack,
                                                                      const TovrekTransportFailure* failure,
                                                                      uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::transport_failed_with_body(stack, failure, now_ms); });
}

// Takes no now_ms, unlike the other exports here, so the body enters the stack with a default
// StackCall.
extern "C" TOVREK_API TovrekStatus tovrek_stack_resolved(TovrekHandle stack, TovrekHandle dialog,
                                                         const char* addresses, size_t addresses_len,
                                                         uint32_t protocol) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::resolved_body(stack, dialog, addresses, addresses_len, protocol); });
}
