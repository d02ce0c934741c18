// The lists a call's media keeps of what it decided: the codecs this end
// could have used and what became of each, the paths ICE checked and the
// relays it held, and how the stream is protected. Each list is a count and
// a record by index, read under the session's lock; the list may change
// between two calls.
#include <array>
#include <cstring>
#include <vector>

#include "tovrek-ffi/events/event_numbers.hpp"
#include "tovrek-ffi/media/media_struct_out.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/signalling/signalling_io.hpp"
#include "tovrek/session/session_timers.hpp"

namespace tovrek::ffi {
namespace {

// Each shape is what the helpers check the host's struct against when they read it or write it
// back, so a shape and its struct have to change together.
constexpr VersionedStruct kCodecCandidateShape{"tovrek_codec_candidate", 24, 24};
constexpr VersionedStruct kPathCandidateShape{"tovrek_path_candidate", 88, 88};
constexpr VersionedStruct kStreamEncryptionShape{"tovrek_stream_encryption", 32, 32};

using session::CodecCandidate;
using session::PathRow;
using session::StreamEncryption;

// `count(const engine::MediaSession&) -> size_t`.
template <class Count>
Result<void, ApiError> media_list_count(TovrekHandle media, size_t* out_count, Count&& count) {
  // Refused before the media is entered, so a null pointer costs no lock.
  if (out_count == nullptr) return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "out_count is null"));
  // Counted into a local first: when the media cannot be entered, the host's `*out_count` keeps
  // its old value.
  size_t counted = 0;
  auto done = enter_media(media, std::nullopt,
                          [&](session::MediaSession& s, const MediaFrameContext&) -> Result<void, ApiError> {
                            counted = count(s);
                            return {};
                          });
  if (!done) return done;
  *out_count = counted;
  return {};
}

// Starts from a zeroed record, so a field that an outcome does not set reaches the host as 0 and
// not as stray memory.
TovrekCodecCandidate codec_candidate_record(const CodecCandidate& c) {
  TovrekCodecCandidate out{};
  out.size = sizeof out;
  out.codec = codec_number(c.codec);
  // There is no default: an outcome added to the engine needs its own case here, or the record's
  // outcome stays 0.
  switch (c.outcome) {
    case CodecCandidate::Outcome::Chosen:
      out.outcome = TOVREK_CODEC_OUTCOME_CHOSEN;
      break;
    case CodecCandidate::Outcome::NotListed:
      out.outcome = TOVREK_CODEC_OUTCOME_NOT_NAMED;
      break;
    // The only outcome that names another codec, the one that won; for the others `outranked_by`
    // stays 0.
    case CodecCandidate::Outcome::Outranked:
      out.outcome = TOVREK_CODEC_OUTCOME_OUTRANKED;
      out.outranked_by = codec_number(c.outranked_by);
      break;
  }
  return out;
}

// Every record says audio, whatever its index; the other fields come from the engine's entry.
TovrekStreamEncryption stream_encryption_record(const StreamEncryption& e) {
  TovrekStreamEncryption out{};
  out.size = sizeof out;
  out.media = TOVREK_MEDIA_KIND_AUDIO;
  out.encrypted = e.encrypted;
  switch (e.key_exchange) {
    case StreamEncryption::Sdes:
      out.key_exchange = TOVREK_KEY_EXCHANGE_SDES;
      break;
    case StreamEncryption::DtlsSrtp:
      out.key_exchange = TOVREK_KEY_EXCHANGE_DTLS_SRTP;
      break;
    // Any other exchange value is reported as none, so a new engine value needs a case above to be
    // seen by the host.
    default:
      out.key_exchange = TOVREK_KEY_EXCHANGE_NONE;
      break;
  }
  // Shifted by one so that 0 is free to mean no suite: the engine's suite 0 becomes 1 and its
  // suite 2 becomes 3. It is widened to 32 bits before the addition, so the sum cannot wrap in a
  // narrower type.
  out.suite = e.suite == StreamEncryption::kNoSuite ? 0 : uint32_t{e.suite} + 1;
  out.authenticated = e.authenticated;
  out.awaiting_keys = e.awaiting_keys;
  return out;
}

// A candidate kind as the ABI numbers them, 0 for none.
TovrekCandidateKind candidate_kind_number(uint8_t kind) {
  // The same shift as for suites: engine kind 0 becomes 1 and kind 3 becomes 4, while kNoCandidate
  // becomes 0. The sentinel has to be tested first, or it would be numbered like a real kind.
  return kind == PathRow::kNoCandidate ? 0 : uint32_t{kind} + 1;
}

// The bound is checked inside the same entry that reads the record, because a count the host took
// earlier may no longer hold.
Result<void, ApiError> codec_candidate_at(TovrekHandle media, size_t index, TovrekCodecCandidate* out) {
  return fill_media_struct(
      media, std::nullopt, kCodecCandidateShape, out,
      [&](session::MediaSession& s, const MediaFrameContext&, TovrekCodecCandidate& filled) -> Result<void, ApiError> {
        // Indexes start at 0: with three candidates, 0 to 2 are answered and 3 is refused.
        if (index >= s.codec_candidates.size()) {
          return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                           "there is no candidate {}; this call had {} in the running", index,
                                           s.codec_candidates.size()));
        }
        filled = codec_candidate_record(s.codec_candidates[index]);
        return {};
      });
}

Result<void, ApiError> encryption_at(TovrekHandle media, size_t index, TovrekStreamEncryption* out) {
  return fill_media_struct(
      media, std::nullopt, kStreamEncryptionShape, out,
      [&](session::MediaSession& s, const MediaFrameContext&,
          TovrekStreamEncryption& filled) -> Result<void, ApiError> {
        // Taken once and kept, so the size tested and the element read belong to the same list.
        const std::vector<StreamEncryption> streams = s.encryption();
        if (index >= streams.size()) {
          return make_unexpected(api_error(TovrekStatus::InvalidArgument, "index {} is past the {} streams there are",
                                           index, streams.size()));
        }
        filled = stream_encryption_record(streams[index]);
        return {};
      });
}

// A null buffer means the host does not want that address, and its capacity is then ignored. Any
// other buffer must hold the full TOVREK_ADDRESS_BYTES, even for a short address, so whether a
// call is refused for room depends on the arguments and not on which row is read.
Result<void, ApiError> check_address_buffer(const char* buffer, size_t capacity, std::string_view name) {
  if (buffer == nullptr || capacity >= TOVREK_ADDRESS_BYTES) return {};
  return make_unexpected(api_error(TovrekStatus::BufferTooSmall,
                                   "an address buffer is at least {} bytes and {} has room for {}",
                                   TOVREK_ADDRESS_BYTES, name, capacity));
}

// One address printed into a local buffer first, so that nothing reaches
// the caller's unless both fit.
struct PrintedAddress {
  // Zero-filled, so a default PrintedAddress is already an empty, terminated string of length 0.
  std::array<char, TOVREK_ADDRESS_BYTES> text{};
  size_t len = 0;
};

// An unwanted address is not printed at all and its length is reported as 0, so a host cannot
// learn the length by passing null.
Result<PrintedAddress, ApiError> print_address(const char* wanted, const std::optional<SocketAddress>& address,
                                               std::string_view name) {
  PrintedAddress printed;
  if (wanted == nullptr) return printed;
  auto written = write_address_text(printed.text.data(), address, name);
  if (!written) return make_unexpected(std::move(written.error()));
  printed.len = *written;
  return printed;
}

// The extra byte is the terminator: a 12-character address copies 13 bytes. There is no bound
// check here; the buffer's room was settled by check_address_buffer.
void copy_address(char* buffer, const PrintedAddress& printed) {
  if (buffer != nullptr) std::memcpy(buffer, printed.text.data(), printed.len + 1);
}

// The struct goes both ways: the host fills in its buffers and capacities, and gets the row back
// in the other fields. Arguments are checked first, then one row is taken from the session, and
// only then is it printed and written.
Result<void, ApiError> path_candidate_at(TovrekHandle media, size_t index, TovrekPathCandidate* candidate) {
  auto copy = read_versioned(kPathCandidateShape, candidate);
  if (!copy) return make_unexpected(std::move(copy.error()));
  if (auto room = check_address_buffer(copy->local, copy->local_capacity, "local"); !room) return room;
  if (auto room = check_address_buffer(copy->remote, copy->remote_capacity, "remote"); !room) return room;
  // Lives outside the callback so that the addresses are printed after the session has been left,
  // which keeps text formatting out of the lock.
  PathRow row;
  auto done = enter_media(media, std::nullopt,
                          [&](session::MediaSession& s, const MediaFrameContext&) -> Result<void, ApiError> {
                            std::vector<PathRow> rows = session::path_candidates_body(s);
                            if (index >= rows.size()) {
                              return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                                               "there is no path {}; this call's agent tried {}",
                                                               index, rows.size()));
                            }
                            // `rows` is this callback's own vector, so moving an element out of it
                            // takes nothing from the session.
                            row = std::move(rows[index]);
                            return {};
                          });
  if (!done) return done;
  // Both addresses are printed before either is copied, so a failure on the remote one leaves the
  // local buffer as it was.
  auto local = print_address(copy->local, row.local, "local");
  if (!local) return make_unexpected(std::move(local.error()));
  auto remote = print_address(copy->remote, std::optional<SocketAddress>(row.remote), "remote");
  if (!remote) return make_unexpected(std::move(remote.error()));
  copy->priority = row.priority;
  copy->kind = row.kind == PathRow::Relay ? TOVREK_PATH_KIND_RELAY : TOVREK_PATH_KIND_PAIR;
  // Engine outcomes count from 0 and the host's from 1, so outcome 0 goes out as 1.
  copy->outcome = uint32_t{row.outcome} + 1;
  copy->code = row.error_code;
  copy->local_kind = candidate_kind_number(row.local_kind);
  copy->remote_kind = candidate_kind_number(row.remote_kind);
  // The copy began as the host's own struct, so this field is cleared and not echoed back.
  copy->reserved = 0;
  copy->local_len = local->len;
  copy->remote_len = remote->len;
  // Checked again as it is written, then the addresses: a refusal writes nothing.
  if (auto size = kPathCandidateShape.checked_size(candidate); !size) return make_unexpected(std::move(size.error()));
  copy_address(copy->local, *local);
  copy_address(copy->remote, *remote);
  return write_back_versioned(kPathCandidateShape, candidate, *copy);
}

Result<void, ApiError> codec_candidate_count(TovrekHandle media, size_t* out_count) {
  return media_list_count(media, out_count, [](const session::MediaSession& s) { return s.codec_candidates.size(); });
}

// Counts the rows that path_candidate_at would index, through the same path_candidates_body, so
// the two agree as long as the media has not moved on in between.
Result<void, ApiError> path_candidate_count(TovrekHandle media, size_t* out_count) {
  return media_list_count(media, out_count,
                          [](const session::MediaSession& s) { return session::path_candidates_body(s).size(); });
}

Result<void, ApiError> encryption_count(TovrekHandle media, size_t* out_count) {
  return media_list_count(media, out_count, [](const session::MediaSession& s) { return s.encryption().size(); });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_media_codec_candidate_count(TovrekHandle media, size_t* out_count) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::codec_candidate_count(media, out_count); });
}

// A host walks the list from 0 to the count less one, and must be ready for InvalidArgument on the
// way, since the count and each record are separate entries into the session.
extern "C" TOVREK_API TovrekStatus tovrek_media_codec_candidate_at(TovrekHandle media, size_t index,
                                                                   TovrekCodecCandidate* out_candidate) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::codec_candidate_at(media, index, out_candidate); });
}

extern "C" TOVREK_API TovrekStatus tovrek_media_path_candidate_count(TovrekHandle media, size_t* out_count) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::path_candidate_count(media, out_count); });
}

// `candidate` is read before it is written: its size, buffers and capacities have to be set before
// each call.
extern "C" TOVREK_API TovrekStatus tovrek_media_path_candidate_at(TovrekHandle media, size_t index,
                                                                  TovrekPathCandidate* candidate) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::path_candidate_at(media, index, candidate); });
}

extern "C" TOVREK_API TovrekStatus tovrek_media_encryption_count(TovrekHandle media, size_t* out_count) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::encryption_count(media, out_count); });
}

// The list is asked for anew on each call, so records read one after another may describe
// different moments.
extern "C" TOVREK_API TovrekStatus tovrek_media_encryption_at(TovrekHandle media, size_t index,
                                                              TovrekStreamEncryption* out_encryption) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::encryption_at(media, index, out_encryption); });
}
