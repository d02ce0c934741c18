#pragma once
// One Ogg logical stream: lacing of packets into pages, page headers with the
// Ogg CRC. The recorder decides when pages are cut; this holds the facts.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"

namespace tovrek::media {

// CRC-32, polynomial 0x04C11DB7, initial 0, no reflection, no final XOR.
uint32_t ogg_crc32(ByteSpan bytes);

struct OggError {
  // Set when an I/O failure of the page sink caused this.
  std::optional<std::string> io;
  bool operator==(const OggError&) const = default;
};
std::string to_string(const OggError& e);

// The error of a write, page or finish attempted after the last page: the
// sink's own I/O failure when one is given, else a new one.
OggError ogg_stream_ended_error(std::optional<std::string> io = std::nullopt);

class OggStream {
 public:
  // Receives each finished page; an error text stops the stream's work.
  using PageSink = std::function<std::optional<std::string>(ByteSpan page)>;

  explicit OggStream(uint32_t serial);

  // Laces a packet onto the page being built, writing full pages (255
  // lacing values) out as it goes; `granule` is the position at its end.
  Result<void, OggError> write_packet(ByteSpan packet, int64_t granule, const PageSink& sink);
  // Writes the page being built (if it has lacing values, or `last` is set).
  Result<void, OggError> flush_page(bool last, const PageSink& sink);

  uint32_t serial() const { return serial_; }
  uint32_t sequence() const { return sequence_; }
  int64_t granule() const { return granule_; }
  bool started() const { return started_; }
  bool continued() const { return continued_; }
  bool ended() const { return ended_; }
  size_t pending_lacing() const { return lacing_.size(); }
  size_t pending_body() const { return body_.size(); }

 private:
  Result<void, OggError> write_page(bool last, const PageSink& sink);

  std::vector<uint8_t> lacing_;
  std::vector<uint8_t> body_;
  std::vector<uint8_t> page_;
  int64_t granule_ = -1;
  uint32_t serial_;
  uint32_t sequence_ = 0;
  bool started_ = false;
  bool continued_ = false;
  bool ended_ = false;
};

}  // namespace tovrek::media
