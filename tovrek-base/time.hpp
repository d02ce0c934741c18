#pragma once
// Monotonic time as the library passes it around: whole seconds plus nanoseconds.
// Arithmetic saturates; nothing here reads a clock.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace tovrek {

class Duration {
 public:
  static constexpr uint32_t kNanosPerSecond = 1'000'000'000;

  constexpr Duration() = default;
  // `nanos` above a second carries into the seconds (saturating).
  static constexpr Duration from_parts(uint64_t secs, uint64_t nanos) {
    uint64_t carry = nanos / kNanosPerSecond;
    Duration d;
    if (secs > UINT64_MAX - carry) {
      d.secs_ = UINT64_MAX;
      d.nanos_ = kNanosPerSecond - 1;
    } else {
      d.secs_ = secs + carry;
      d.nanos_ = static_cast<uint32_t>(nanos % kNanosPerSecond);
    }
    return d;
  }
  static constexpr Duration from_secs(uint64_t s) { return from_parts(s, 0); }
  static constexpr Duration from_millis(uint64_t ms) { return from_parts(ms / 1000, (ms % 1000) * 1'000'000); }
  static constexpr Duration from_micros(uint64_t us) { return from_parts(us / 1'000'000, (us % 1'000'000) * 1000); }
  static constexpr Duration from_nanos(uint64_t ns) { return from_parts(ns / kNanosPerSecond, ns % kNanosPerSecond); }
  static constexpr Duration max() { return from_parts(UINT64_MAX, kNanosPerSecond - 1); }
  static constexpr Duration zero() { return {}; }

  constexpr uint64_t secs() const { return secs_; }
  constexpr uint32_t subsec_nanos() const { return nanos_; }
  constexpr bool is_zero() const { return secs_ == 0 && nanos_ == 0; }

  // Whole units, truncating toward zero and saturating at UINT64_MAX.
  constexpr uint64_t as_millis() const { return scaled(1000, 1'000'000); }
  constexpr uint64_t as_micros() const { return scaled(1'000'000, 1000); }
  constexpr uint64_t as_nanos() const { return scaled(kNanosPerSecond, 1); }

  constexpr Duration saturating_add(Duration o) const {
    if (secs_ > UINT64_MAX - o.secs_) return max();
    return from_parts(secs_ + o.secs_, uint64_t{nanos_} + o.nanos_);
  }
  constexpr Duration saturating_sub(Duration o) const {
    if (*this <= o) return {};
    Duration d;
    if (nanos_ >= o.nanos_) {
      d.secs_ = secs_ - o.secs_;
      d.nanos_ = nanos_ - o.nanos_;
    } else {
      d.secs_ = secs_ - o.secs_ - 1;
      d.nanos_ = nanos_ + kNanosPerSecond - o.nanos_;
    }
    return d;
  }
  constexpr Duration saturating_mul(uint64_t k) const {
    unsigned __int128 total = (static_cast<unsigned __int128>(secs_) * kNanosPerSecond + nanos_) * k;
    unsigned __int128 s = total / kNanosPerSecond;
    if (s > UINT64_MAX) return max();
    return from_parts(static_cast<uint64_t>(s), static_cast<uint64_t>(total % kNanosPerSecond));
  }
  constexpr Duration divided_by(uint64_t k) const {
    if (k == 0) return max();
    unsigned __int128 total = static_cast<unsigned __int128>(secs_) * kNanosPerSecond + nanos_;
    total /= k;
    return from_parts(static_cast<uint64_t>(total / kNanosPerSecond), static_cast<uint64_t>(total % kNanosPerSecond));
  }

  constexpr Duration operator+(Duration o) const { return saturating_add(o); }
  constexpr Duration operator-(Duration o) const { return saturating_sub(o); }
  constexpr Duration operator*(uint64_t k) const { return saturating_mul(k); }
  constexpr auto operator<=>(const Duration&) const = default;
  constexpr bool operator==(const Duration&) const = default;

 private:
  constexpr uint64_t scaled(uint64_t per_sec, uint64_t nanos_per_unit) const {
    unsigned __int128 v = static_cast<unsigned __int128>(secs_) * per_sec + nanos_ / nanos_per_unit;
    return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v);
  }
  uint64_t secs_ = 0;
  uint32_t nanos_ = 0;
};

// A point on the monotonic time line of the stack (its origin is arbitrary).
class Instant {
 public:
  constexpr Instant() = default;
  static constexpr Instant from_parts(uint64_t secs, uint32_t nanos) { return Instant(Duration::from_parts(secs, nanos)); }
  static constexpr Instant from_millis(uint64_t ms) { return Instant(Duration::from_millis(ms)); }
  static constexpr Instant max() { return Instant(Duration::max()); }

  constexpr uint64_t secs() const { return since_origin_.secs(); }
  constexpr uint32_t subsec_nanos() const { return since_origin_.subsec_nanos(); }
  constexpr Duration since_origin() const { return since_origin_; }

  // None when the sum passes the end of the time line.
  constexpr std::optional<Instant> checked_add(Duration d) const {
    if (d.secs() > UINT64_MAX - secs()) return std::nullopt;
    uint64_t s = secs() + d.secs();
    uint64_t n = uint64_t{subsec_nanos()} + d.subsec_nanos();
    if (n >= Duration::kNanosPerSecond) {
      if (s == UINT64_MAX) return std::nullopt;
      ++s;
      n -= Duration::kNanosPerSecond;
    }
    return Instant::from_parts(s, static_cast<uint32_t>(n));
  }
  constexpr Instant saturating_add(Duration d) const { return Instant(since_origin_.saturating_add(d)); }
  constexpr Instant saturating_sub(Duration d) const { return Instant(since_origin_.saturating_sub(d)); }
  // Zero when `earlier` is in fact later.
  constexpr Duration duration_since(Instant earlier) const { return since_origin_.saturating_sub(earlier.since_origin_); }

  constexpr Instant operator+(Duration d) const { return saturating_add(d); }
  constexpr Instant operator-(Duration d) const { return saturating_sub(d); }
  constexpr Duration operator-(Instant o) const { return duration_since(o); }
  constexpr auto operator<=>(const Instant&) const = default;
  constexpr bool operator==(const Instant&) const = default;

 private:
  constexpr explicit Instant(Duration d) : since_origin_(d) {}
  Duration since_origin_;
};

// "1.250s" style texts for logs and state dumps.
std::string to_string(const Duration& d);
std::string to_string(const Instant& i);

}  // namespace tovrek
