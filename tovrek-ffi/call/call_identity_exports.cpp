// Who is calling: every identity value an incoming INVITE carried and the
// texts of the stack's own verification, read by kind and index; and the
// certificate chain the host fetched for a verification that waits for it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-core/diag/record_utf8.hpp"
#include "tovrek-ffi/call/call_frame.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ffi/runtime/text_out.hpp"
#include "tovrek-ua/stir/verification_commands.hpp"

namespace tovrek::ffi {
namespace {

// The most chain bytes one call hands in.
constexpr size_t kMaxChainBytes = 4194304;

// Refuses a number outside the span from the first named kind to the last, before the stack is
// entered. It tests the two ends alone, so a kind added beyond VERIFICATION_DETAIL stays refused
// until the upper bound moves, and one added inside the span without a case in identity_entries
// reads as an empty list.
Result<void, ApiError> check_identity_kind(uint32_t kind) {
  if (kind < TOVREK_IDENTITY_TEXT_ASSERTED_URI || kind > TOVREK_IDENTITY_TEXT_VERIFICATION_DETAIL) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "{} is not a TOVREK_IDENTITY_TEXT this library names", kind));
  }
  return {};
}

// Looks at the bytes in place, without a copy or a check of their encoding: the view lives no
// longer than the bytes do, and valid_utf8 repairs the text later.
std::string_view view_of(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// An absent text gives a view of a literal, which outlives the call, so absent and present but
// empty look the same to the reader.
std::string_view view_of(const std::optional<std::string>& text) { return text ? std::string_view(*text) : ""; }

// Views into the record, one per entry of the kind; a missing display name
// or reason is an empty entry, so display and reason kinds line up with
// their URI kinds index for index.
std::vector<std::string_view> identity_entries(const ua::CallIdentity& record, uint32_t kind) {
  const ua::CallerIdentity& caller = record.caller;
  std::vector<std::string_view> out;
  // Pushes one view per item and skips none, which keeps the indexes aligned: with two diversions
  // of which the second has no reason, both the URI and the reason kind count 2, and reason 1 is
  // empty. The pick must take its item by reference and return a view into it, since a view of a
  // temporary would dangle.
  auto each = [&](const auto& list, auto&& pick) {
    for (const auto& item : list) out.push_back(pick(item));
  };
  // For the verification kinds absence is shown by the count instead: one entry when the text is
  // there, none when there was no verification or it left that text out.
  auto optional_member = [&](const std::optional<std::string> ua::CallerVerification::*member) {
    // The verification is tested before its member, because reading through an empty optional is
    // undefined.
    if (caller.verification && (*caller.verification).*member) out.push_back(*((*caller.verification).*member));
  };
  switch (kind) {
    case TOVREK_IDENTITY_TEXT_ASSERTED_URI: each(caller.asserted, [](const ua::Party& p) { return view_of(p.uri); }); break;
    case TOVREK_IDENTITY_TEXT_ASSERTED_DISPLAY:
      each(caller.asserted, [](const ua::Party& p) { return view_of(p.display); });
      break;
    case TOVREK_IDENTITY_TEXT_REMOTE_PARTY_URI:
      each(caller.remote_party, [](const ua::RemoteParty& r) { return view_of(r.party.uri); });
      break;
    case TOVREK_IDENTITY_TEXT_REMOTE_PARTY_DISPLAY:
      each(caller.remote_party, [](const ua::RemoteParty& r) { return view_of(r.party.display); });
      break;
    case TOVREK_IDENTITY_TEXT_DIVERSION_URI:
      each(caller.diversions, [](const ua::Diversion& d) { return view_of(d.party.uri); });
      break;
    case TOVREK_IDENTITY_TEXT_DIVERSION_DISPLAY:
      each(caller.diversions, [](const ua::Diversion& d) { return view_of(d.party.display); });
      break;
    case TOVREK_IDENTITY_TEXT_DIVERSION_REASON:
      each(caller.diversions, [](const ua::Diversion& d) { return view_of(d.reason); });
      break;
    case TOVREK_IDENTITY_TEXT_HISTORY_URI:
      each(caller.history, [](const ua::HistoryEntry& h) { return view_of(h.party.uri); });
      break;
    // This is the text the entry itself carries as its index, not its position in the list; it
    // sits at the same position as the entry's URI.
    case TOVREK_IDENTITY_TEXT_HISTORY_INDEX:
      each(caller.history, [](const ua::HistoryEntry& h) { return std::string_view(h.index); });
      break;
    // The two alert kinds come from the answering part of the record and from two separate lists,
    // so a position in one says nothing about the other.
    case TOVREK_IDENTITY_TEXT_ALERT_INFO: each(record.answering.alert_info, [](const Bytes& b) { return view_of(b); }); break;
    case TOVREK_IDENTITY_TEXT_ALERT_NAME:
      each(record.answering.alert_names, [](const std::string& s) { return std::string_view(s); });
      break;
    case TOVREK_IDENTITY_TEXT_VERIFIED_ORIG: optional_member(&ua::CallerVerification::orig); break;
    case TOVREK_IDENTITY_TEXT_VERIFIED_ORIGID: optional_member(&ua::CallerVerification::origid); break;
    case TOVREK_IDENTITY_TEXT_CERTIFICATE_URL: optional_member(&ua::CallerVerification::certificate_url); break;
    case TOVREK_IDENTITY_TEXT_VERIFICATION_DETAIL: optional_member(&ua::CallerVerification::detail); break;
    // Both callers check the kind first; a number without a case here ends as an empty list, not
    // an error.
    default: break;
  }
  return out;
}

// Each ill-formed sequence becomes U+FFFD; everything else passes as it is.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  // A first guess at the size, not a limit: U+FFFD takes three bytes in UTF-8, so three bytes with
  // one bad byte in the middle come out as five.
  out.reserve(bytes.size());
  core::for_each_utf8_piece(bytes, [&](std::string_view piece) { out.append(piece); });
  return out;
}

// The call's identity record, held while `read` runs under the stack mutex.
template <class Read>
auto read_identity(TovrekHandle stack, TovrekHandle call, Read&& read) {
  // The return type is spelled out because the lambda returns both a refusal and whatever the
  // reader returns; it lets one function serve a count and a text. The reader has to return a
  // Result that carries ApiError and owns its value, since views into the record must not leave
  // this frame.
  return enter_call(stack, call, StackCall{},
                    [&](ApiStack& s, ua::CallHandle id, const StackFrameContext&)
                        -> std::invoke_result_t<Read, const ua::CallIdentity&> {
                      const auto& identities = s.inner().event_state.call_identities;
                      auto found = identities.find(id);
                      // No entry and an entry holding a null record are refused alike, so the
                      // reader can rely on a record being there.
                      if (found == identities.end() || !found->second) {
                        return make_unexpected(ApiError(TovrekStatus::WrongState,
                                                        "this call has no identity read yet: it is a referral, or "
                                                        "its request could not be read"));
                      }
                      // A share of its own keeps the record alive until the reader returns,
                      // whatever becomes of the map's entry.
                      const std::shared_ptr<const ua::CallIdentity> held = found->second;
                      return read(*held);
                    });
}

// How many entries of the kind the call's identity record holds.
Result<void, ApiError> read_identity_count(TovrekHandle stack, TovrekHandle call, uint32_t kind, size_t* out_count) {
  // Output pointer and kind are checked before the stack is entered, so a bad argument never waits
  // for its mutex.
  if (out_count == nullptr) return make_unexpected(null_call_output("out_count"));
  if (auto known = check_identity_kind(kind); !known) return known;
  return write_call_output(
      out_count, read_identity(stack, call, [&](const ua::CallIdentity& record) -> Result<size_t, ApiError> {
        // Counts the same list that read_identity_text indexes, so for an unchanged record a count
        // of 3 means that indexes 0 to 2 can be read.
        return identity_entries(record, kind).size();
      }));
}

// One entry of the kind, as valid UTF-8 text in the caller's buffer.
Result<void, ApiError> read_identity_text(TovrekHandle stack, TovrekHandle call, size_t index, uint32_t kind,
                                          char* buffer, size_t capacity, size_t* out_len) {
  if (auto known = check_identity_kind(kind); !known) return known;
  auto text = read_identity(stack, call, [&](const ua::CallIdentity& record) -> Result<std::string, ApiError> {
    const std::vector<std::string_view> entries = identity_entries(record, kind);
    // With three entries index 3 is the first one refused; with none, even index 0 is.
    if (index >= entries.size()) {
      return make_unexpected(
          api_error(TovrekStatus::InvalidArgument, "index {} is past the {} entries there are", index, entries.size()));
    }
    // The entry is copied into a string here, while the record is still held; the view itself
    // would not outlive the frame.
    return valid_utf8(entries[index]);
  });
  if (!text) return make_unexpected(std::move(text.error()));
  // The buffer is the caller's: its refusals come after the stack is let go and are not recorded.
  return copy_text_out(*text, buffer, capacity, out_len);
}

// Hands the fetched chain, or word that there is none, to the verification that waits for it. The
// bytes are read and measured against kMaxChainBytes before the stack is entered.
Result<void, ApiError> set_call_stir_certificate(TovrekHandle stack, TovrekHandle call, const uint8_t* chain,
                                                 size_t chain_len, uint64_t now_ms) {
  // A length of zero is no certificate: the pointer is not read.
  auto chain_read = read_limited_bytes_argument(chain, chain_len, "chain", kMaxChainBytes);
  if (!chain_read) return make_unexpected(std::move(chain_read.error()));
  // An empty optional is passed on as it is: it is how the verification learns that the host has
  // no certificate.
  std::optional<ByteSpan> given = *chain_read;
  return enter_call(stack, call, StackCall{.now_ms = now_ms},
                    [&](ApiStack& s, ua::CallHandle id, const StackFrameContext& frame) -> Result<void, ApiError> {
                      // The frame has a time to read because this call gave now_ms to StackCall;
                      // the identity readers give none and leave their frame alone.
                      auto done = s.inner().stack.verification_commands().set_stir_certificate(id, given, *frame.now);
                      if (!done) return make_unexpected(agent_error_to_status(done.error()));
                      return {};
                    });
}

}  // namespace
}  // namespace tovrek::ffi

// Ask for the count first, then read the texts with indexes below it.
extern "C" TOVREK_API TovrekStatus tovrek_call_identity_count(TovrekHandle stack, TovrekHandle call, uint32_t kind,
                                                              size_t* out_count) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::read_identity_count(stack, call, kind, out_count); });
}

// The length concerns the repaired text, which can be longer than the bytes the INVITE carried.
extern "C" TOVREK_API TovrekStatus tovrek_call_identity_text(TovrekHandle stack, TovrekHandle call, size_t index,
                                                             uint32_t kind, char* buffer, size_t capacity,
                                                             size_t* out_len) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::read_identity_text(stack, call, index, kind, buffer, capacity, out_len); });
}

extern "C" TOVREK_API TovrekStatus tovrek_call_stir_certificate(TovrekHandle stack, TovrekHandle call,
                                                                const uint8_t* chain, size_t chain_len,
                                                                uint64_t now_ms) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::set_call_stir_certificate(stack, call, chain, chain_len, now_ms); });
}
