#pragma once
// One direction's SRTP keys and the sending side of SRTP and SRTCP: the
// session keys derived from the master key (again whenever a key derivation
// rate moves r), the index of what was sent and the key lifetime.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tovrek-base/result.hpp"
#include "tovrek-rtp/srtp/cipher.hpp"
#include "tovrek-rtp/srtp/error.hpp"
#include "tovrek-rtp/srtp/keys.hpp"

namespace tovrek::rtp {

inline constexpr uint64_t kSrtpMaxPackets = uint64_t{1} << 48;
inline constexpr uint64_t kSrtcpMaxPackets = uint64_t{1} << 31;

// The packets a key may protect: min(lifetime - 1, cap) with a lifetime (0 counts as 1), else cap.
uint64_t srtp_packet_limit(std::optional<uint64_t> lifetime, uint64_t cap);

// The session keys of one context for both packet types, and the master key
// they come from (kept for re-derivation).
class SrtpKeys {
 public:
  SrtpKeys(SrtpSuite suite, std::optional<uint8_t> kdr, SrtpMasterKey master);

  bool valid() const { return valid_; }
  const SrtpMasterKey& master() const { return master_; }

  // The cipher for an index: the current one when r has not moved, else one
  // derived for the new r into `fresh`; commit_* then installs it.
  SrtpCipher* rtp_for(uint64_t index, std::optional<SrtpCipher>& fresh);
  SrtpCipher* rtcp_for(uint32_t index, std::optional<SrtpCipher>& fresh);
  void commit_rtp(uint64_t index, std::optional<SrtpCipher>& fresh);
  void commit_rtcp(uint32_t index, std::optional<SrtpCipher>& fresh);
  // Asks for the lines of the current RTP cipher.
  void prefetch_rtp() const {
    if (valid_) rtp_->prefetch();
  }

 private:
  std::optional<SrtpCipher> derive(uint64_t r, const SrtpLabels& labels) const;

  // Every packet reads whether both ciphers are derived and the r it
  // compares, then the RTP cipher: they lead, in that order, with the suite
  // in the flags' word. The SRTCP cipher and the master key go last.
  bool valid_ = false;
  std::optional<uint8_t> kdr_;
  SrtpSuite suite_;
  uint64_t rtp_r_ = 0;
  std::optional<SrtpCipher> rtp_;
  uint64_t rtcp_r_ = 0;
  std::optional<SrtpCipher> rtcp_;
  SrtpMasterKey master_;
};

struct LastSent {
  bool valid = false;
  uint16_t sequence = 0;
  uint32_t roc = 0;
};

class SrtpContext {
 public:
  // The master key is taken over. One that does not fit the suite gives a
  // context that answers NoKeys to every packet.
  SrtpContext(SrtpParams params, SrtpMasterKey master);

  // Asks for the lines protect_rtp reads, so that their misses overlap.
  void prefetch_rtp() const {
    __builtin_prefetch(this);
    __builtin_prefetch(&keys_);
    keys_.prefetch_rtp();
  }

  // Protects the clear packet in buffer[0, length) in place; buffer.size() is the capacity.
  Result<size_t, SrtpError> protect_rtp(std::span<uint8_t> buffer, size_t length);
  Result<size_t, SrtpError> protect_rtcp(std::span<uint8_t> buffer, size_t length);

  // New keys. With keep, or the same key and salt, the counters and index continue;
  // otherwise everything starts again from zero.
  void rekey(SrtpParams params, SrtpMasterKey master, bool keep);

  const SrtpParams& params() const { return params_; }
  bool has_keys() const { return keys_.valid(); }
  const LastSent& last_sent() const { return last_sent_; }
  uint64_t rtp_sent() const { return rtp_sent_; }
  uint64_t rtcp_sent() const { return rtcp_sent_; }
  uint32_t rtcp_index() const { return rtcp_index_; }
  const SrtpMasterKey& keys_master() const { return keys_.master(); }

 private:
  friend class SrtpReceiver;

  // What every RTP packet reads leads: the parameters, the count and the
  // last index, then the keys with their ciphers. SRTCP's state, read once a
  // report, goes behind them, so that an RTP packet's cipher sits as early
  // as it can.
  SrtpParams params_;
  LastSent last_sent_;
  uint64_t rtp_sent_ = 0;
  SrtpKeys keys_;
  uint64_t rtcp_sent_ = 0;
  uint32_t rtcp_index_ = 0;
};

// Whether two master keys hold the same key and salt, in constant time.
bool same_master_key(const SrtpMasterKey& a, const SrtpMasterKey& b);

}  // namespace tovrek::rtp
