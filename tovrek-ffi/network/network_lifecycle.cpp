// What the host sees of the machine and its network, handed to the agent:
// suspension and resumption, a lost interface or lost name resolution, a
// change of network, and the start instant.
#include <cstring>

#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"
#include "tovrek-ua/lifecycle/lifecycle_commands.hpp"
#include "tovrek-ua/lifecycle/link_state.hpp"
#include "tovrek-ua/registration/registration_commands.hpp"

namespace tovrek::ffi {
namespace {

// The least size a caller may declare, and the number of bytes suspending_body copies out. It has
// to match the struct built there, since the memcpy reads this many bytes from it.
constexpr size_t kSuspendingBytes = 32;

// One side of a network change as the C call passes it. network_changed_body fills the members by
// position, and address and interface have the same types, so a changed order here would still
// compile and swap them.
struct LinkArguments {
  uint32_t link;
  const char* address;
  size_t address_len;
  const char* interface;
  size_t interface_len;
  uint32_t resolves;
};

// The parameter names for error messages, so that one reader serves both the from and the to side
// and the host still learns which argument was wrong.
struct LinkNames {
  std::string_view link;
  std::string_view address;
  std::string_view interface;
};

// Checks one side and converts it, stopping at the first bad argument: link, then address, then
// interface. An address or interface that was not given is no error; that member of the state
// keeps its default.
Result<ua::LinkState, ApiError> read_link_state(const LinkArguments& given, const LinkNames& names) {
  if (given.link > TOVREK_LINK_MAX) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument, "{} is {}, which is not a TOVREK_LINK this library names",
                                     names.link, given.link));
  }
  ua::LinkState state;
  state.link = given.link;
  auto address = read_text_argument(given.address, given.address_len, names.address);
  if (!address) return make_unexpected(std::move(address.error()));
  if (*address && !(*address)->empty()) {
    // Only an IP literal will do: a host name does not parse and is refused.
    auto ip = IpAddress::parse(**address);
    if (!ip) {
      return make_unexpected(api_error(TovrekStatus::InvalidArgument, "{} is {}, which is not an IPv4 or IPv6 literal",
                                       names.address, **address));
    }
    state.address = *ip;
  }
  auto interface = read_text_argument(given.interface, given.interface_len, names.interface);
  if (!interface) return make_unexpected(std::move(interface.error()));
  // The argument is only a view of the host's memory, so the name is copied into a string the
  // state owns.
  if (*interface && !(*interface)->empty()) state.interface = std::string(**interface);
  // Every nonzero value counts as true: 1 and 7 both give true.
  state.resolves = given.resolves != 0;
  return state;
}

// Fills a struct whose size the caller declares. The checks of out come before enter_stack, so a
// struct that cannot be filled never sets off suspending(), and nothing is written to out unless
// the stack call succeeded.
Result<void, ApiError> suspending_body(TovrekHandle handle, uint64_t now_ms, TovrekSuspending* out) {
  constexpr std::string_view kName = "tovrek_suspending";
  if (out == nullptr) return make_unexpected(api_error(TovrekStatus::InvalidArgument, "{} is null", kName));
  if (out->size < kSuspendingBytes) {
    return make_unexpected(api_error(TovrekStatus::UnsupportedVersion,
                                     "{} says it is {} bytes and this build needs at least {}", kName, out->size,
                                     kSuspendingBytes));
  }
  // The upper bound matters because the memset below clears as far as the declared size; a garbage
  // value would send it far past the caller's struct.
  if (out->size > kMaxStructBytes) {
    return make_unexpected(api_error(TovrekStatus::UnsupportedVersion,
                                     "{} says it is {} bytes, which is not a size any version of it has", kName,
                                     out->size));
  }
  // Saved now because the memcpy below overwrites the start of the caller's struct, its size
  // included.
  size_t caller_size = out->size;
  ua::SuspendCounts counts;
  auto done = enter_stack(api_stacks(), handle, StackCall{.now_ms = now_ms},
                          [&](ApiStack& stack, const StackFrameContext& frame) -> Result<void, ApiError> {
                            counts = stack.inner().stack.lifecycle_commands().suspending(*frame.now);
                            return {};
                          });
  if (!done) return done;
  TovrekSuspending filled{kSuspendingBytes, counts.unverified, counts.subscriptions, counts.calls};
  std::memcpy(out, &filled, kSuspendingBytes);
  // A caller with a longer struct gets zeros in the part this build does not fill: with a size of
  // 48, 32 bytes are copied and the next 16 cleared. With a size of 32 the memset has length 0.
  std::memset(reinterpret_cast<uint8_t*>(out) + kSuspendingBytes, 0, caller_size - kSuspendingBytes);
  return {};
}

// The shared path of the notices that give the host nothing back. What call returns is not looked
// at, so an error from here is one that enter_stack reported.
template <class Call>
Result<void, ApiError> lifecycle_call_body(TovrekHandle handle, uint64_t now_ms, Call call) {
  return enter_stack(api_stacks(), handle, StackCall{.now_ms = now_ms},
                     [&](ApiStack& stack, const StackFrameContext& frame) -> Result<void, ApiError> {
                       call(stack.inner().stack, *frame.now);
                       return {};
                     });
}

// Reads both sides before entering the stack, so a bad argument on either leaves the stack
// untouched. The from side is read first, and its error is the one reported when both are bad.
Result<void, ApiError> network_changed_body(TovrekHandle handle, uint32_t from_link, const char* from_address,
                                            size_t from_address_len, const char* from_interface,
                                            size_t from_interface_len, uint32_t from_resolves, uint32_t to_link,
                                            const char* to_address, size_t to_address_len, const char* to_interface,
                                            size_t to_interface_len, uint32_t to_resolves, uint64_t now_ms,
                                            uint32_t* out_change) {
  const LinkArguments from{from_link, from_address, from_address_len, from_interface, from_interface_len, from_resolves};
  const LinkArguments to{to_link, to_address, to_address_len, to_interface, to_interface_len, to_resolves};
  auto before = read_link_state(from, {"from_link", "from_address", "from_interface"});
  if (!before) return make_unexpected(std::move(before.error()));
  auto after = read_link_state(to, {"to_link", "to_address", "to_interface"});
  if (!after) return make_unexpected(std::move(after.error()));
  uint8_t signal = 0;
  auto done = enter_stack(api_stacks(), handle, StackCall{.now_ms = now_ms},
                          [&](ApiStack& stack, const StackFrameContext& frame) -> Result<void, ApiError> {
                            signal =
                                stack.inner().stack.lifecycle_commands().network_changed(*before, *after, *frame.now);
                            return {};
                          });
  if (!done) return done;
  // The host sees the signal shifted up by one, so 0 is never written: signal 0 gives 1 and signal
  // 2 gives 3. The sum is done in 32 bits, so even 255 gives 256 and does not wrap. A null
  // out_change just means the host gets no answer.
  if (out_change != nullptr) *out_change = uint32_t{signal} + 1;
  return {};
}

Result<void, ApiError> resumed_body(TovrekHandle handle, uint64_t now_ms) {
  return lifecycle_call_body(handle, now_ms, [](stack::Stack& s, Instant now) { s.lifecycle_commands().resumed(now); });
}

Result<void, ApiError> interface_lost_body(TovrekHandle handle, uint64_t now_ms) {
  return lifecycle_call_body(handle, now_ms,
                             [](stack::Stack& s, Instant now) { s.lifecycle_commands().interface_lost(now); });
}

Result<void, ApiError> name_resolution_lost_body(TovrekHandle handle, uint64_t now_ms) {
  return lifecycle_call_body(handle, now_ms,
                             [](stack::Stack& s, Instant now) { s.lifecycle_commands().name_resolution_lost(now); });
}

// Unlike the notices above, this one goes to registration_commands() and not to
// lifecycle_commands().
Result<void, ApiError> cold_start_body(TovrekHandle handle, uint64_t now_ms) {
  return lifecycle_call_body(handle, now_ms,
                             [](stack::Stack& s, Instant now) { s.registration_commands().cold_start(now); });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_stack_suspending(TovrekHandle stack, uint64_t now_ms,
                                                           TovrekSuspending* out_suspending) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::suspending_body(stack, now_ms, out_suspending); });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_resumed(TovrekHandle stack, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::resumed_body(stack, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_interface_lost(TovrekHandle stack, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::interface_lost_body(stack, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_name_resolution_lost(TovrekHandle stack, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::name_resolution_lost_body(stack, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_cold_start(TovrekHandle stack, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::cold_start_body(stack, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_network_changed(
    TovrekHandle stack, uint32_t from_link, const char* from_address, size_t from_address_len,
    const char* from_interface, size_t from_interface_len, uint32_t from_resolves, uint32_t to_link,
    const char* to_address, size_t to_address_len, const char* to_interface, size_t to_interface_len,
    uint32_t to_resolves, uint64_t now_ms, uint32_t* out_change) {
  return tovrek::ffi::run_export([&] {
    // Passed on by position. Neighbouring arguments share types, so a swapped pair would still
    // compile.
    return tovrek::ffi::network_changed_body(stack, from_link, from_address, from_address_len, from_interface,
                                             from_interface_len, from_resolves, to_link, to_address, to_address_len,
                                             to_interface, to_interface_len, to_resolves, now_ms, out_change);
  });
}
