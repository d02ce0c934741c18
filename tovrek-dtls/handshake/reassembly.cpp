#include "tovrek-dtls/handshake/reassembly.hpp"

#include <algorithm>

namespace tovrek::dtls {
namespace {

// The ranges with [b, e) merged in (overlapping or touching ranges join).
std::vector<std::pair<size_t, size_t>> merged(const std::vector<std::pair<size_t, size_t>>& ranges, size_t b,
                                              size_t e) {
  std::vector<std::pair<size_t, size_t>> out;
  out.reserve(ranges.size() + 1);
  bool placed = false;
  for (auto r : ranges) {
    if (r.second < b) {
      out.push_back(r);
    } else if (r.first > e) {
      if (!placed) out.emplace_back(b, e), placed = true;
      out.push_back(r);
    } else {
      b = std::min(b, r.first);
      e = std::max(e, r.second);
    }
  }
  if (!placed) out.emplace_back(b, e);
  std::sort(out.begin(), out.end());
  return out;
}

bool agrees(const PendingMessage& m, size_t off, ByteSpan data) {
  for (auto [b, e] : m.ranges) {
    size_t lo = std::max(b, off), hi = std::min(e, off + data.size());
    for (size_t i = lo; i < hi; ++i)
      if (m.body[i] != data[i - off]) return false;
  }
  return true;
}

}  // namespace

DtlsResult<ReassemblyOutcome> ReassemblyBuffer::insert(const HandshakeFragment& f) {
  if (f.message_seq < next_) return ReassemblyOutcome::Old;
  if (uint32_t{f.message_seq} >= uint32_t{next_} + limits_.message_window) return ReassemblyOutcome::Beyond;
  if (uint64_t{f.fragment_offset} + f.data.size() > f.length || f.data.size() != f.fragment_length ||
      (f.length != 0 && f.data.empty()))
    return tl::unexpected(DtlsError::Malformed);
  if (f.length > limits_.max_message_length) return tl::unexpected(DtlsError::TooLong);

  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const PendingMessage& m) { return m.message_seq == f.message_seq; });
  size_t off = f.fragment_offset;
  if (it != pending_.end() && it->msg_type == f.msg_type && it->body.size() == f.length && agrees(*it, off, f.data)) {
    if (f.data.empty()) return ReassemblyOutcome::Stored;
    auto ranges = merged(it->ranges, off, off + f.data.size());
    if (ranges.size() > limits_.max_fragment_ranges) return tl::unexpected(DtlsError::TooLong);
    it->ranges = std::move(ranges);
    std::copy(f.data.begin(), f.data.end(), it->body.begin() + static_cast<ptrdiff_t>(off));
    return ReassemblyOutcome::Stored;
  }

  // A fresh start for this message_seq; make room by dropping later messages.
  size_t replaced = it != pending_.end() ? it->body.size() : 0;
  size_t total = held_ - replaced + f.length;
  if (total > limits_.reassembly_budget) {
    size_t droppable = 0;
    for (const auto& m : pending_)
      if (m.message_seq > f.message_seq) droppable += m.body.size();
    if (total - droppable > limits_.reassembly_budget) return tl::unexpected(DtlsError::TooLong);
    while (total > limits_.reassembly_budget) {
      auto highest = std::max_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
        return a.message_seq < b.message_seq;
      });
      total -= highest->body.size();
      held_ -= highest->body.size();
      pending_.erase(highest);
    }
    it = std::find_if(pending_.begin(), pending_.end(),
                      [&](const PendingMessage& m) { return m.message_seq == f.message_seq; });
  }
  PendingMessage m;
  m.msg_type = f.msg_type;
  m.message_seq = f.message_seq;
  m.body.assign(f.length, 0);
  if (!f.data.empty()) {
    std::copy(f.data.begin(), f.data.end(), m.body.begin() + static_cast<ptrdiff_t>(off));
    m.ranges.emplace_back(off, off + f.data.size());
  }
  if (it != pending_.end()) {
    held_ -= it->body.size();
    *it = std::move(m);
  } else {
    pending_.push_back(std::move(m));
  }
  held_ += f.length;
  return ReassemblyOutcome::Stored;
}

std::optional<PendingMessage> ReassemblyBuffer::take_next() {
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const PendingMessage& m) { return m.message_seq == next_ && m.complete(); });
  if (it == pending_.end()) return std::nullopt;
  PendingMessage m = std::move(*it);
  pending_.erase(it);
  ++next_;
  held_ -= m.body.size();
  return m;
}

std::optional<PendingMessage> ReassemblyBuffer::take_complete(uint8_t msg_type, uint16_t message_seq) {
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const PendingMessage& m) {
    return m.message_seq == message_seq && m.msg_type == msg_type && m.complete();
  });
  if (it == pending_.end()) return std::nullopt;
  PendingMessage m = std::move(*it);
  pending_.erase(it);
  held_ -= m.body.size();
  return m;
}

}  // namespace tovrek::dtls
