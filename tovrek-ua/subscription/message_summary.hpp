#pragma once
// Message-summary bodies (RFC 3842, application/simple-message-summary): a status
// line, an optional account line and one line of counts per message class. The
// reader is a pure function of the body; the account is kept as text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"

namespace tovrek::ua {

struct MessageCounts {
  uint32_t new_ = 0;  // `new` is a keyword; the count of new messages
  uint32_t old = 0;
  bool operator==(const MessageCounts&) const = default;
};

struct MessageClass {
  std::string name;  // as written, trimmed
  MessageCounts counts;
  MessageCounts urgent;
  bool operator==(const MessageClass&) const = default;
};

struct MessageSummary {
  std::vector<MessageClass> classes;
  std::optional<std::string> account;
  bool waiting = false;

  // The last class named voice-message (ASCII case ignored), or none.
  const MessageClass* voice_messages() const;
  bool operator==(const MessageSummary&) const = default;
};

// Why a body was refused; `text` is a fixed text (empty for NotUtf8).
struct SummaryError {
  enum class Kind { NotUtf8, TooLarge, Malformed };
  Kind kind;
  std::string_view text;
  bool operator==(const SummaryError&) const = default;
};
// Text form: TooLarge("line"), NotUtf8.
std::string to_string(const SummaryError& e);

struct MessageSummaryReader {
  static Result<MessageSummary, SummaryError> read(ByteSpan body);
  static Result<MessageSummary, SummaryError> read(std::string_view body) { return read(as_bytes(body)); }
  // One "new/old" pair.
  static Result<MessageCounts, SummaryError> counts(std::string_view text);

  static constexpr size_t kMaxBody = 16384;
  static constexpr size_t kMaxLine = 512;
  static constexpr size_t kMaxLines = 64;
  static constexpr size_t kMaxAccount = 256;
  static constexpr size_t kMaxClassName = 64;
  static constexpr size_t kMaxCountDigits = 12;
};

// Removes Unicode white space (the White_Space property) from both ends of
// UTF-8 text.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace tovrek::ua
