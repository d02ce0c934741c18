#include "tovrek-dtls/record.hpp"

#include <utility>

namespace tovrek::dtls {

std::optional<RecordHeader> read_record(ByteSpan data) {
  if (data.size() < kRecordHeaderSize) return std::nullopt;
  RecordHeader h;
  h.content_type = data[0];
  h.version_major = data[1];
  h.version_minor = data[2];
  h.epoch = load_be16(&data[3]);
  h.sequence = uint64_t{load_be16(&data[5])} << 32 | load_be32(&data[7]);
  h.length = load_be16(&data[11]);
  if (h.length > kMaxRecordLength || h.length > data.size() - kRecordHeaderSize) return std::nullopt;
  h.fragment = data.subspan(kRecordHeaderSize, h.length);
  h.whole = data.first(kRecordHeaderSize + h.length);
  return h;
}

DtlsResult<void> write_record_header(const RecordHeader& h, Bytes& out) {
  if (h.sequence >= kMaxSequence) return tl::unexpected(DtlsError::Exhausted);
  size_t at = out.size();
  out.resize(at + kRecordHeaderSize);
  uint8_t* p = out.data() + at;
  p[0] = h.content_type;
  p[1] = h.version_major;
  p[2] = h.version_minor;
  store_be16(p + 3, h.epoch);
  store_be16(p + 5, static_cast<uint16_t>(h.sequence >> 32));
  store_be32(p + 7, static_cast<uint32_t>(h.sequence));
  store_be16(p + 11, h.length);
  return {};
}

namespace {

DtlsResult<void> check_payload(uint8_t content_type, ByteSpan payload) {
  if (payload.size() > kMaxPlaintext) return tl::unexpected(DtlsError::TooLong);
  if (payload.empty() && content_type != kApplicationData) return tl::unexpected(DtlsError::BadLength);
  return {};
}

// epoch (2) and sequence number (6): the explicit nonce and the start of the AAD.
void store_epoch_sequence(uint8_t* p, uint16_t epoch, uint64_t sequence) {
  store_be16(p, epoch);
  store_be16(p + 2, static_cast<uint16_t>(sequence >> 32));
  store_be32(p + 4, static_cast<uint32_t>(sequence));
}

}  // namespace

DtlsResult<void> seal_record(RecordKeys& keys, uint8_t content_type, uint16_t epoch, uint64_t sequence,
                             ByteSpan payload, Bytes& out) {
  if (auto ok = check_payload(content_type, payload); !ok) return ok;
  if (sequence >= kMaxSequence) return tl::unexpected(DtlsError::Exhausted);
  size_t start = out.size();
  RecordHeader h;
  h.content_type = content_type;
  h.epoch = epoch;
  h.sequence = sequence;
  h.length = static_cast<uint16_t>(payload.size() + kProtectionOverhead);
  if (auto ok = write_record_header(h, out); !ok) return ok;
  size_t nonce_at = out.size();
  out.resize(nonce_at + 8 + payload.size() + crypto::AesGcm::tag_size);
  uint8_t* explicit_nonce = out.data() + nonce_at;
  store_epoch_sequence(explicit_nonce, epoch, sequence);
  uint8_t nonce[12];
  std::copy_n(keys.iv.data(), 4, nonce);
  std::copy_n(explicit_nonce, 8, nonce + 4);
  uint8_t aad[13];
  std::copy_n(explicit_nonce, 8, aad);
  aad[8] = content_type;
  aad[9] = 254;
  aad[10] = 253;
  store_be16(aad + 11, static_cast<uint16_t>(payload.size()));
  uint8_t* data = explicit_nonce + 8;
  std::copy(payload.begin(), payload.end(), data);
  auto sealed = keys.gcm.seal(ByteSpan(nonce, 12), {ByteSpan(aad, 13)}, std::span<uint8_t>(data, payload.size()),
                              std::span<uint8_t>(data + payload.size(), crypto::AesGcm::tag_size));
  if (!sealed) {
    out.resize(start);
    return tl::unexpected(DtlsError::TooLong);
  }
  return {};
}

DtlsResult<Bytes> open_record(RecordKeys& keys, const RecordHeader& record) {
  ByteSpan f = record.fragment;
  if (f.size() < kProtectionOverhead) return tl::unexpected(DtlsError::BadRecord);
  size_t plain_len = f.size() - kProtectionOverhead;
  if (plain_len > kMaxPlaintext) return tl::unexpected(DtlsError::TooLong);
  uint8_t nonce[12];
  std::copy_n(keys.iv.data(), 4, nonce);
  std::copy_n(f.data(), 8, nonce + 4);
  uint8_t aad[13];
  store_epoch_sequence(aad, record.epoch, record.sequence);
  aad[8] = record.content_type;
  aad[9] = record.version_major;
  aad[10] = record.version_minor;
  store_be16(aad + 11, static_cast<uint16_t>(plain_len));
  Bytes plain(f.begin() + 8, f.begin() + 8 + static_cast<ptrdiff_t>(plain_len));
  auto opened = keys.gcm.open(ByteSpan(nonce, 12), {ByteSpan(aad, 13)}, plain, f.last(crypto::AesGcm::tag_size));
  if (!opened) return tl::unexpected(DtlsError::BadRecord);
  return plain;
}

bool ReplayWindow::is_replay(uint64_t sequence) const {
  if (!any || sequence > highest) return false;
  uint64_t back = highest - sequence;
  if (back >= 64) return true;
  return (bitmap >> back) & 1;
}

void update_replay_window(ReplayWindow& w, uint64_t sequence) {
  if (!w.any) {
    w.any = true;
    w.highest = sequence;
    w.bitmap = 1;
  } else if (sequence > w.highest) {
    uint64_t shift = sequence - w.highest;
    w.bitmap = shift >= 64 ? 1 : (w.bitmap << shift) | 1;
    w.highest = sequence;
  } else if (w.highest - sequence < 64) {
    w.bitmap |= uint64_t{1} << (w.highest - sequence);
  }
}

void RecordLayer::append(Bytes&& record) {
  if (!filling_.empty() && filling_.size() + record.size() > mtu_) flush();
  if (filling_.empty())
    filling_ = std::move(record);
  else
    filling_.insert(filling_.end(), record.begin(), record.end());
}

DtlsResult<void> RecordLayer::write_record(uint16_t epoch, uint8_t content_type, ByteSpan payload) {
  Bytes record;
  if (epoch == 0) {
    if (epoch0_write_sequence >= kMaxSequence) return tl::unexpected(DtlsError::Exhausted);
    uint64_t seq = epoch0_write_sequence++;
    if (auto ok = check_payload(content_type, payload); !ok) return ok;
    record.reserve(kRecordHeaderSize + payload.size());
    RecordHeader h;
    h.content_type = content_type;
    h.sequence = seq;
    h.length = static_cast<uint16_t>(payload.size());
    if (auto ok = write_record_header(h, record); !ok) return ok;
    record.insert(record.end(), payload.begin(), payload.end());
  } else {
    if (!write_) return tl::unexpected(DtlsError::NoKeys);
    if (epoch1_write_sequence >= kMaxSequence) return tl::unexpected(DtlsError::Exhausted);
    uint64_t seq = epoch1_write_sequence++;
    record.reserve(payload.size() + kRecordHeaderSize + kProtectionOverhead);
    if (auto ok = seal_record(*write_, content_type, write_epoch, seq, payload, record); !ok) return ok;
  }
  append(std::move(record));
  return {};
}

void RecordLayer::flush() {
  if (filling_.empty()) return;
  queue_.push_back(std::move(filling_));
  filling_ = Bytes();
}

std::optional<Bytes> RecordLayer::pop_datagram() {
  if (queue_.empty()) return std::nullopt;
  Bytes d = std::move(queue_.front());
  queue_.pop_front();
  return d;
}

DtlsResult<void> RecordLayer::install_keys(const KeyBlock& block, bool is_server) {
  if (epoch_counter_ == 0xFFFF) return tl::unexpected(DtlsError::Exhausted);
  uint16_t epoch = static_cast<uint16_t>(epoch_counter_ + 1);
  const auto& wk = is_server ? block.server_write_key : block.client_write_key;
  const auto& wiv = is_server ? block.server_write_iv : block.client_write_iv;
  const auto& rk = is_server ? block.client_write_key : block.server_write_key;
  const auto& riv = is_server ? block.client_write_iv : block.server_write_iv;
  auto wg = crypto::AesGcm::create(wk.span());
  auto rg = crypto::AesGcm::create(rk.span());
  if (!wg || !rg) return tl::unexpected(DtlsError::NoKeys);
  write_.reset();
  write_.emplace(RecordKeys{std::move(*wg), wiv});
  write_epoch = epoch;
  epoch1_write_sequence = 0;
  read_.reset();
  read_.emplace(RecordKeys{std::move(*rg), riv});
  window_ = ReplayWindow{};
  return {};
}

std::optional<Bytes> RecordLayer::open_protected(const RecordHeader& record) {
  if (!read_) return std::nullopt;
  if (window_.is_replay(record.sequence)) return std::nullopt;
  auto plain = open_record(*read_, record);
  if (!plain) return std::nullopt;
  update_replay_window(window_, record.sequence);
  return std::move(*plain);
}

}  // namespace tovrek::dtls
