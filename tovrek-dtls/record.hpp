#pragma once
// The DTLS 1.2 record layer (RFC 6347): record headers, AES-128-GCM record
// protection in the RFC 5288 format, the replay window, and the packing of
// records into datagrams no larger than the MTU. Two epochs exist: 0 in the
// clear and 1 under the keys of the one handshake.

#include <cstdint>
#include <deque>
#include <optional>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/secret.hpp"
#include "tovrek-crypto/aes_gcm.hpp"
#include "tovrek-dtls/error.hpp"
#include "tovrek-dtls/handshake/key_schedule.hpp"

namespace tovrek::dtls {

enum ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

inline constexpr size_t kRecordHeaderSize = 13;
inline constexpr size_t kMaxPlaintext = 16384;
inline constexpr size_t kMaxRecordLength = 18432;  // 2^14 + 2048
inline constexpr size_t kProtectionOverhead = 24;  // explicit nonce + tag
inline constexpr uint64_t kMaxSequence = uint64_t{1} << 48;

struct RecordHeader {
  uint8_t content_type = 0;
  uint8_t version_major = 254;
  uint8_t version_minor = 253;
  uint16_t epoch = 0;
  uint64_t sequence = 0;  // 48 bits
  uint16_t length = 0;
  ByteSpan fragment;  // view of the datagram
  ByteSpan whole;     // header and fragment
};

// The record at the start of data: nullopt when fewer than 13 bytes are left,
// the length field is above 18432 or runs past the data (the walk stops).
std::optional<RecordHeader> read_record(ByteSpan data);

// Exhausted for a sequence number of 2^48 or more (nothing written).
DtlsResult<void> write_record_header(const RecordHeader& header, Bytes& out);

// One direction's epoch-1 keys: the AES-128-GCM schedule and the 4-byte IV.
struct RecordKeys {
  crypto::AesGcm gcm;
  SecretArray<4> iv;
};

DtlsResult<void> seal_record(RecordKeys& keys, uint8_t content_type, uint16_t epoch, uint64_t sequence,
                             ByteSpan payload, Bytes& out);
DtlsResult<Bytes> open_record(RecordKeys& keys, const RecordHeader& record);

// The 64-record sliding window over authenticated sequence numbers.
struct ReplayWindow {
  bool any = false;
  uint64_t highest = 0;
  uint64_t bitmap = 0;

  bool is_replay(uint64_t sequence) const;
};
void update_replay_window(ReplayWindow& window, uint64_t sequence);

// Both directions' record state, the stash of early protected records and the
// outgoing datagrams.
class RecordLayer {
 public:
  static constexpr size_t kStashSize = 8;

  explicit RecordLayer(size_t mtu) : mtu_(mtu) {}

  DtlsResult<void> write_record(uint16_t epoch, uint8_t content_type, ByteSpan payload);
  // Moves the datagram being filled, when not empty, to the send queue.
  void flush();
  void discard_filling() { filling_.clear(); }
  std::optional<Bytes> pop_datagram();
  // Flushes, then queues a datagram built outside the record writer.
  void queue_datagram(Bytes datagram) {
    flush();
    queue_.push_back(std::move(datagram));
  }
  size_t queued_datagrams() const { return queue_.size(); }

  // Installs the epoch-1 keys of both directions from the key block; earlier
  // keys are dropped (and wiped), the write sequence and replay window reset.
  DtlsResult<void> install_keys(const KeyBlock& block, bool is_server);
  bool has_read_keys() const { return read_.has_value(); }
  bool has_write_keys() const { return write_.has_value(); }

  // Set once this end has written its ChangeCipherSpec: alerts go under epoch 1.
  bool writing_epoch1 = false;
  uint64_t epoch0_write_sequence = 0;
  uint64_t epoch1_write_sequence = 0;
  uint16_t write_epoch = 0;

  // The epoch-1 receive checks: replay, authentication, window update. nullopt
  // drops the record.
  std::optional<Bytes> open_protected(const RecordHeader& record);

  bool stash_full() const { return stash_.size() >= kStashSize; }
  void stash(ByteSpan record) { stash_.emplace_back(record.begin(), record.end()); }
  std::deque<Bytes> take_stash() { return std::exchange(stash_, {}); }
  void clear_stash() { stash_.clear(); }
  size_t stash_size() const { return stash_.size(); }

 private:
  void append(Bytes&& record);

  size_t mtu_;
  uint16_t epoch_counter_ = 0;
  std::optional<RecordKeys> write_;
  std::optional<RecordKeys> read_;
  ReplayWindow window_;
  std::deque<Bytes> stash_;
  Bytes filling_;
  std::deque<Bytes> queue_;
};

}  // namespace tovrek::dtls
