#pragma once
// Requests kept aside after a 401 or 407 until the user agent answers with
// credentials or declines, and the count of answers already given in each
// chain, so that a server refusing every answer is not asked forever.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-core/auth/digest.hpp"
#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/endpoint/send_error.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/transaction/id.hpp"

namespace tovrek::core {

// The pair of proxy flag and realm that one set of credentials answers.
struct ProtectionSpace {
  bool proxy = false;
  SharedText realm;
};

// A challenged request, kept under the handle of the client transaction
// that received the challenge.
struct HeldRetry {
  std::vector<ProtectionSpace> spaces;  // digest spaces first, then bearer spaces
  Hop hop;                              // where the challenged request went
  RawMessage request;                   // as it was sent
  std::optional<DialogHandle> dialog;   // when it was sent inside a dialog
  uint8_t attempts = 0;                 // answers already given in this chain
};

// At most 32 held retries, oldest first. Holding under a key already held
// replaces that entry; a 33rd pushes out the oldest. No time limit.
class PendingChallenges {
 public:
  static constexpr size_t kCapacity = 32;

  void hold(TransactionId id, HeldRetry retry);
  std::optional<HeldRetry> take(TransactionId id);
  const HeldRetry* find(TransactionId id) const;
  size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<TransactionId, HeldRetry>> entries_;
};

// At most 32 (transaction, answers so far) pairs for the transactions an
// answer created, with the same replace-and-evict rule.
class AnswerAttempts {
 public:
  static constexpr size_t kCapacity = 32;

  void set(TransactionId id, uint8_t attempts);
  // The pair's count, removed; none when the transaction has none.
  std::optional<uint8_t> take(TransactionId id);
  void erase(TransactionId id);
  size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<TransactionId, uint8_t>> entries_;
};

struct ChallengeAnswers {
  PendingChallenges pending;
  AnswerAttempts attempts;
};

// What the user agent reads to decide whether an account answers.
struct ChallengeSummary {
  std::vector<SharedText> realms;  // each distinct text once, in the held order
  SocketAddress server;            // the held hop's destination
  bool proxy = false;              // any held space is a proxy one
};

// Why answer_challenge sent nothing.
struct AnswerError {
  enum class Kind : uint8_t { Send, NothingHeld, NoCredentials, DialogSequence };
  Kind kind = Kind::NothingHeld;
  SendError send;  // Send

  static AnswerError of(Kind kind) { return {kind, {}}; }
  static AnswerError sending(SendError e) { return {Kind::Send, std::move(e)}; }
  bool operator==(const AnswerError&) const = default;
};

// "nothing is held for this transaction", ..., or the SendError's text.
std::string to_string(const AnswerError& error);

}  // namespace tovrek::core
