#pragma once
// What an incoming INVITE said about its caller and about how it wants to
// be answered.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ua/call/reason.hpp"
#include "tovrek-ua/stir/verification.hpp"

namespace tovrek::ua {

struct Party {
  Bytes uri;
  Bytes display;
};

struct RemoteParty {
  Party party;
  bool calling = false;
  bool screened = false;
  std::optional<std::string> privacy;
};

struct Diversion {
  Party party;
  std::optional<std::string> reason;
  std::optional<uint8_t> counter;
  std::optional<std::string> privacy;
  std::optional<bool> screened;
};

enum class HistoryTargetKind : uint8_t { Changed, Mapped, Unchanged };

struct HistoryEntry {
  Party party;
  std::string index;
  std::optional<uint16_t> cause;
  std::optional<Reason> reason;
  std::optional<std::pair<HistoryTargetKind, std::string>> target;
};

// The RFC 3323 privacy values.
struct Privacy {
  bool header = false;
  bool session = false;
  bool user = false;
  bool id = false;
  bool critical = false;
  bool none = false;
};

struct VerificationStatus {
  enum class Kind : uint8_t { Passed, Failed, NotValidated, Other };
  Kind kind = Kind::NotValidated;
  std::string other;  // Other only
};

struct CallerIdentity {
  bool trusted = false;
  std::vector<Party> asserted;
  std::vector<RemoteParty> remote_party;
  std::optional<VerificationStatus> verstat;
  Privacy privacy;
  std::vector<Diversion> diversions;
  std::vector<HistoryEntry> history;
  std::optional<CallerVerification> verification;

  // The one party a call event reports as asserted: the first asserted
  // identity, else the first calling Remote-Party-ID.
  std::optional<Party> reported_party() const;
};

struct AnswerMode {
  enum class Kind : uint8_t { Manual, Auto, Other };
  Kind kind = Kind::Manual;
  std::string other;  // Other only
};

// An Answer-Mode or Priv-Answer-Mode field (RFC 5373).
struct AnswerModeField {
  AnswerMode mode;
  bool required = false;
};

// The "urn:alert:source" category of an Alert-Info (RFC 7462).
enum class Scope : uint8_t { Internal, External };

struct Answering {
  std::optional<AnswerModeField> answer_mode;
  std::optional<AnswerModeField> priv_answer_mode;
  std::optional<Duration> answer_after;
  std::optional<Scope> source;
  std::vector<Bytes> alert_info;
  std::vector<std::string> alert_names;
};

struct CallIdentity {
  Bytes from_uri;
  Bytes from_display;
  Bytes to_uri;
  Bytes call_id;
  CallerIdentity caller;
  Answering answering;
};

}  // namespace tovrek::ua
